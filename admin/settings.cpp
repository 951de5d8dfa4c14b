/*
 * Checks and applies changes to the settings row xtsz, and handles the region code kept scrambled
 * in its qt11 column. applySettings works in two passes. First it runs every assignment through
 * checkSetting, or through the region check for "region", and collects all refusals. Only when
 * nothing is refused does it open a transaction and issue one UPDATE per accepted column. Warnings
 * for values that are allowed but risky are returned to the caller. ensureSettingsRow,
 * readRegionCode and requireRegionCode scramble on write and descramble on read with a
 * caller-supplied key, so reading with a key other than the one used to write fails. showSettings
 * lists every column in table-definition order and appends the descrambled region.
 */
#include "admin/settings.h"

#include "admin/schema.h"
#include "admin/validate.h"
#include "common/format.h"
#include "common/regioncode.h"

#include <cmath>

namespace vvadmin {

namespace {

bool isWebAddress(std::string_view v)
{
    for (std::string_view scheme : {"http://", "https://", "file:"})
        if (v.size() > scheme.size() && common::equalsIgnoreCase(v.substr(0, scheme.size()), scheme))
            return true;
    return false;
}

// The first eight digits must form a real day: "202612130001" is checked as "2026-12-13". The last
// four digits are only required to be digits.
bool isDeliveryNumber(std::string_view v)
{
    if (!isDigits(v, 12, 12))
        return false;
    // Twelve zeros are accepted without the date test.
    if (v == "000000000000")
        return true;
    std::string date = std::string(v.substr(0, 4)) + "-" + std::string(v.substr(4, 2)) + "-" + std::string(v.substr(6, 2));
    return isDateText(date);
}

// Checks one assignment; returns the reason it is refused. May add warnings.
std::optional<std::string> checkSetting(Database &db, const Column &col, const std::string &value,
                                        std::vector<std::string> &warnings)
{
    const std::string &n = col.name;
    // qt11 cannot be assigned by name, because it holds the scrambled code; only the region= path
    // below writes it.
    if (n == "qt11")
        return std::string("the region code is set with region=CODE (it is stored scrambled)");
    // The column type decides the rules, and then a few column names add their own. Integer
    // columns must parse and be at least 0.
    if (col.type == ColumnType::Integer) {
        auto v = common::parseInt(value);
        if (!v || *v < 0)
            return "must be a whole number of 0 or more";
        // Lowering sfid is allowed but warned about. If xtsz has no row, step() fails and no
        // warning is given.
        if (n == "sfid") {
            auto st = db.prepare("SELECT sfid FROM xtsz");
            if (st.step() && *v < st.integer(0))
                warnings.push_back("sfid goes down from " + std::to_string(st.integer(0)) + " to " + std::to_string(*v)
                                   + ": slip numbers already issued may be issued again");
        }
        return std::nullopt;
    }
    if (col.type == ColumnType::Float) {
        auto v = common::parseNumber(value);
        // NaN and infinity are refused along with negatives. The two ratio columns are also capped
        // at 1, so 0.85 passes and 1.5 is refused.
        if (!v || !std::isfinite(*v) || *v < 0)
            return "must be a number of 0 or more";
        if ((n == "wsybxbl" || n == "wssbxbl") && *v > 1)
            return "is a ratio and must lie between 0 and 1";
        return std::nullopt;
    }
    // From here on the column is text. The two flag columns take exactly "0" or "1", checked
    // before the length test.
    if ((n == "qt6" || n == "sygb") && value != "0" && value != "1")
        return "must be 0 or 1";
    if (n == "psdh" && !isDeliveryNumber(value))
        return "must be 12 digits: a date yyyymmdd and a 4-digit serial";
    // The length limit is the column's declared VARCHAR length, counted in GBK bytes.
    if (auto p = textProblem(value, col.length))
        return *p;
    // An empty or blank qt9 is refused. A value other than kClientVersion is accepted with a
    // warning, because clients would then refuse to log in.
    if (n == "qt9") {
        if (common::trimmed(value).empty())
            return "must not be empty";
        if (common::trimmed(value) != kClientVersion)
            warnings.push_back("qt9 is not \"" + std::string(kClientVersion) + "\": clients of version "
                               + std::string(kClientVersion) + " will refuse to log in");
    }
    // These three columns may be left empty; otherwise they need one of the schemes accepted by
    // isWebAddress.
    if ((n == "pic1" || n == "pic2" || n == "qt1") && !value.empty() && !isWebAddress(value))
        return "must be empty or a web address (http://, https:// or file:)";
    return std::nullopt;
}

} // namespace

std::optional<std::string> regionCodeProblem(std::string_view code)
{
    // Only the length (2 to 12) and digits are checked.
    if (!isDigits(code, 2, 12))
        return "a region code has 2 to 12 digits";
    return std::nullopt;
}

bool ensureSettingsRow(Database &db, std::string_view regionCode, std::string_view key)
{
    // With a row already present, this returns false before regionCode is checked at all.
    if (db.count("xtsz") > 0)
        return false;
    if (auto p = regionCodeProblem(regionCode))
        throw AdminError("region code \"" + std::string(regionCode) + "\": " + *p);
    // Only qt11 is given; every other column takes whatever default the table declares.
    auto st = db.prepare("INSERT INTO xtsz (qt11) VALUES (?1)");
    st.bind(1, common::scrambleRegionCode(regionCode, key));
    st.run();
    return true;
}

std::optional<std::string> readRegionCode(Database &db, std::string_view key)
{
    // Reads the first row returned. No row or a NULL qt11 gives nothing; a wrong key is handled by
    // whatever descrambleRegionCode returns.
    auto st = db.prepare("SELECT qt11 FROM xtsz");
    if (!st.step() || st.isNull(0))
        return std::nullopt;
    return common::descrambleRegionCode(st.text(0), key);
}

std::string requireRegionCode(Database &db, std::string_view key)
{
    // There are two distinct failures: nothing readable, or a readable value that is not 2 to 12
    // digits.
    auto code = readRegionCode(db, key);
    if (!code)
        throw AdminError("the region code (xtsz.qt11) is missing or cannot be descrambled with this key; "
                         "set it with \"vvadmin set DB region=CODE\" (and --key if the clients use another key)");
    if (auto p = regionCodeProblem(*code))
        throw AdminError("the stored region code is not valid (" + *p + "); set it with \"vvadmin set DB region=CODE\"");
    return *code;
}

std::vector<std::string> applySettings(Database &db, const std::vector<std::pair<std::string, std::string>> &assignments,
                                       std::string_view key)
{
    const TableDef &xtsz = tableDef("xtsz");
    std::vector<std::string> warnings, errors;
    std::vector<std::pair<const Column *, std::string>> checked;
    for (const auto &[rawName, value] : assignments) {
        // Names are matched in lower case, so "SFID=5" sets sfid. Error messages keep the name as
        // it was typed.
        std::string name = common::toLowerAscii(rawName);
        if (name == "region") {
            if (auto p = regionCodeProblem(value)) {
                errors.push_back("region=" + value + ": " + *p);
                continue;
            }
            // Counts participants whose jtbh does not begin with the new code. ?2 is the code
            // length, so "439901" compares substr(jtbh, 1, 6). A NULL jtbh makes the comparison
            // NULL and is not counted. A nonzero count only warns.
            auto st = db.prepare("SELECT count(*) FROM chgrxx WHERE substr(jtbh, 1, ?2) <> ?1");
            st.bind(1, value).bind(2, static_cast<std::int64_t>(value.size()));
            st.step();
            if (st.integer(0) > 0)
                warnings.push_back(std::to_string(st.integer(0))
                                   + " participant(s) have family numbers that do not start with the region code "
                                   + value + "; the client will not find them");
            // The scrambled code joins the same list as other columns and is written by the same
            // UPDATE loop.
            checked.emplace_back(xtsz.column("qt11"), common::scrambleRegionCode(value, key));
            continue;
        }
        const Column *col = xtsz.column(name);
        if (!col) {
            errors.push_back(rawName + ": the settings row has no such column");
            continue;
        }
        if (auto p = checkSetting(db, *col, value, warnings)) {
            errors.push_back(rawName + "=" + value + ": " + *p);
            continue;
        }
        checked.emplace_back(col, value);
    }
    // Any refusal aborts before a single write and reports every refused assignment, one per line.
    // A batch therefore changes all of its columns or none.
    if (!errors.empty()) {
        std::string msg = "nothing changed:";
        for (const auto &e : errors)
            msg += "\n  " + e;
        throw AdminError(msg);
    }

    Transaction tx(db);
    // A missing row is reported here; otherwise the UPDATEs below would match nothing and succeed
    // silently.
    if (db.count("xtsz") == 0)
        throw AdminError("the settings table xtsz has no row; run \"vvadmin init\"");
    for (const auto &[col, value] : checked) {
        // The column name comes from the table definition, never from the typed name, because only
        // columns found by xtsz.column reach this list. With no WHERE clause, every row of xtsz is
        // set.
        auto st = db.prepare("UPDATE xtsz SET " + col->name + " = ?1");
        // Parsing again cannot fail here, because checkSetting already accepted the same text for
        // Integer and Float columns.
        if (col->type == ColumnType::Integer)
            st.bind(1, static_cast<std::int64_t>(*common::parseInt(value)));
        else if (col->type == ColumnType::Float)
            st.bind(1, *common::parseNumber(value));
        else
            st.bind(1, value);
        st.run();
    }
    tx.commit();
    return warnings;
}

std::vector<std::pair<std::string, std::string>> showSettings(Database &db, std::string_view key)
{
    const TableDef &xtsz = tableDef("xtsz");
    // The select list is built from the table definition, so the output follows its column order.
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < xtsz.columns.size(); ++i)
        sql += (i ? ", " : "") + xtsz.columns[i].name;
    sql += " FROM xtsz";
    auto st = db.prepare(sql);
    if (!st.step())
        throw AdminError("the settings table xtsz has no row; run \"vvadmin init\"");
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < xtsz.columns.size(); ++i) {
        int c = static_cast<int>(i);
        std::string v;
        // Float columns go through formatGeneral rather than the driver's text form. Other
        // non-null values are shown as text.
        if (st.isNull(c))
            v = "NULL";
        else if (xtsz.columns[i].type == ColumnType::Float)
            v = common::formatGeneral(st.real(c));
        else
            v = st.text(c);
        out.emplace_back(xtsz.columns[i].name, v);
    }
    auto code = readRegionCode(db, key);
    // The region entry appears only when qt11 descrambles to a valid code. Otherwise a note takes
    // its place, so "region" is always the last pair.
    if (code && !regionCodeProblem(*code))
        out.emplace_back("region", *code);
    else
        out.emplace_back("region", "(qt11 does not descramble to a region code with this key)");
    return out;
}

} // namespace vvadmin
