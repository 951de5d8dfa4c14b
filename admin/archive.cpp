/*
 * Copies one year's slip summaries from mzhzxx into that year's archive table in a single
 * transaction, with the SQL built by hand for either SQLite or PostgreSQL. parseArchiveYear checks
 * the command-line text before archiveYear runs. archiveYear requires an existing archive table to
 * have every column of mzhzxx, runs the create statements, copies the rows whose sfrq falls in the
 * year, and reports how many rows the copy touched.
 */
#include "admin/archive.h"

#include "admin/schema.h"
#include "admin/validate.h"

#include <algorithm>

namespace vvadmin {

int parseArchiveYear(std::string_view text)
{
    // Once the text is four digits, comparing it as a string orders it as a number, so "1899" and
    // "3000" are refused.
    if (!isDigits(text, 4, 4) || text < "1900" || text > "2999")
        throw AdminError("the year must have four digits between 1900 and 2999, not \"" + std::string(text) + "\"");
    return std::stoi(std::string(text));
}

ArchiveResult archiveYear(Database &db, int year)
{
    const TableDef &summaries = tableDef("mzhzxx");
    ArchiveResult result;
    result.table = archiveTableName(year);

    Transaction tx(db);
    if (!db.tableExists("mzhzxx"))
        throw AdminError("the database has no slip summary table mzhzxx; run \"vvadmin init\"");
    // Extra columns in an existing archive are tolerated; only a column of mzhzxx that the archive
    // lacks stops the copy.
    if (db.tableExists(result.table)) {
        auto have = db.tableColumns(result.table);
        for (const auto &c : summaries.columns)
            if (std::find(have.begin(), have.end(), c.name) == have.end())
                throw AdminError("the archive table " + result.table + " exists but lacks the column " + c.name);
    } else {
        result.tableCreated = true;
    }
    for (const auto &sql : createStatements(summaries, result.table))
        db.exec(forDatabase(db, sql));

    std::string cols;
    for (const auto &c : summaries.columns)
        cols += (cols.empty() ? "" : ", ") + c.name;
    // A slip archived before is replaced by its present form.
    std::string sql = std::string(db.postgres() ? "INSERT" : "INSERT OR REPLACE") + " INTO \"" + result.table + "\" (" +
                      cols + ") SELECT " + cols + " FROM mzhzxx WHERE sfrq >= ?1 AND sfrq <= ?2";
    // PostgreSQL has no INSERT OR REPLACE, so the refresh is written as ON CONFLICT on the summary
    // table's primary key, overwriting every column from the incoming row.
    if (db.postgres()) {
        std::string key, set;
        for (const auto &k : summaries.primaryKey)
            key += (key.empty() ? "" : ", ") + k;
        for (const auto &c : summaries.columns)
            set += (set.empty() ? "" : ", ") + c.name + " = EXCLUDED." + c.name;
        sql += " ON CONFLICT (" + key + ") DO UPDATE SET " + set;
    }
    auto st = db.prepare(sql);
    std::string y = std::to_string(year);
    // Both bounds are inclusive: for 2023 the rows kept are those with sfrq from "2023-01-01" to
    // "2023-12-31".
    st.bind(1, y + "-01-01").bind(2, y + "-12-31");
    st.run();
    result.copied = db.changes();
    tx.commit();
    return result;
}

} // namespace vvadmin
