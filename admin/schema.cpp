/*
 * Describes every table of the scheme database once, as TableDef values with columns, primary key
 * and indexes, and turns them into CREATE statements for SQLite or PostgreSQL. schemeTables builds
 * the list a single time through buildTables. createStatements writes SQLite-flavoured SQL, which
 * forDatabase rewrites for PostgreSQL. initDatabase uses these in one transaction: it refuses
 * existing tables that lack columns, creates the rest with their indexes, guards the single
 * settings row with a trigger, converts float money columns on PostgreSQL and ensures the settings
 * and audit tables.
 */
#include "admin/schema.h"

#include "admin/audit.h"
#include "admin/settings.h"

#include <algorithm>

namespace vvadmin {

namespace {

// An empty default means no DEFAULT clause. A default is raw SQL, so text defaults carry their own
// quotes, as in "'0'".
Column text(std::string name, int length, std::string def = {}, bool notNull = false)
{
    return Column{std::move(name), ColumnType::Text, length, notNull, std::move(def)};
}

Column integer(std::string name, std::string def = {}, bool notNull = false)
{
    return Column{std::move(name), ColumnType::Integer, 0, notNull, std::move(def)};
}

// Money columns are declared FLOAT, which forDatabase turns into NUMERIC on PostgreSQL.
Column money(std::string name, std::string def = {}, bool notNull = false)
{
    return Column{std::move(name), ColumnType::Float, 0, notNull, std::move(def)};
}

// Columns of a slip summary; shared by mzhzxx and its yearly archive copies.
std::vector<Column> slipSummaryColumns()
{
    // convertMoneyColumns reads the archive tables with the mzhzxx definition, so the money
    // columns here are also the ones it converts in each archive table.
    return {
        text("sfid", 20, {}, true), text("nhzh", 12), text("jtxh", 30), text("grxh", 30),
        text("xm", 20), text("xb", 2), text("sfrq", 10), text("czybm", 4, {}, true),
        text("sscbm", 20), text("sszbm", 20), integer("qt1"), text("qt3", 30),
        text("grndlj", 30), text("jtndlj", 30), money("ypzje"), money("ypbcje"),
        integer("tfbj", "0"),
    };
}

// initDatabase checks and creates the tables in this order. Each entry gives a name, a label, the
// columns, the primary key columns and the indexes; an index suffix is appended to the table name.
std::vector<TableDef> buildTables()
{
    std::vector<TableDef> t;

    // xtsz has no primary key; the trigger that initDatabase creates keeps it to one row.
    t.push_back({"xtsz", "settings row",
                 {
                     integer("sfid", "0", true),
                     text("psdh", 12, "'000000000000'", true),
                     text("qt9", 20, "'4.3'"),
                     text("qt11", 128),
                     text("qt6", 1, "'0'"),
                     text("pic1", 255, "''"),
                     text("pic2", 255, "''"),
                     text("qt1", 255, "''"),
                     text("qt2", 50, "''"),
                     text("qt3", 50, "''"),
                     text("sygb", 1, "'0'"),
                     text("gbnr", 2000, "''"),
                     money("jtndfdbl", "20"),
                     money("ndfdx", "3000"),
                     money("wsybxbl", "0.3"),
                     money("wssbxbl", "0.4"),
                     money("wsydcfdx", "50"),
                     money("wssdcfdx", "30"),
                 },
                 {},
                 {}});

    // czybm is the primary key. The NOCASE copies of the code and name columns exist only for
    // prefix searches and lose their collation on PostgreSQL.
    t.push_back({"czyxx", "institutions and login accounts",
                 {
                     text("czybm", 4, {}, true), text("dlmm", 128), text("ddmc", 60), text("ssc", 20),
                     integer("qt1", "0"), text("qt4", 1, "'1'"), text("qt5", 30), text("ddlx", 1, {}, true),
                     text("kyxbj", 1, "'1'"), text("czypym", 30),
                 },
                 {"czybm"},
                 {
                     {"ssc", "ssc"},
                     // Prefix searches ("like 't%'") use indexes in NOCASE order.
                     {"czybm_like", "czybm COLLATE NOCASE"},
                     {"ddmc_like", "ddmc COLLATE NOCASE"},
                     {"czypym_like", "czypym COLLATE NOCASE"},
                 }});

    // grbh has a unique index as well as nhzh being the key, so a participant is unique under
    // both.
    t.push_back({"chgrxx", "participants",
                 {
                     text("nhzh", 12, {}, true), text("grbh", 30, {}, true), text("xm", 20, {}, true),
                     text("xb", 2), text("jtgx", 20), text("jtbh", 30, {}, true), text("kyxbj", 1, "'0'"),
                 },
                 {"nhzh"},
                 {
                     {"grbh", "grbh", true},
                     {"jtbh", "jtbh, jtgx"},
                     {"jtgx", "jtgx, jtbh"}, // household heads, for the card-mapping list
                 }});

    // One row per family, keyed by jtbh; jzzfy must not be NULL, while bndzfy may be.
    t.push_back({"chfyjzxx", "family accounts",
                 {
                     text("jtbh", 30, {}, true),
                     money("jzzfy", "0", true),
                     money("bndzfy"),
                 },
                 {"jtbh"},
                 {}});

    // The WHERE makes the unique index partial, so any number of rows may hold '0' while every
    // other ckbh may appear only once.
    t.push_back({"ckdzxx", "card mapping",
                 {
                     text("ckbh", 20, "'0'", true),
                     text("jtxh", 10, {}, true),
                     text("qt2", 30, {}, true),
                 },
                 {"jtxh"},
                 {
                     {"ckbh", "ckbh"},
                     // A card number belongs to one family; "0" marks families without card.
                     {"ckbh_mapped", "ckbh", true, "ckbh <> '0'"},
                     {"qt2", "qt2", true},
                 }});

    // ypml has no primary key, and its index on bm is not unique, so the schema does not refuse
    // repeated codes.
    t.push_back({"ypml", "drug and item catalogue",
                 {
                     text("bm", 20, {}, true), text("mc1", 60, {}, true), text("gg", 40), text("dw", 10),
                     text("jx", 20), text("py", 30), money("xj", "0"), integer("djbm", "0"),
                 },
                 {},
                 {
                     {"bm", "bm"},
                     {"bm_like", "bm COLLATE NOCASE"},
                     {"py_like", "py COLLATE NOCASE"},
                     {"mc1_like", "mc1 COLLATE NOCASE"},
                 }});

    // mzsfxx has no primary key: a slip has several lines, and the slip index groups them by sfid
    // and czybm.
    t.push_back({"mzsfxx", "outpatient charge lines",
                 {
                     text("sfid", 20, {}, true), text("nhzh", 12), text("jtxh", 30), text("grxh", 30),
                     text("xm", 20), text("xb", 2), text("ypbm", 20), text("ypmc", 60), text("ypgg", 40),
                     text("ypdw", 10), integer("ypsl"), money("ypdj"), money("ypzje"), money("ypbcje"),
                     text("sfrq", 10), text("sfnd", 4), text("czybm", 4, {}, true), integer("tfbj", "0"),
                     text("sscbm", 20), text("sszbm", 20), text("grndlj", 30), text("jtndlj", 30),
                     integer("qt1"), text("qt3", 30), text("ypjl", 40),
                 },
                 {},
                 {
                     {"slip", "sfid, czybm"},
                     {"nhzh", "nhzh, sfid"},
                     {"czybm_sfrq", "czybm, sfrq"},
                     {"sfrq", "sfrq"},
                     {"ypbm", "ypbm"},
                 }});

    // A summary is keyed by sfid together with czybm, so the same sfid may recur under different
    // institutions.
    t.push_back({"mzhzxx", "slip summaries",
                 slipSummaryColumns(),
                 {"sfid", "czybm"},
                 {
                     {"sfrq", "sfrq"},
                     {"czybm_sfrq", "czybm, sfrq"},
                     {"nhzh", "nhzh, sfid"},
                     {"jtxh", "jtxh, sfrq"},
                     {"sszbm", "sszbm, sfrq"},
                 }});

    // ypps has no primary key; its lines are reached through psdh together with ypbm.
    t.push_back({"ypps", "drug delivery requests",
                 {
                     text("psdh", 12, {}, true), text("ypbm", 20), text("ypmc", 60), text("ypgg", 40),
                     text("ypdw", 10), text("yppym", 30), integer("ypsl"), money("ypje", "0"), money("ypdj", "0"),
                     text("sqrq", 10), text("sqsj", 8), text("jgdm", 4), integer("shbj", "0"), text("shrq", 10),
                     text("shsj", 8), text("qt1", 20),
                 },
                 {},
                 {
                     {"psdh", "psdh, ypbm"},
                     {"jgdm_sqrq", "jgdm, sqrq"},
                     {"shbj", "shbj, psdh"},
                     {"shrq", "shrq"},
                 }});

    // Each village points to its township through ssz, which is indexed for listing a township's
    // villages.
    t.push_back({"qhcun", "villages",
                 {
                     text("qhdm", 20, {}, true), text("ssz", 20, {}, true), text("mc", 40), text("py", 20),
                 },
                 {"qhdm"},
                 {{"ssz", "ssz"}}});

    // Townships are keyed by dm and searched by prefix on the NOCASE copies.
    t.push_back({"qhzhen", "townships",
                 {
                     text("dm", 20, {}, true), text("mc", 40), text("py", 20),
                 },
                 {"dm"},
                 {
                     {"dm_like", "dm COLLATE NOCASE"},
                     {"mc_like", "mc COLLATE NOCASE"},
                     {"py_like", "py COLLATE NOCASE"},
                 }});
    return t;
}

// Double quotes make the name an SQL identifier on both databases.
std::string quoted(std::string_view name)
{
    return "\"" + std::string(name) + "\"";
}

} // namespace

// Text columns carry their length, as in VARCHAR(20). The final return is reached only for a type
// value outside the three listed.
std::string Column::declaredType() const
{
    switch (type) {
    case ColumnType::Text: return "VARCHAR(" + std::to_string(length) + ")";
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Float: return "FLOAT";
    }
    return "VARCHAR";
}

// This is a linear search by name; it returns null when the table has no such column.
const Column *TableDef::column(std::string_view n) const
{
    for (const auto &c : columns)
        if (c.name == n)
            return &c;
    return nullptr;
}

const std::vector<TableDef> &schemeTables()
{
    // The list is built on the first call only; C++ initialises a function-local static once, even
    // when several threads call at the same time.
    static const std::vector<TableDef> tables = buildTables();
    return tables;
}

// An unknown name throws AdminError instead of returning an empty definition.
const TableDef &tableDef(std::string_view name)
{
    for (const auto &t : schemeTables())
        if (t.name == name)
            return t;
    throw AdminError("unknown table " + std::string(name));
}

// asName creates the same definition under another name, indexes included: with asName mzhzxx2023,
// the sfrq index becomes "mzhzxx2023_sfrq". A comma follows each column except the last, unless a
// PRIMARY KEY line follows. IF NOT EXISTS lets initDatabase run the statements again over tables
// that already exist.
std::vector<std::string> createStatements(const TableDef &table, std::string_view asName)
{
    std::string name = asName.empty() ? table.name : std::string(asName);
    std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted(name) + " (\n";
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const auto &c = table.columns[i];
        sql += "  " + c.name + " " + c.declaredType();
        if (c.notNull)
            sql += " NOT NULL";
        if (!c.defaultSql.empty())
            sql += " DEFAULT " + c.defaultSql;
        if (i + 1 < table.columns.size() || !table.primaryKey.empty())
            sql += ",";
        sql += "\n";
    }
    if (!table.primaryKey.empty()) {
        sql += "  PRIMARY KEY (";
        for (std::size_t i = 0; i < table.primaryKey.size(); ++i)
            sql += (i ? ", " : "") + table.primaryKey[i];
        sql += ")\n";
    }
    sql += ")";

    std::vector<std::string> out{sql};
    for (const auto &ix : table.indexes) {
        std::string s = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS "
                        + quoted(name + "_" + ix.suffix) + " ON " + quoted(name) + " (" + ix.columns + ")";
        if (!ix.where.empty())
            s += " WHERE " + ix.where;
        out.push_back(s);
    }
    return out;
}

std::string forDatabase(const Database &db, std::string sql)
{
    if (!db.postgres())
        return sql;
    const std::string nocase = " COLLATE NOCASE";
    // Every COLLATE NOCASE is removed, as PostgreSQL has no collation of that name; those indexes
    // then use the default collation.
    for (size_t p; (p = sql.find(nocase)) != std::string::npos;)
        sql.erase(p, nocase.size());
    // A column's declared type stands after its name and before a comma,
    // a line end or a constraint.
    const std::string floatType = " FLOAT";
    // The test on the following character keeps a longer word that starts with FLOAT untouched.
    // For example, "  ypdj FLOAT,\n" becomes "  ypdj NUMERIC,\n", and " FLOAT NOT NULL" is caught
    // by the blank.
    for (size_t p = 0; (p = sql.find(floatType, p)) != std::string::npos;) {
        const size_t end = p + floatType.size();
        if (end == sql.size() || sql[end] == ',' || sql[end] == '\n' || sql[end] == ' ')
            sql.replace(p, floatType.size(), " NUMERIC");
        p = end;
    }
    return sql;
}

std::vector<std::string> archiveTables(Database &db)
{
    // Lists every base table of the current schema (PostgreSQL) or the whole file (SQLite), sorted
    // by name, for the filter below.
    auto st = db.prepare(db.postgres() ? "SELECT table_name FROM information_schema.tables "
                                         "WHERE table_schema = current_schema() AND table_type = 'BASE TABLE' "
                                         "ORDER BY table_name"
                                       : "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::vector<std::string> out;
    while (st.step()) {
        const std::string name = st.text(0);
        // Only names made of mzhzxx plus exactly four digits count, such as mzhzxx2023; mzhzxx
        // itself and mzhzxx_old are skipped.
        if (name.size() == 10 && name.compare(0, 6, "mzhzxx") == 0 &&
            std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            out.push_back(name);
    }
    return out;
}

std::vector<std::string> convertMoneyColumns(Database &db)
{
    std::vector<std::string> changed;
    // On SQLite the declared type does not bind the stored values, so nothing is converted there.
    if (!db.postgres())
        return changed;
    auto convert = [&](const TableDef &t, const std::string &name) {
        for (const auto &c : t.columns) {
            if (c.type != ColumnType::Float)
                continue;
            // The actual type of each FLOAT-declared column is read back. Only double precision
            // and real are converted, so a column that is already NUMERIC is left alone and the
            // function can run again.
            auto st = db.prepare("SELECT data_type FROM information_schema.columns WHERE table_schema = current_schema() "
                                 "AND table_name = ?1 AND column_name = ?2");
            st.bind(1, name).bind(2, c.name);
            if (!st.step() || (st.text(0) != "double precision" && st.text(0) != "real"))
                continue;
            // The float's 15 significant digits become the decimal (a real
            // column through double precision); residues stay as they were
            // until "vvadmin check --repair".
            db.exec("ALTER TABLE " + quoted(name) + " ALTER COLUMN " + c.name + " TYPE NUMERIC USING " + c.name +
                    "::float8::numeric");
            changed.push_back(name + "." + c.name);
        }
    };
    // Only scheme tables that exist are converted. Archive tables are checked against the mzhzxx
    // definition, since they share its columns.
    for (const auto &t : schemeTables())
        if (db.tableExists(t.name))
            convert(t, t.name);
    for (const auto &a : archiveTables(db))
        convert(tableDef("mzhzxx"), a);
    return changed;
}

std::string archiveTableName(int year)
{
    if (year < 1000 || year > 9999)
        throw AdminError("the archive year must have four digits, not " + std::to_string(year));
    // For 2023 this gives mzhzxx2023, the shape that archiveTables recognises.
    return "mzhzxx" + std::to_string(year);
}

// tx.commit is reached only after every table, the trigger, the conversion, the settings row and
// the audit table have succeeded.
InitReport initDatabase(Database &db, std::string_view regionCode, std::string_view key)
{
    InitReport report;
    Transaction tx(db);
    for (const auto &t : schemeTables()) {
        // An existing table must have every defined column; extra columns are allowed. Its missing
        // indexes are still created by the IF NOT EXISTS statements below.
        if (db.tableExists(t.name)) {
            auto have = db.tableColumns(t.name);
            std::vector<std::string> missing;
            for (const auto &c : t.columns)
                if (std::find(have.begin(), have.end(), c.name) == have.end())
                    missing.push_back(c.name);
            if (!missing.empty()) {
                std::string list;
                for (const auto &m : missing)
                    list += (list.empty() ? "" : ", ") + m;
                throw AdminError("table " + t.name + " already exists but lacks the column(s) " + list);
            }
        } else {
            // createdTables lists only the tables that did not exist before.
            report.createdTables.push_back(t.name);
        }
        for (const auto &sql : createStatements(t))
            db.exec(forDatabase(db, sql));
    }
    // The settings table holds exactly one row.
    if (db.postgres())
        db.exec("CREATE OR REPLACE FUNCTION xtsz_single_row() RETURNS trigger LANGUAGE plpgsql AS $f$ "
                "BEGIN IF (SELECT count(*) FROM xtsz) > 0 THEN "
                "RAISE EXCEPTION 'the settings table xtsz holds exactly one row'; END IF; RETURN NEW; END $f$; "
                "DROP TRIGGER IF EXISTS xtsz_single_row ON xtsz; "
                "CREATE TRIGGER xtsz_single_row BEFORE INSERT ON xtsz FOR EACH ROW EXECUTE FUNCTION xtsz_single_row()");
    else
        db.exec("CREATE TRIGGER IF NOT EXISTS xtsz_single_row BEFORE INSERT ON xtsz "
                "WHEN (SELECT count(*) FROM xtsz) > 0 "
                "BEGIN SELECT RAISE(ABORT, 'the settings table xtsz holds exactly one row'); END");
    // This runs after the CREATE statements, which already declare NUMERIC on PostgreSQL, so only
    // older tables that still have float columns change.
    report.convertedColumns = convertMoneyColumns(db);
    // settingsRowCreated records whether ensureSettingsRow added the row; regionCode and key are
    // used only for that row.
    report.settingsRowCreated = ensureSettingsRow(db, regionCode, key);
    ensureAuditTable(db);
    tx.commit();
    return report;
}

} // namespace vvadmin
