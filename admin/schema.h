#pragma once
// The tables of a scheme database as the client and the server use them.
// Declared types tell the server how to describe columns to the client:
// VARCHAR(n) for codes, texts, flags and dates ("yyyy-MM-dd"), INTEGER for
// counters, quantities and integer flags, FLOAT for money and rates (so they
// come back as doubles). On PostgreSQL money and rates are NUMERIC, exact
// decimals, which the server still hands to the client as doubles.

#include "admin/db.h"

#include <string>
#include <string_view>
#include <vector>

namespace vvadmin {

/// Relation text of the household head's own participant row (chgrxx.jtgx).
inline constexpr std::string_view kHouseholdHead = "本人或户主";

enum class ColumnType { Text, Integer, Float };

struct Column {
    std::string name;
    ColumnType type = ColumnType::Text;
    int length = 0;             ///< VARCHAR length in bytes (GBK), texts only
    bool notNull = false;
    std::string defaultSql;     ///< SQL literal for DEFAULT, empty for none

    std::string declaredType() const;
};

struct Index {
    Index(std::string suffix_, std::string columns_, bool unique_ = false, std::string where_ = {})
        : suffix(std::move(suffix_)), columns(std::move(columns_)), unique(unique_), where(std::move(where_))
    {
    }
    std::string suffix;         ///< index name = table + "_" + suffix
    std::string columns;        ///< column list as SQL, e.g. "czybm, sfrq"
    bool unique = false;
    std::string where;          ///< partial index condition, empty for none
};

struct TableDef {
    std::string name;
    std::string title;          ///< what the table holds, for messages
    std::vector<Column> columns;
    std::vector<std::string> primaryKey;
    std::vector<Index> indexes;

    const Column *column(std::string_view name) const;
};

/// The eleven tables of a scheme database, settings first.
const std::vector<TableDef> &schemeTables();
const TableDef &tableDef(std::string_view name);

/// CREATE TABLE (IF NOT EXISTS) and CREATE INDEX statements for a table,
/// optionally under another name (the yearly archive copies of mzhzxx).
/// Rewrites a statement of createStatements for the database it runs on
/// (PostgreSQL has no NOCASE collation: its indexes use the plain order).
/// On PostgreSQL FLOAT columns become NUMERIC.
std::string forDatabase(const Database &db, std::string sql);
std::vector<std::string> createStatements(const TableDef &table, std::string_view asName = {});

/// Name of the yearly archive table of slip summaries, "mzhzxx" + year.
std::string archiveTableName(int year);

struct InitReport {
    std::vector<std::string> createdTables;
    bool settingsRowCreated = false;
    /// "table.column" of money columns of an older PostgreSQL database
    /// turned from double precision into numeric.
    std::vector<std::string> convertedColumns;
};

/// The yearly archive copies of the slip summaries the database holds.
std::vector<std::string> archiveTables(Database &db);

/// Turns the money and rate columns of a PostgreSQL database made with
/// double precision into numeric, in every scheme table and archive copy;
/// returns "table.column" of each column changed. Nothing on SQLite.
std::vector<std::string> convertMoneyColumns(Database &db);

/// Creates every missing table and index and the settings row (with the
/// given region code, scrambled with key). Existing tables are checked for
/// the columns the system needs; a table lacking one is an error; money
/// columns of an older PostgreSQL database become numeric. Runs in one
/// transaction.
InitReport initDatabase(Database &db, std::string_view regionCode, std::string_view key);

} // namespace vvadmin
