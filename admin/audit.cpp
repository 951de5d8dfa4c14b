/*
 * Reads the server's vv_audit table for the admin tool. printAudit builds a SELECT whose WHERE
 * clause gains one numbered placeholder per filter that is set, then binds the filter values in
 * the same order. It writes each row either as one readable line, with optional parts left out
 * when they are null, or as a CSV record with a header row. ensureAuditTable creates the table
 * only when it is missing.
 */
#include "admin/audit.h"

#include "common/audittable.h"

#include <string_view>
#include <vector>

namespace vvadmin {

namespace {

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string csvField(std::string_view v)
{
    // A field with none of these characters is written bare. Otherwise it is quoted and each inner
    // quote is doubled, so a"b becomes "a""b".
    if (v.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(v);
    std::string q = "\"";
    for (char c : v)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

} // namespace

void ensureAuditTable(Database &db)
{
    if (!db.tableExists(common::audit::kTable))
        db.exec(common::audit::createStatements(db.postgres()));
}

std::size_t printAudit(Database &db, const AuditFilter &filter, bool csv, std::ostream &out)
{
    // These are the CSV header names, in the order of the SELECT list, because rows are read by
    // column position.
    static const char *const kColumns[] = {"logged_at", "institution", "role_type", "peer",         "adapter",   "entry",
                                           "slip",      "family",      "rows_changed", "outcome", "parameters"};
    std::string sql = "SELECT logged_at, institution, role_type, peer, adapter, entry, slip, family, rows_changed, "
                      "outcome, parameters FROM vv_audit WHERE 1=1";
    std::vector<std::string> values;
    // Each filter that is present appends a condition with the next placeholder number, so
    // values[i] binds to ?(i+1). With only from and slip set, the text gains ">= ?1" and "slip =
    // ?2".
    auto where = [&](const std::optional<std::string> &v, const char *condition) {
        if (!v)
            return;
        values.push_back(*v);
        sql += std::string(" AND ") + condition + "?" + std::to_string(values.size());
    };
    where(filter.from, "substr(logged_at, 1, 10) >= ");
    where(filter.to, "substr(logged_at, 1, 10) <= ");
    where(filter.institution, "institution = ");
    where(filter.slip, "slip = ");
    where(filter.family, "family = ");
    sql += " ORDER BY id";
    // The table check comes before prepare, so a database without the trail gets this message
    // instead of a preparation error.
    if (!db.tableExists(common::audit::kTable))
        throw AdminError("the database has no audit trail yet: no server has served it since the trail was added");
    Statement st = db.prepare(sql);
    for (std::size_t i = 0; i < values.size(); ++i)
        st.bind(static_cast<int>(i + 1), values[i]);
    std::size_t n = 0;
    if (csv) {
        for (std::size_t c = 0; c < std::size(kColumns); ++c)
            out << (c ? "," : "") << kColumns[c];
        out << "\r\n";
    }
    while (st.step()) {
        ++n;
        if (csv) {
            for (int c = 0; c < static_cast<int>(std::size(kColumns)); ++c)
                out << (c ? "," : "") << csvField(st.isNull(c) ? std::string() : st.text(c));
            out << "\r\n";
            continue;
        }
        auto field = [&](int c) { return st.isNull(c) ? std::string("-") : st.text(c); };
        // time  institution/role  peer adapter  entry  [slip, family]  rows  outcome
        out << field(0) << "  " << field(1);
        // The role, slip, family and parameters are printed only when not null, so a login record
        // has no slip or family part.
        if (!st.isNull(2))
            out << "/" << st.text(2);
        out << "  " << field(3) << " " << field(4) << "  " << field(5);
        if (!st.isNull(6))
            out << "  slip " << st.text(6);
        if (!st.isNull(7))
            out << "  family " << st.text(7);
        out << "  rows " << field(8) << "  " << field(9);
        if (!st.isNull(10))
            out << "\n    " << st.text(10);
        out << "\n";
    }
    // The record count is left out of CSV output so the file holds only the header and the data.
    if (!csv)
        out << n << (n == 1 ? " record" : " records") << "\n";
    return n;
}

} // namespace vvadmin
