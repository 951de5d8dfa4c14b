/*
 * Imports a CSV file of one of seven kinds into its table, all or nothing. importCsvFile reads the
 * bytes and importCsvText builds an Importer for the kind's layout; run checks the encoding,
 * parses with parseCsv, checks the header against the layout, turns data records into rows keyed
 * by column name and hands them to the per-kind import. Each per-kind import first checks every
 * row (format, duplicates within the file, clashes with the database, references to rows imported
 * earlier) and writes only if no error was recorded. All writes share one transaction that run
 * commits only when errors_ stays empty; otherwise the collected errors are sorted by line and
 * thrown as an ImportError.
 */
#include "admin/csvimport.h"

#include "admin/csv.h"
#include "admin/institutions.h"
#include "admin/schema.h"
#include "admin/settings.h"
#include "admin/validate.h"
#include "common/codepage.h"
#include "common/format.h"
#include "common/money.h"
#include "common/passwordhash.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace vvadmin {

namespace {

// One column a kind accepts; a required column must appear in the header, and help is the text
// importKindHelp prints.
struct ColumnRule {
    std::string name;
    bool required;
    std::string help;
};

// Everything known about one import kind: name is what the command line uses, and table is the
// table whose schema gives the length limit for text columns.
struct KindLayout {
    ImportKind kind;
    std::string name;
    std::string table;
    std::vector<ColumnRule> columns;
};

// The one table behind kind names, help, header checks and allImportKinds, whose order follows
// this list.
const std::vector<KindLayout> &kindLayouts()
{
    static const std::vector<KindLayout> layouts = {
        {ImportKind::Townships, "townships", "qhzhen",
         {{"dm", true, "township code, digits"},
          {"mc", true, "name"},
          {"py", false, "pinyin initials of the name"}}},
        {ImportKind::Villages, "villages", "qhcun",
         {{"qhdm", true, "village code, digits"},
          {"ssz", true, "code of its township (already imported)"},
          {"mc", false, "name"},
          {"py", false, "pinyin initials of the name"}}},
        {ImportKind::Institutions, "institutions", "czyxx",
         {{"czybm", true, "institution code = login code, 1 to 4 digits"},
          {"ddmc", true, "name"},
          {"ssc", true, "code of its village (already imported)"},
          {"ddlx", true, "role: 0 scheme office, 1 township hospital, 2 village clinic, 3 drug delivery"},
          {"dlmm", true, "initial password (stored hashed)"},
          {"qt1", false, "level: 1 township, 0 village (default from the role)"},
          {"kyxbj", false, "usable: 1 (default) or 0 = disabled"},
          {"qt4", false, "settlement: 1 (default) or 0 = stopped by the scheme office"},
          {"qt5", false, "bank card number"},
          {"czypym", false, "pinyin initials of the name"}}},
        {ImportKind::Families, "families", "chfyjzxx",
         {{"jtbh", true, "family number: region code + 10-digit serial (or a column jtxh with the serial alone)"},
          {"jzzfy", true, "family-account balance carried over into this year"},
          {"bndzfy", false, "paid out of the account so far this year (empty = nothing yet)"},
          {"ckbh", false, "magnetic card number, at least 6 digits (empty or 0 = no card yet)"}}},
        {ImportKind::Participants, "participants", "chgrxx",
         {{"nhzh", true, "certificate number, 12 digits"},
          {"grbh", true, "personal number, digits"},
          {"xm", true, "name"},
          {"xb", true, "sex: 男 or 女"},
          {"jtgx", true, "relation to the household head; the head's own row: 本人或户主"},
          {"jtbh", true, "family number (or jtxh with the serial alone); the family must be imported first"},
          {"kyxbj", false, "0 (default) or 1 = participant disabled"}}},
        {ImportKind::Cards, "cards", "ckdzxx",
         {{"jtbh", true, "family number (or jtxh with the serial alone)"},
          {"ckbh", true, "magnetic card number, at least 6 digits; 0 removes the family's card"}}},
        {ImportKind::Catalogue, "catalogue", "ypml",
         {{"bm", true, "item code"},
          {"mc1", true, "name"},
          {"gg", false, "strength and pack size"},
          {"dw", false, "unit"},
          {"jx", false, "dosage form"},
          {"py", false, "pinyin initials of the name, letters and digits"},
          {"xj", false, "highest unit price allowed, 0 (default) = no limit"},
          {"djbm", false, "1 = village clinics may dispense it, 0 (default) = not"}}},
    };
    return layouts;
}

// Linear search over the seven layouts; a kind missing from the list throws AdminError.
const KindLayout &layoutOf(ImportKind kind)
{
    for (const auto &s : kindLayouts())
        if (s.kind == kind)
            return s;
    throw AdminError("unknown import kind");
}

// One data line: trimmed values keyed by the lowercase header name.
struct Row {
    int line = 0;
    std::map<std::string, std::string> values;

    const std::string &get(const std::string &name) const
    {
        // get returns a reference, so a column absent from the header reads as this shared empty
        // string; optional columns left out of the file therefore look the same as empty ones.
        static const std::string empty;
        auto it = values.find(name);
        return it == values.end() ? empty : it->second;
    }
};

// A family number in both forms; jtbh is the region code followed by jtxh, e.g. region 5201 and
// serial 0000000007 give 52010000000007.
struct Family {
    std::string jtbh; // region code + serial
    std::string jtxh; // serial alone
};

// Only ASCII letters and digits; an empty value passes, so an empty optional pinyin column is
// accepted.
bool isInitials(std::string_view v)
{
    for (char c : v)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Exactly "0" or "1"; values reach here already trimmed.
bool isFlag(std::string_view v)
{
    return v == "0" || v == "1";
}

// One import run. Errors are collected as (line, message) pairs rather than stopping at the first,
// so a refused file lists every bad line at once; the per-kind imports return early without
// writing whenever any error has been recorded.
class Importer {
public:
    Importer(Database &db, const KindLayout &layout, std::string_view source, std::string_view key)
        : db_(db), layout_(layout), source_(source), key_(key)
    {
    }

    ImportResult run(std::string_view text);

private:
    void error(int line, const std::string &message) { errors_.emplace_back(line, message); }

    // Field checks: each records an error and returns false (or nothing).
    bool text(const Row &r, const std::string &col, bool required = false);
    /// An amount of 0 or more; an account's amount (toTheFen) also has at
    /// most two decimals.
    std::optional<double> amount(const Row &r, const std::string &col, bool required, bool toTheFen = false);
    std::optional<Family> family(const Row &r);
    const std::string &region();
    bool exists(const std::string &sql, const std::string &value);

    void importTownships(const std::vector<Row> &rows);
    void importVillages(const std::vector<Row> &rows);
    void importInstitutions(const std::vector<Row> &rows);
    void importFamilies(const std::vector<Row> &rows);
    void importParticipants(const std::vector<Row> &rows);
    void importCards(const std::vector<Row> &rows);
    void importCatalogue(const std::vector<Row> &rows);

    // Runs the writes of one line; a database error is reported at that line.
    template <typename F>
    void write(int line, F &&f)
    {
        // Only AdminError is caught, so a failing row becomes an error at its line and the
        // remaining rows are still attempted; since errors_ is then non-empty, run does not
        // commit.
        try {
            f();
        } catch (const AdminError &e) {
            error(line, std::string("the database refused the row: ") + e.what());
        }
    }

    Database &db_;
    const KindLayout &layout_;
    std::string source_;
    std::string key_;
    // Filled on first use by region(); kinds that never read a family number never look it up.
    std::optional<std::string> region_;
    // File line numbers (from 1) with messages; run sorts them stably, so messages on one line
    // keep the order they were recorded.
    std::vector<std::pair<int, std::string>> errors_;
    // rows is set by run on success; cardRowsAdded is counted by importFamilies.
    ImportResult result_;
};

const std::string &Importer::region()
{
    // The region code comes from requireRegionCode with the key given to the import, looked up
    // once and reused for every row.
    if (!region_)
        region_ = requireRegionCode(db_, key_);
    return *region_;
}

bool Importer::exists(const std::string &sql, const std::string &value)
{
    // True when the query, with its single parameter bound to value, yields at least one row.
    auto st = db_.prepare(sql);
    st.bind(1, value);
    return st.step();
}

bool Importer::text(const Row &r, const std::string &col, bool required)
{
    const std::string &v = r.get(col);
    // An empty optional column counts as valid; an empty required one records an error and returns
    // false.
    if (v.empty()) {
        if (required)
            error(r.line, "column " + col + " is empty");
        return !required;
    }
    const Column *c = tableDef(layout_.table).column(col);
    // The length limit is that of the schema column of the same name, or 255 when the table has no
    // such column; textProblem gives a message or nothing.
    if (auto p = textProblem(v, c ? c->length : 255)) {
        error(r.line, "column " + col + " " + *p);
        return false;
    }
    return true;
}

std::optional<double> Importer::amount(const Row &r, const std::string &col, bool required, bool toTheFen)
{
    const std::string &v = r.get(col);
    // Empty gives nullopt whether or not the column is required, so a caller that accepts empty
    // must look at the raw value to tell empty from bad, as importFamilies does for bndzfy.
    if (v.empty()) {
        if (required)
            error(r.line, "column " + col + " is empty");
        return std::nullopt;
    }
    auto n = common::parseNumber(v);
    if (!n || !std::isfinite(*n) || *n < 0) {
        error(r.line, "column " + col + " must be an amount of 0 or more, not \"" + v + "\"");
        return std::nullopt;
    }
    // Account amounts must also parse as Money and be whole fen, and the value returned comes from
    // the Money, so 12.34 passes while 12.345 is refused.
    if (toTheFen) {
        const auto m = common::Money::parse(v);
        if (!m || !common::wholeFen(v)) {
            error(r.line, "column " + col + " must be an amount in yuan with at most two decimals, not \"" + v + "\"");
            return std::nullopt;
        }
        return m->toDouble();
    }
    return n;
}

std::optional<Family> Importer::family(const Row &r)
{
    Family f;
    // The header check allows jtbh or jtxh but not both, so the presence of the jtbh key decides
    // which form this row uses.
    if (r.values.count("jtbh")) {
        const std::string &v = r.get("jtbh");
        const std::string &reg = region();
        // The value must be exactly the region code plus 10 digits; with a four-character region
        // code that means 14 characters.
        if (v.size() != reg.size() + 10 || v.compare(0, reg.size(), reg) != 0 || !isDigits(v.substr(reg.size()), 10, 10)) {
            error(r.line, "family number \"" + v + "\" is not the region code " + reg + " followed by 10 digits");
            return std::nullopt;
        }
        f.jtbh = v;
        f.jtxh = v.substr(reg.size());
    } else {
        const std::string &v = r.get("jtxh");
        if (!isDigits(v, 10, 10)) {
            error(r.line, "family serial \"" + v + "\" does not have 10 digits");
            return std::nullopt;
        }
        f.jtxh = v;
        // A bare serial gets the region code put in front so both forms of Family are always
        // filled.
        f.jtbh = region() + v;
    }
    return f;
}

ImportResult Importer::run(std::string_view text)
{
    // A file that is not valid UTF-8 is refused before parsing, with a single error instead of one
    // per line.
    if (!common::isValidUtf8(text)) {
        // Spreadsheet programs here often save GBK; say so once instead of
        // complaining about every line.
        int line = 1;
        std::size_t start = 0;
        // Finds the first line that is not valid UTF-8 on its own; lines are counted by LF, as
        // parseCsv counts them outside quotes.
        for (;;) {
            std::size_t end = text.find('\n', start);
            if (!common::isValidUtf8(text.substr(start, end == std::string_view::npos ? end : end - start)))
                break;
            if (end == std::string_view::npos)
                break;
            start = end + 1;
            ++line;
        }
        // The GBK conversion is tried only to choose the wording of the message; its result is
        // thrown away.
        bool gbk = true;
        try {
            common::gbkToUtf8(text);
        } catch (const common::CodePageError &) {
            gbk = false;
        }
        error(line, gbk ? "the file is not UTF-8 text (it looks like GBK); save it as UTF-8 and import again"
                        : "the file is not UTF-8 text");
        // errors_.back() is the message just recorded, so the exception carries exactly one line.
        throw ImportError("import of " + layout_.name + " from " + source_ + " refused, nothing imported",
                          {source_ + ":" + std::to_string(line) + ": " + errors_.back().second});
    }
    std::vector<CsvProblem> problems;
    auto records = parseCsv(text, problems);
    for (const auto &p : problems)
        error(p.line, p.message);
    // No records means either every record was malformed (already reported) or the file held only
    // blank lines; only the latter gets the no-header error, and both fall through to the refusal
    // below.
    if (records.empty()) {
        if (errors_.empty())
            error(1, "the file has no header row");
    } else {
        // Header: known column names, each once, the required ones present.
        const CsvRecord &head = records.front();
        std::vector<std::string> names;
        std::set<std::string> seen;
        bool headerOk = true;
        for (const auto &raw : head.fields) {
            // Header names are trimmed and lowercased, so " JTBH " matches jtbh; jtxh is accepted
            // only for the three kinds that take a family number.
            std::string n = common::toLowerAscii(common::trimmed(raw));
            bool known = n == "jtxh" && (layout_.kind == ImportKind::Families || layout_.kind == ImportKind::Participants
                                         || layout_.kind == ImportKind::Cards);
            for (const auto &c : layout_.columns)
                known = known || c.name == n;
            if (!known) {
                error(head.line, "unknown column \"" + raw + "\" in the header (" + layout_.name + " files have: " + [&] {
                    std::string l;
                    for (const auto &c : layout_.columns)
                        l += (l.empty() ? "" : ", ") + c.name;
                    return l;
                }() + ")");
                headerOk = false;
            } else if (!seen.insert(n).second) {
                error(head.line, "column " + n + " appears twice in the header");
                headerOk = false;
            }
            // Every header name is kept, known or not, so names stays aligned with field
            // positions.
            names.push_back(n);
        }
        if (seen.count("jtbh") && seen.count("jtxh")) {
            error(head.line, "give the family either as jtbh or as jtxh, not both");
            headerOk = false;
        }
        for (const auto &c : layout_.columns) {
            // jtxh stands in for a required jtbh column.
            bool present = seen.count(c.name) || (c.name == "jtbh" && seen.count("jtxh"));
            if (c.required && !present) {
                error(head.line, "the header lacks the required column " + c.name);
                headerOk = false;
            }
        }

        std::vector<Row> rows;
        if (headerOk) {
            for (std::size_t i = 1; i < records.size(); ++i) {
                const auto &rec = records[i];
                // A record whose field count differs from the header is reported and skipped,
                // which leaves an error and so refuses the whole file.
                if (rec.fields.size() != names.size()) {
                    error(rec.line, std::to_string(rec.fields.size()) + " fields where the header has "
                                        + std::to_string(names.size()));
                    continue;
                }
                Row row;
                row.line = rec.line;
                for (std::size_t c = 0; c < names.size(); ++c)
                    row.values[names[c]] = common::trimmed(rec.fields[c]);
                rows.push_back(std::move(row));
            }
            // A header without data lines is reported only when nothing else is wrong, so it does
            // not add to other errors.
            if (records.size() == 1 && errors_.empty())
                error(head.line, "the file has a header but no data lines");
        }

        // The transaction is opened even after a bad header; commit is reached only when no error
        // was recorded by any step.
        Transaction tx(db_);
        if (headerOk && !rows.empty()) {
            switch (layout_.kind) {
            case ImportKind::Townships: importTownships(rows); break;
            case ImportKind::Villages: importVillages(rows); break;
            case ImportKind::Institutions: importInstitutions(rows); break;
            case ImportKind::Families: importFamilies(rows); break;
            case ImportKind::Participants: importParticipants(rows); break;
            case ImportKind::Cards: importCards(rows); break;
            case ImportKind::Catalogue: importCatalogue(rows); break;
            }
        }
        if (errors_.empty()) {
            // Every row in rows was written, since a skipped or failed row would have left an
            // error and prevented this branch.
            result_.rows = static_cast<std::int64_t>(rows.size());
            tx.commit();
            return result_;
        }
    }

    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> lines;
    // Several messages can share a line, so the count of bad lines comes from the distinct line
    // numbers.
    std::set<int> badLines;
    for (const auto &[line, msg] : errors_) {
        lines.push_back(source_ + ":" + std::to_string(line) + ": " + msg);
        badLines.insert(line);
    }
    throw ImportError("import of " + layout_.name + " from " + source_ + " refused, nothing imported: "
                          + std::to_string(badLines.size()) + " bad line(s)",
                      std::move(lines));
}

void Importer::importTownships(const std::vector<Row> &rows)
{
    // Maps each code to the first line that used it, so a later duplicate names that earlier line.
    std::map<std::string, int> inFile;
    std::vector<const Row *> good;
    for (const auto &r : rows) {
        bool ok = true;
        const std::string &dm = r.get("dm");
        // The code checks are chained: a malformed code is not looked up, and a code already seen
        // in the file is not looked up in the database.
        if (!isDigits(dm, 1, 20)) {
            error(r.line, "township code \"" + dm + "\" must be 1 to 20 digits");
            ok = false;
        } else if (auto [it, fresh] = inFile.emplace(dm, r.line); !fresh) {
            error(r.line, "township " + dm + " appears already on line " + std::to_string(it->second));
            ok = false;
        } else if (exists("SELECT 1 FROM qhzhen WHERE dm = ?1", dm)) {
            error(r.line, "township " + dm + " is already in the database");
            ok = false;
        }
        // The call comes before "&& ok" so the column is always checked and reported even when the
        // row has already failed.
        ok = text(r, "mc", true) && ok;
        ok = text(r, "py") && ok;
        if (!isInitials(r.get("py"))) {
            error(r.line, "pinyin initials \"" + r.get("py") + "\" may hold only letters and digits");
            ok = false;
        }
        if (ok)
            good.push_back(&r);
    }
    if (!errors_.empty())
        return;
    auto st = db_.prepare("INSERT INTO qhzhen (dm, mc, py) VALUES (?1, ?2, ?3)");
    for (const Row *r : good)
        write(r->line, [&] {
            // Pinyin initials are stored in upper case.
            st.bind(1, r->get("dm")).bind(2, r->get("mc")).bind(3, common::toUpperAscii(r->get("py")));
            st.run();
        });
}

void Importer::importVillages(const std::vector<Row> &rows)
{
    std::map<std::string, int> inFile;
    for (const auto &r : rows) {
        const std::string &qhdm = r.get("qhdm");
        const std::string &ssz = r.get("ssz");
        if (!isDigits(qhdm, 1, 20))
            error(r.line, "village code \"" + qhdm + "\" must be 1 to 20 digits");
        else if (auto [it, fresh] = inFile.emplace(qhdm, r.line); !fresh)
            error(r.line, "village " + qhdm + " appears already on line " + std::to_string(it->second));
        else if (exists("SELECT 1 FROM qhcun WHERE qhdm = ?1", qhdm))
            error(r.line, "village " + qhdm + " is already in the database");
        // The township is looked up in the database, so townships must have been imported by an
        // earlier run.
        if (!exists("SELECT 1 FROM qhzhen WHERE dm = ?1", ssz))
            error(r.line, "township \"" + ssz + "\" is not in the database; import the townships first");
        text(r, "mc");
        text(r, "py");
        if (!isInitials(r.get("py")))
            error(r.line, "pinyin initials \"" + r.get("py") + "\" may hold only letters and digits");
    }
    if (!errors_.empty())
        return;
    auto st = db_.prepare("INSERT INTO qhcun (qhdm, ssz, mc, py) VALUES (?1, ?2, ?3, ?4)");
    for (const auto &r : rows)
        write(r.line, [&] {
            st.bind(1, r.get("qhdm")).bind(2, r.get("ssz"));
            // An empty name is bound as an empty optional instead of an empty string.
            st.bind(3, r.get("mc").empty() ? std::optional<std::string>() : r.get("mc"));
            st.bind(4, common::toUpperAscii(r.get("py")));
            st.run();
        });
}

void Importer::importInstitutions(const std::vector<Row> &rows)
{
    std::map<std::string, int> inFile;
    for (const auto &r : rows) {
        const std::string &code = r.get("czybm");
        // Code format and password rules come from institutionCodeProblem and passwordProblem;
        // each row still gets all its other checks after a bad code.
        if (auto p = institutionCodeProblem(code))
            error(r.line, "czybm \"" + code + "\": " + *p);
        else if (auto [it, fresh] = inFile.emplace(code, r.line); !fresh)
            error(r.line, "institution " + code + " appears already on line " + std::to_string(it->second));
        else if (exists("SELECT 1 FROM czyxx WHERE czybm = ?1", code))
            error(r.line, "institution " + code + " is already in the database");
        text(r, "ddmc", true);
        if (!exists("SELECT 1 FROM qhcun WHERE qhdm = ?1", r.get("ssc")))
            error(r.line, "village \"" + r.get("ssc") + "\" is not in the database; import the villages first");
        const std::string &role = r.get("ddlx");
        if (role != "0" && role != "1" && role != "2" && role != "3")
            error(r.line, "role ddlx must be 0, 1, 2 or 3, not \"" + role + "\"");
        if (auto p = passwordProblem(r.get("dlmm")))
            error(r.line, "password dlmm: " + *p);
        for (const char *flag : {"qt1", "kyxbj", "qt4"})
            if (!r.get(flag).empty() && !isFlag(r.get(flag)))
                error(r.line, std::string("column ") + flag + " must be 0 or 1, not \"" + r.get(flag) + "\"");
        if (!r.get("qt5").empty() && !isDigits(r.get("qt5"), 1, 30))
            error(r.line, "bank card number qt5 must be digits");
        text(r, "czypym");
        if (!isInitials(r.get("czypym")))
            error(r.line, "pinyin initials \"" + r.get("czypym") + "\" may hold only letters and digits");
    }
    if (!errors_.empty())
        return;
    auto st = db_.prepare("INSERT INTO czyxx (czybm, dlmm, ddmc, ssc, qt1, qt4, qt5, ddlx, kyxbj, czypym) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    for (const auto &r : rows)
        write(r.line, [&] {
            const std::string &role = r.get("ddlx");
            // Without qt1 the level follows the role: role 2 (village clinic) gives 0, any other
            // role 1; stoi cannot fail here because qt1 was checked to be 0 or 1.
            int level = r.get("qt1").empty() ? (role == "2" ? 0 : 1) : std::stoi(r.get("qt1"));
            // Only the hash of the initial password is stored.
            st.bind(1, r.get("czybm")).bind(2, common::hashPassword(r.get("dlmm"))).bind(3, r.get("ddmc"));
            st.bind(4, r.get("ssc")).bind(5, level);
            // qt4 and kyxbj default to "1" and are bound as text, while the level is bound as an
            // integer.
            st.bind(6, r.get("qt4").empty() ? std::string("1") : r.get("qt4"));
            st.bind(7, r.get("qt5").empty() ? std::optional<std::string>() : r.get("qt5"));
            st.bind(8, role).bind(9, r.get("kyxbj").empty() ? std::string("1") : r.get("kyxbj"));
            st.bind(10, common::toUpperAscii(r.get("czypym")));
            st.run();
        });
}

void Importer::importFamilies(const std::vector<Row> &rows)
{
    // The values parsed during the check pass, kept so the writes reuse them instead of parsing
    // again.
    struct Checked {
        const Row *row;
        Family family;
        double carry;
        std::optional<double> paid;
        std::string card;
        bool cardRowExists;
    };
    std::vector<Checked> good;
    std::map<std::string, int> familyLines, cardLines;
    for (const auto &r : rows) {
        auto f = family(r);
        auto carry = amount(r, "jzzfy", true, true);
        auto paid = amount(r, "bndzfy", false, true);
        // bndzfy may be empty, but a non-empty value that failed to parse refuses the row.
        bool ok = f && carry && (r.get("bndzfy").empty() || paid);
        // An empty card column means the same as "0": no card yet.
        std::string card = r.get("ckbh").empty() ? "0" : r.get("ckbh");
        if (card != "0" && !isDigits(card, 6, 20)) {
            error(r.line, "card number \"" + card + "\" must be 6 to 20 digits (or 0 for none)");
            ok = false;
        }
        bool cardRowExists = false;
        if (f) {
            if (auto [it, fresh] = familyLines.emplace(f->jtbh, r.line); !fresh) {
                error(r.line, "family " + f->jtbh + " appears already on line " + std::to_string(it->second));
                ok = false;
            } else if (exists("SELECT 1 FROM chfyjzxx WHERE jtbh = ?1", f->jtbh)) {
                error(r.line, "family " + f->jtbh + " already has an account row in the database");
                ok = false;
            }
            // A family may already have a card-mapping row only if this line gives no card; that
            // existing row is then kept and no new one is added.
            cardRowExists = exists("SELECT 1 FROM ckdzxx WHERE jtxh = ?1", f->jtxh);
            if (cardRowExists && card != "0") {
                error(r.line, "family " + f->jtbh + " already has a card-mapping row; change cards with the cards import");
                ok = false;
            }
        }
        // Card numbers must be unique in the file and against the database; "0" is exempt and may
        // repeat.
        if (card != "0") {
            if (auto [it, fresh] = cardLines.emplace(card, r.line); !fresh) {
                error(r.line, "card " + card + " is already given to the family on line " + std::to_string(it->second));
                ok = false;
            } else if (exists("SELECT 1 FROM ckdzxx WHERE ckbh = ?1", card)) {
                error(r.line, "card " + card + " already belongs to another family in the database");
                ok = false;
            }
        }
        if (ok)
            good.push_back({&r, *f, *carry, paid, card, cardRowExists});
    }
    if (!errors_.empty())
        return;
    auto acc = db_.prepare("INSERT INTO chfyjzxx (jtbh, jzzfy, bndzfy) VALUES (?1, ?2, ?3)");
    auto map = db_.prepare("INSERT INTO ckdzxx (ckbh, jtxh, qt2) VALUES (?1, ?2, ?3)");
    for (const auto &c : good)
        write(c.row->line, [&] {
            acc.bind(1, c.family.jtbh).bind(2, c.carry).bind(3, c.paid);
            acc.run();
            // Every family without a mapping row gets one, with card "0" when none was given, so a
            // later cards import has a row to update; qt2 holds the full family number.
            if (!c.cardRowExists) {
                map.bind(1, c.card).bind(2, c.family.jtxh).bind(3, c.family.jtbh);
                map.run();
                ++result_.cardRowsAdded;
            }
        });
}

void Importer::importParticipants(const std::vector<Row> &rows)
{
    // Maps certificate and personal numbers to the first line using them, for the duplicate
    // messages.
    std::map<std::string, int> certLines, personLines;
    struct Members {
        std::vector<int> headLines;
        int firstLine = 0;
    };
    // Per family named in the file: the lines that give the household head and the first line of
    // the family, used for the head rule below.
    std::map<std::string, Members> families;
    std::vector<std::pair<const Row *, Family>> good;
    for (const auto &r : rows) {
        bool ok = true;
        const std::string &nhzh = r.get("nhzh");
        const std::string &grbh = r.get("grbh");
        if (!isDigits(nhzh, 12, 12)) {
            error(r.line, "certificate number nhzh \"" + nhzh + "\" must have 12 digits");
            ok = false;
        } else if (auto [it, fresh] = certLines.emplace(nhzh, r.line); !fresh) {
            error(r.line, "certificate number " + nhzh + " appears already on line " + std::to_string(it->second));
            ok = false;
        } else if (exists("SELECT 1 FROM chgrxx WHERE nhzh = ?1", nhzh)) {
            error(r.line, "certificate number " + nhzh + " is already in the database");
            ok = false;
        }
        if (!isDigits(grbh, 1, 30)) {
            error(r.line, "personal number grbh \"" + grbh + "\" must be 1 to 30 digits");
            ok = false;
        } else if (auto [it, fresh] = personLines.emplace(grbh, r.line); !fresh) {
            error(r.line, "personal number " + grbh + " appears already on line " + std::to_string(it->second));
            ok = false;
        } else if (exists("SELECT 1 FROM chgrxx WHERE grbh = ?1", grbh)) {
            error(r.line, "personal number " + grbh + " is already in the database");
            ok = false;
        }
        ok = text(r, "xm", true) && ok;
        if (r.get("xb") != "男" && r.get("xb") != "女") {
            error(r.line, "sex xb must be 男 or 女, not \"" + r.get("xb") + "\"");
            ok = false;
        }
        ok = text(r, "jtgx", true) && ok;
        if (!r.get("kyxbj").empty() && !isFlag(r.get("kyxbj"))) {
            error(r.line, "kyxbj must be 0 or 1, not \"" + r.get("kyxbj") + "\"");
            ok = false;
        }
        auto f = family(r);
        if (f && !exists("SELECT 1 FROM chfyjzxx WHERE jtbh = ?1", f->jtbh)) {
            error(r.line, "family " + f->jtbh + " has no account row; import the families first");
            // A family without an account row is dropped for this line, so it takes no part in the
            // head check and its row is not written.
            f.reset();
        }
        // A family is counted even if other columns of the row failed, so the head rule sees every
        // line naming a valid family.
        if (f) {
            auto &m = families[f->jtbh];
            if (!m.firstLine)
                m.firstLine = r.line;
            if (r.get("jtgx") == kHouseholdHead)
                m.headLines.push_back(r.line);
        }
        if (ok && f)
            good.emplace_back(&r, *f);
    }
    // Every family ends with exactly one household head.
    for (const auto &[jtbh, m] : families) {
        auto st = db_.prepare("SELECT count(*) FROM chgrxx WHERE jtbh = ?1 AND jtgx = ?2");
        st.bind(1, jtbh).bind(2, kHouseholdHead);
        st.step();
        std::int64_t inDb = st.integer(0);
        // Three cases: with no head in the database and none in the file, the error goes on the
        // family's first line; with a head in the database, every head line in the file is an
        // error; with none in the database, each head line after the first is an error naming the
        // first.
        if (inDb + static_cast<std::int64_t>(m.headLines.size()) == 0)
            error(m.firstLine, "family " + jtbh + " has no household head (jtgx " + std::string(kHouseholdHead) + ")");
        for (std::size_t i = 0; i < m.headLines.size(); ++i)
            if (inDb > 0)
                error(m.headLines[i], "family " + jtbh + " already has a household head in the database");
            else if (i > 0)
                error(m.headLines[i], "family " + jtbh + " has a household head already on line "
                                          + std::to_string(m.headLines[0]));
    }
    if (!errors_.empty())
        return;
    auto st = db_.prepare("INSERT INTO chgrxx (nhzh, grbh, xm, xb, jtgx, jtbh, kyxbj) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (const auto &[r, f] : good)
        write(r->line, [&, r = r, &f = f] {
            st.bind(1, r->get("nhzh")).bind(2, r->get("grbh")).bind(3, r->get("xm")).bind(4, r->get("xb"));
            st.bind(5, r->get("jtgx")).bind(6, f.jtbh);
            st.bind(7, r->get("kyxbj").empty() ? std::string("0") : r->get("kyxbj"));
            st.run();
        });
}

void Importer::importCards(const std::vector<Row> &rows)
{
    // The mapping as it will stand after the import: family serial -> card.
    std::map<std::string, std::string> finalCard;
    {
        auto st = db_.prepare("SELECT jtxh, ckbh FROM ckdzxx");
        while (st.step())
            finalCard[st.text(0)] = st.text(1);
    }
    std::map<std::string, int> familyLines;
    std::vector<std::pair<const Row *, Family>> good;
    for (const auto &r : rows) {
        auto f = family(r);
        const std::string &card = r.get("ckbh");
        bool ok = f.has_value();
        if (card != "0" && !isDigits(card, 6, 20)) {
            error(r.line, "card number \"" + card + "\" must be 6 to 20 digits (or 0 to remove the card)");
            ok = false;
        }
        if (f) {
            if (auto [it, fresh] = familyLines.emplace(f->jtxh, r.line); !fresh) {
                error(r.line, "family " + f->jtxh + " appears already on line " + std::to_string(it->second));
                ok = false;
            } else if (!finalCard.count(f->jtxh)) {
                error(r.line, "family " + f->jtxh + " has no card-mapping row; import it with the families first");
                ok = false;
            }
        }
        if (ok) {
            // Only accepted lines change finalCard, so a refused line leaves the family's current
            // card in the clash check.
            finalCard[f->jtxh] = card;
            good.emplace_back(&r, *f);
        }
    }
    std::map<std::string, std::vector<std::string>> holders;
    // Inverts the final mapping; a card held by more than one family is a clash, including a clash
    // with a family that this file does not change.
    for (const auto &[jtxh, card] : finalCard)
        if (card != "0")
            holders[card].push_back(jtxh);
    // Errors go only to lines of this file that give the clashing card, one message per line
    // however many other families hold it.
    for (const auto &[r, f] : good) {
        const std::string &card = r->get("ckbh");
        // "0" removes a card, and any number of families may end without one.
        if (card == "0")
            continue;
        for (const auto &other : holders[card])
            if (other != f.jtxh) {
                error(r->line, "card " + card + " would also belong to family " + other);
                break;
            }
    }
    if (!errors_.empty())
        return;
    auto st = db_.prepare("UPDATE ckdzxx SET ckbh = ?1 WHERE jtxh = ?2");
    // Remove the cards first so that swapping cards between families in one
    // file does not trip the uniqueness of mapped cards halfway.
    auto clear = db_.prepare("UPDATE ckdzxx SET ckbh = '0' WHERE jtxh = ?1");
    // Example: family A holds card 111111 and B holds 222222, and the file swaps them; the final
    // mapping has no clash, and the clear pass sets both to '0' before the second pass assigns the
    // new cards.
    for (const auto &[r, f] : good)
        write(r->line, [&, &f = f] {
            clear.bind(1, f.jtxh);
            clear.run();
        });
    for (const auto &[r, f] : good)
        write(r->line, [&, r = r, &f = f] {
            st.bind(1, r->get("ckbh")).bind(2, f.jtxh);
            st.run();
        });
}

void Importer::importCatalogue(const std::vector<Row> &rows)
{
    // All columns of a row are checked even after one fails, so a line can get several messages.
    for (const auto &r : rows) {
        const std::string &bm = r.get("bm");
        text(r, "bm", true);
        // The item code may not contain blanks, single quotes, % or _.
        if (bm.find_first_of(" \t'%_") != std::string::npos)
            error(r.line, "item code \"" + bm + "\" must not hold blanks, quotes, % or _");
        text(r, "mc1", true);
        for (const char *col : {"gg", "dw", "jx", "py"})
            text(r, col);
        if (!isInitials(r.get("py")))
            error(r.line, "pinyin initials \"" + r.get("py") + "\" may hold only letters and digits");
        if (!r.get("xj").empty())
            amount(r, "xj", false);
        if (!r.get("djbm").empty() && !isFlag(r.get("djbm")))
            error(r.line, "djbm must be 0 or 1, not \"" + r.get("djbm") + "\"");
    }
    if (!errors_.empty())
        return;
    auto st = db_.prepare("INSERT INTO ypml (bm, mc1, gg, dw, jx, py, xj, djbm) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    auto opt = [](const std::string &v) { return v.empty() ? std::optional<std::string>() : v; };
    for (const auto &r : rows)
        write(r.line, [&] {
            st.bind(1, r.get("bm")).bind(2, r.get("mc1")).bind(3, opt(r.get("gg"))).bind(4, opt(r.get("dw")));
            st.bind(5, opt(r.get("jx"))).bind(6, common::toUpperAscii(r.get("py")));
            // The dereference relies on the check pass: an unparsable xj recorded an error, and no
            // row is written while any error exists.
            st.bind(7, r.get("xj").empty() ? 0.0 : *common::parseNumber(r.get("xj")));
            // Any value other than "1" is stored as 0.
            st.bind(8, r.get("djbm") == "1" ? 1 : 0);
            st.run();
        });
}

} // namespace

ImportError::ImportError(std::string summary, std::vector<std::string> lines)
    : AdminError([&] {
          std::string s = summary;
          for (const auto &l : lines)
              s += "\n" + l;
          return s;
      }()),
      lines_(std::move(lines))
{
}

const std::vector<ImportKind> &allImportKinds()
{
    // Built once, in the order of the layout list.
    static const std::vector<ImportKind> kinds = [] {
        std::vector<ImportKind> k;
        for (const auto &s : kindLayouts())
            k.push_back(s.kind);
        return k;
    }();
    return kinds;
}

ImportKind parseImportKind(std::string_view name)
{
    // Kind names match without regard to ASCII case; an unknown name throws, listing every
    // accepted name.
    std::string n = common::toLowerAscii(name);
    for (const auto &s : kindLayouts())
        if (s.name == n)
            return s.kind;
    std::string list;
    for (const auto &s : kindLayouts())
        list += (list.empty() ? "" : ", ") + s.name;
    throw AdminError("unknown import kind \"" + std::string(name) + "\" (one of: " + list + ")");
}

std::string_view importKindName(ImportKind kind)
{
    return layoutOf(kind).name;
}

std::string importKindHelp(ImportKind kind)
{
    const KindLayout &s = layoutOf(kind);
    // One header line naming the kind and its table, then one indented line per column marking the
    // required ones.
    std::string out = s.name + " (table " + s.table + "):\n";
    for (const auto &c : s.columns)
        out += "    " + c.name + (c.required ? "  (required) " : "  ") + c.help + "\n";
    return out;
}

ImportResult importCsvText(Database &db, ImportKind kind, std::string_view text, std::string_view sourceName,
                           std::string_view key)
{
    // A fresh Importer per call; sourceName prefixes every error line and key is what the
    // region-code lookup receives.
    Importer imp(db, layoutOf(kind), sourceName, key);
    return imp.run(text);
}

ImportResult importCsvFile(Database &db, ImportKind kind, const std::string &path, std::string_view key)
{
    // Opened in binary mode so CR bytes and any encoding reach the parser unchanged; the whole
    // file is read into memory.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw AdminError("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    // A failed read throws instead of importing a partial file.
    if (in.bad())
        throw AdminError("error while reading " + path);
    return importCsvText(db, kind, ss.str(), path, key);
}

} // namespace vvadmin
