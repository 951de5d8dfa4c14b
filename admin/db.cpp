#include "admin/db.h"

#include "common/format.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vvadmin {

struct PgState {
    PGconn *conn = nullptr;
    std::int64_t changes = 0;
};

namespace {

bool isPostgresUrl(const std::string &s)
{
    return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0;
}

std::string pgMessage(PGconn *conn, PGresult *r)
{
    const char *m = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string s = m ? m : PQerrorMessage(conn);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// ?1, ?2 ... outside literals and quoted names become $1, $2 ...
std::string toDollarParams(std::string_view sql)
{
    std::string out;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            size_t e = sql.find(c, i + 1);
            e = e == std::string_view::npos ? sql.size() - 1 : e;
            out.append(sql.substr(i, e - i + 1));
            i = e;
        } else if (c == '?' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
            out += '$';
        } else {
            out += c;
        }
    }
    return out;
}

[[noreturn]] void fail(sqlite3 *db, std::string_view what)
{
    throw AdminError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

} // namespace

std::string shownName(const std::string &setting)
{
    if (!isPostgresUrl(setting))
        return setting;
    const size_t scheme = setting.find("://") + 3;
    const size_t at = setting.find('@', scheme);
    const size_t colon = setting.find(':', scheme);
    if (at == std::string::npos || colon == std::string::npos || colon > at)
        return setting;
    return setting.substr(0, colon + 1) + "***" + setting.substr(at);
}

Database::Database(const std::string &path, Mode mode) : path_(path)
{
    if (isPostgresUrl(path)) {
        // A PostgreSQL database is made by its own administrator; the tool
        // makes the scheme's tables in it.
        auto *pg = new PgState;
        pg->conn = PQconnectdb(path.c_str());
        if (PQstatus(pg->conn) != CONNECTION_OK) {
            std::string msg = pgMessage(pg->conn, nullptr);
            PQfinish(pg->conn);
            delete pg;
            throw AdminError("cannot reach the PostgreSQL database: " + msg);
        }
        PQsetClientEncoding(pg->conn, "UTF8");
        pg_ = pg;
        exec("SET client_min_messages = warning");
        return;
    }
    int flags = SQLITE_OPEN_READWRITE | (mode == Mode::CreateIfMissing ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string msg = "cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        sqlite3_close(db_);
        db_ = nullptr;
        throw AdminError(msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    // Reading the schema proves the file is a database at all.
    try {
        exec("PRAGMA foreign_keys = ON; SELECT count(*) FROM sqlite_master;");
    } catch (const AdminError &e) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw AdminError(path + " is not a usable SQLite database (" + e.what() + ")");
    }
}

Database::~Database()
{
    if (pg_) {
        PQfinish(pg_->conn);
        delete pg_;
    }
    sqlite3_close_v2(db_);
}

std::int64_t Database::changes() const
{
    return pg_ ? pg_->changes : sqlite3_changes(db_);
}

void Database::exec(std::string_view sql)
{
    std::string s(sql);
    if (pg_) {
        PGresult *r = PQexec(pg_->conn, s.c_str());
        const auto st = PQresultStatus(r);
        std::string msg = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? std::string() : pgMessage(pg_->conn, r);
        PQclear(r);
        if (!msg.empty())
            throw AdminError(msg);
        return;
    }
    char *err = nullptr;
    if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw AdminError(msg);
    }
}

Statement Database::prepare(std::string_view sql)
{
    return Statement(*this, sql);
}

bool Database::tableExists(std::string_view name)
{
    if (pg_) {
        auto st = prepare("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
                          "AND lower(table_name) = lower(?1)");
        st.bind(1, name);
        return st.step();
    }
    auto st = prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE");
    st.bind(1, name);
    return st.step();
}

std::vector<std::string> Database::tableColumns(std::string_view name)
{
    auto st = prepare(pg_ ? "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
                            "AND lower(table_name) = lower(?1) ORDER BY ordinal_position"
                          : "SELECT name FROM pragma_table_info(?1)");
    st.bind(1, name);
    std::vector<std::string> cols;
    while (st.step())
        cols.push_back(st.text(0));
    return cols;
}

std::int64_t Database::count(std::string_view table)
{
    auto st = prepare("SELECT count(*) FROM \"" + std::string(table) + "\"");
    st.step();
    return st.integer(0);
}

void Database::requireSchemeDatabase()
{
    if (!tableExists("xtsz"))
        throw AdminError(shownName(path_) + " is not a scheme database (no settings table xtsz); create it with \"vvadmin init\"");
}

Transaction::Transaction(Database &db) : db_(db)
{
    db_.exec(db_.postgres() ? "BEGIN" : "BEGIN IMMEDIATE");
}

Transaction::~Transaction()
{
    if (done_)
        return;
    try {
        db_.exec("ROLLBACK");
    } catch (const AdminError &) {
        // nothing more to undo
    }
}

void Transaction::commit()
{
    db_.exec("COMMIT");
    done_ = true;
}

Statement::Statement(Database &db, std::string_view sql) : owner_(&db), db_(db.db_)
{
    if (db.pg_) {
        pgSql_ = toDollarParams(sql);
        return;
    }
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        fail(db_, "SQL error in \"" + std::string(sql.substr(0, 80)) + "\"");
}

Statement::~Statement()
{
    PQclear(static_cast<PGresult *>(pgResult_));
    sqlite3_finalize(stmt_);
}

Statement::Statement(Statement &&other) noexcept
    : owner_(other.owner_), db_(other.db_), stmt_(other.stmt_), pgSql_(std::move(other.pgSql_)),
      pgParams_(std::move(other.pgParams_)), pgResult_(other.pgResult_), pgRow_(other.pgRow_)
{
    other.stmt_ = nullptr;
    other.pgResult_ = nullptr;
}

namespace {

void setParam(std::vector<std::optional<std::string>> &params, int index, std::optional<std::string> v)
{
    if (index < 1)
        throw AdminError("bind: parameters are numbered from 1");
    if (params.size() < static_cast<size_t>(index))
        params.resize(static_cast<size_t>(index));
    params[static_cast<size_t>(index - 1)] = std::move(v);
}

} // namespace

Statement &Statement::bind(int index, std::string_view text)
{
    if (owner_->pg_) {
        setParam(pgParams_, index, std::string(text));
        return *this;
    }
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail(db_, "bind");
    return *this;
}

Statement &Statement::bind(int index, std::int64_t value)
{
    if (owner_->pg_) {
        setParam(pgParams_, index, std::to_string(value));
        return *this;
    }
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        fail(db_, "bind");
    return *this;
}

Statement &Statement::bind(int index, double value)
{
    if (owner_->pg_) {
        // 12.3 goes to a numeric column as 12.3, not 12.300000000000001.
        setParam(pgParams_, index, common::shortestDecimal(value));
        return *this;
    }
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK)
        fail(db_, "bind");
    return *this;
}

Statement &Statement::bindNull(int index)
{
    if (owner_->pg_) {
        setParam(pgParams_, index, std::nullopt);
        return *this;
    }
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK)
        fail(db_, "bind");
    return *this;
}

Statement &Statement::bind(int index, const std::optional<double> &value)
{
    return value ? bind(index, *value) : bindNull(index);
}

Statement &Statement::bind(int index, const std::optional<std::string> &value)
{
    return value ? bind(index, std::string_view(*value)) : bindNull(index);
}

void Statement::runPostgres()
{
    PGconn *conn = owner_->pg_->conn;
    std::vector<const char *> values;
    for (const auto &p : pgParams_)
        values.push_back(p ? p->c_str() : nullptr);
    PGresult *r = PQexecParams(conn, pgSql_.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        std::string msg = pgMessage(conn, r);
        PQclear(r);
        throw AdminError(msg);
    }
    owner_->pg_->changes = std::atoll(PQcmdTuples(r));
    pgResult_ = r;
    pgRow_ = -1;
}

bool Statement::step()
{
    if (owner_->pg_) {
        if (!pgResult_)
            runPostgres();
        return ++pgRow_ < PQntuples(static_cast<PGresult *>(pgResult_));
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw AdminError(msg);
}

void Statement::run()
{
    if (owner_->pg_) {
        PQclear(static_cast<PGresult *>(pgResult_));
        pgResult_ = nullptr;
        runPostgres();
        reset();
        return;
    }
    while (step()) {
    }
    reset();
}

void Statement::reset()
{
    if (owner_->pg_) {
        PQclear(static_cast<PGresult *>(pgResult_));
        pgResult_ = nullptr;
        pgRow_ = -1;
        return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::isNull(int column) const
{
    if (owner_->pg_)
        return PQgetisnull(static_cast<PGresult *>(pgResult_), pgRow_, column) != 0;
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const
{
    if (owner_->pg_) {
        auto *r = static_cast<PGresult *>(pgResult_);
        return std::string(PQgetvalue(r, pgRow_, column), static_cast<std::size_t>(PQgetlength(r, pgRow_, column)));
    }
    auto p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::int64_t Statement::integer(int column) const
{
    if (owner_->pg_)
        return std::strtoll(PQgetvalue(static_cast<PGresult *>(pgResult_), pgRow_, column), nullptr, 10);
    return sqlite3_column_int64(stmt_, column);
}

double Statement::real(int column) const
{
    if (owner_->pg_)
        return std::strtod(PQgetvalue(static_cast<PGresult *>(pgResult_), pgRow_, column), nullptr);
    return sqlite3_column_double(stmt_, column);
}

std::optional<std::string> Statement::optText(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return text(column);
}

std::optional<double> Statement::optReal(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return real(column);
}

} // namespace vvadmin
