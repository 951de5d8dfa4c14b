#include "server/session.h"

#include "common/codepage.h"
#include "common/format.h"
#include "server/dialectfunctions.h"
#include "server/pgsession.h"
#include "server/limits.h"
#include "server/policy.h"
#include "server/sqldialect.h"
#include "server/watchdog.h"
#include "vererived/compstream.h"
#include "vererived/rowset.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <sqlite3.h>
#include <string_view>
#include <unordered_map>

namespace vvs {

std::string toGbkLossy(const std::string &utf8)
{
    try {
        return common::utf8ToGbk(utf8);
    } catch (const common::CodePageError &) {
        std::string out;
        size_t i = 0;
        while (i < utf8.size()) {
            size_t len = static_cast<size_t>(common::utf8SequenceLength(static_cast<unsigned char>(utf8[i])));
            try {
                out += common::utf8ToGbk(std::string_view(utf8).substr(i, len));
            } catch (const common::CodePageError &) {
                out += '?';
            }
            i += len;
        }
        return out;
    }
}

void Reply::save(std::string &out) const
{
    if (head.empty() && body.empty() && chunks.empty() && segments.empty()) {
        cmd.SaveToStream(out);
        return;
    }
    if (!segments.empty()) {
        cmd.SaveToStreamWithSegments(out, head, segments);
        return;
    }
    std::vector<std::string_view> pieces{head};
    for (const auto &c : chunks)
        pieces.emplace_back(c);
    pieces.emplace_back(body);
    cmd.SaveToStreamWithData(out, pieces);
}

namespace {

// Finalises a statement whatever happens.
struct Stmt {
    sqlite3_stmt *s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

struct SqlError {
    int code;
    std::string text;
};

// True when name starts with prefix, letter case ignored.
bool startsWithNoCase(const char *name, const char *prefix)
{
    return name && sqlite3_strnicmp(name, prefix, static_cast<int>(std::strlen(prefix))) == 0;
}

// The statement policy of client statements: what a scheme database needs
// and nothing else. No other files (ATTACH, VACUUM INTO), no PRAGMA, no
// schema changes, no extensions, and transactions only through their
// commands, so the server always knows the transaction state. Nothing of
// the database's own make-up either: not the schema table, the pragma
// table functions (the file's path, the tables' columns), nor the library's
// build options and internals.
int authorizeClientStatement(void *, int action, const char *arg1, const char *arg2, const char *, const char *)
{
    switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_PRAGMA:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_ALTER_TABLE:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
        return SQLITE_DENY;
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        // sqlite_master, sqlite_schema, sqlite_sequence, sqlite_stat1,
        // sqlite_dbpage; pragma_database_list and every other pragma table;
        // the page statistics.
        return startsWithNoCase(arg1, "sqlite_") || startsWithNoCase(arg1, "pragma_") ||
                       (arg1 && (sqlite3_stricmp(arg1, "dbstat") == 0 || sqlite3_stricmp(arg1, "fts3tokenize") == 0))
                   ? SQLITE_DENY
                   : SQLITE_OK;
    case SQLITE_FUNCTION:
        // load_extension, fts3_tokenizer (a pointer in and out), and the
        // library's own sqlite_compileoption_get, sqlite_offset, ...
        return arg2 && (sqlite3_stricmp(arg2, "load_extension") == 0 || sqlite3_stricmp(arg2, "fts3_tokenizer") == 0 ||
                        startsWithNoCase(arg2, "sqlite_"))
                   ? SQLITE_DENY
                   : SQLITE_OK;
    default:
        return SQLITE_OK;
    }
}

// The first word of a statement, comments and blanks skipped.
std::string firstWord(const char *p)
{
    while (*p) {
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
            ++p;
        } else if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n')
                ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            const char *end = std::strstr(p + 2, "*/");
            p = end ? end + 2 : p + std::strlen(p);
        } else {
            break;
        }
    }
    std::string w;
    while (*p && (std::isalpha(static_cast<unsigned char>(*p)) || *p == '_'))
        w += static_cast<char>(std::toupper(static_cast<unsigned char>(*p++)));
    return w;
}

[[noreturn]] void throwNotAllowed(const std::string &what)
{
    throw SqlError{kErrNotAllowed, "statement not allowed on this server (" + what + ")"};
}

[[noreturn]] void throwSqlite(sqlite3 *db, int rc)
{
    throw SqlError{kErrSqliteBase + (rc & 0xFF), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

// Refuses a command whose parameters go past the server's bounds before
// anything is bound: too many items, or a value longer than any the
// database keeps.
void checkParameterBounds(const std::vector<vv::ParameterDesc> &params)
{
    if (params.size() > kMaxRequestParameters)
        throw SqlError{kErrLimit, "the command carries " + std::to_string(params.size()) +
                                      " parameters; the server takes at most " + std::to_string(kMaxRequestParameters)};
    for (const auto &p : params) {
        const vv::VarType t = p.Value.type();
        if ((t == vv::VarType::String || t == vv::VarType::Bytes || t == vv::VarType::Decimal ||
             t == vv::VarType::Guid) &&
            p.Value.rawString().size() > static_cast<std::size_t>(kMaxValueBytes))
            throw SqlError{kErrLimit, "the value of parameter '" + p.Name.substr(0, 40) + "' is longer than " +
                                          std::to_string(kMaxValueBytes) + " bytes"};
    }
}

// Binds one value at a marker's number.
void bindValue(sqlite3 *db, sqlite3_stmt *st, int idx, const vv::Variant &v)
{
    int rc = SQLITE_OK;
    switch (v.type()) {
    case vv::VarType::Unassigned:
    case vv::VarType::Null:
        rc = sqlite3_bind_null(st, idx);
        break;
    case vv::VarType::Bool:
        rc = sqlite3_bind_int(st, idx, v.rawInt() ? 1 : 0);
        break;
    case vv::VarType::Int8:
    case vv::VarType::Int16:
    case vv::VarType::Int32:
    case vv::VarType::UInt8:
    case vv::VarType::UInt16:
    case vv::VarType::UInt32:
    case vv::VarType::Int64:
        rc = sqlite3_bind_int64(st, idx, v.rawInt());
        break;
    case vv::VarType::UInt64:
        rc = sqlite3_bind_double(st, idx, static_cast<double>(v.rawUInt()));
        break;
    case vv::VarType::Single:
    case vv::VarType::Double:
    case vv::VarType::Currency:
    case vv::VarType::Decimal:
        rc = sqlite3_bind_double(st, idx, v.toDouble());
        break;
    case vv::VarType::DateTime: {
        // Dates are kept as texts; midnight values as the date alone.
        std::string t = v.toString();
        rc = sqlite3_bind_text(st, idx, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        break;
    }
    case vv::VarType::String:
    case vv::VarType::Guid:
        rc = sqlite3_bind_text(st, idx, v.rawString().data(), static_cast<int>(v.rawString().size()),
                               SQLITE_TRANSIENT);
        break;
    case vv::VarType::Bytes:
        rc = sqlite3_bind_blob(st, idx, v.rawString().data(), static_cast<int>(v.rawString().size()),
                               SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK)
        throwSqlite(db, rc);
}

// Binds the parameters of a command description by name, in one pass over
// each: the statement's markers are looked up in a table made once.
void bindParameters(sqlite3 *db, sqlite3_stmt *st, const std::vector<vv::ParameterDesc> &params)
{
    const int count = sqlite3_bind_parameter_count(st);
    if (count == 0)
        return;
    std::unordered_map<std::string_view, int> markers;
    markers.reserve(static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i)
        if (const char *name = sqlite3_bind_parameter_name(st, i); name && name[0] == ':')
            markers.emplace(std::string_view(name + 1), i);
    std::vector<bool> bound(static_cast<size_t>(count) + 1, false);
    for (const auto &p : params) {
        auto found = markers.find(canonicalParamName(p.Name));
        // A name used twice travels as two items; the first holds the value.
        if (found == markers.end() || bound[static_cast<size_t>(found->second)])
            continue;
        const int idx = found->second;
        bound[static_cast<size_t>(idx)] = true;
        bindValue(db, st, idx, p.Value);
    }
}

enum class Seen : std::uint8_t { Nothing, Int, Real, Text, Blob };

struct ColumnState {
    vv::Column col;
    std::string decl; // declared type, upper case
    Seen seen = Seen::Nothing;
    bool mixedText = false; // text values that are not numbers
    bool big = false;       // integers beyond 32 bits
    std::int64_t maxChars = 0;
};

std::int64_t declaredLength(const std::string &decl)
{
    size_t open = decl.find('(');
    if (open == std::string::npos)
        return 0;
    return common::parseInt(std::string_view(decl).substr(open + 1, decl.find_first_of(",)", open) - open - 1))
        .value_or(0);
}

bool declIs(const std::string &decl, const char *what)
{
    return decl.find(what) != std::string::npos;
}

// Decides the column's type from its declared type and the values it held.
void finishColumn(ColumnState &cs)
{
    vv::Column &c = cs.col;
    const std::string &d = cs.decl;
    const bool declInt = declIs(d, "INT");
    const bool declReal = declIs(d, "REAL") || declIs(d, "FLOA") || declIs(d, "DOUB") || declIs(d, "NUM")
                          || declIs(d, "DEC") || declIs(d, "MONEY");
    const bool declText = declIs(d, "CHAR") || declIs(d, "TEXT") || declIs(d, "CLOB") || declIs(d, "DATE")
                          || declIs(d, "TIME");
    const bool declBlob = declIs(d, "BLOB");
    const bool wide = declIs(d, "NCHAR") || declIs(d, "NVARCHAR") || declIs(d, "NTEXT");

    auto asText = [&] {
        c.type = wide ? vv::ColumnType::VarWChar : vv::ColumnType::VarChar;
        c.maxLength = std::max<std::int64_t>({declaredLength(d), cs.maxChars, 1});
        c.fixedLength = false;
    };
    auto asInt = [&] {
        c.type = cs.big ? vv::ColumnType::BigInt : vv::ColumnType::Integer;
        c.maxLength = cs.big ? 8 : 4;
        c.precision = cs.big ? 19 : 10;
        c.fixedLength = true;
    };
    auto asReal = [&] {
        c.type = vv::ColumnType::Double;
        c.maxLength = 8;
        c.precision = 15;
        c.fixedLength = true;
    };
    if (cs.mixedText || cs.seen == Seen::Text) {
        asText();
    } else if (cs.seen == Seen::Blob || (declBlob && cs.seen == Seen::Nothing)) {
        c.type = vv::ColumnType::VarBinary;
        c.maxLength = std::max<std::int64_t>(cs.maxChars, 1);
    } else if (declText) {
        asText();
    } else if (declInt && cs.seen != Seen::Real) {
        asInt();
    } else if (declReal || cs.seen == Seen::Real) {
        asReal();
    } else if (cs.seen == Seen::Int) {
        asInt();
    } else {
        asText();
    }
}

std::int64_t codepoints(const unsigned char *p, int n)
{
    std::int64_t k = 0;
    for (int i = 0; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80)
            ++k;
    return k;
}

} // namespace

namespace {

std::shared_ptr<WriteGate> writeMutexFor(const std::string &path)
{
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<WriteGate>> registry;
    std::lock_guard<std::mutex> guard(registryMutex);
    auto &slot = registry[path];
    auto m = slot.lock();
    if (!m) {
        m = std::make_shared<WriteGate>();
        slot = m;
    }
    return m;
}

} // namespace

DbSession::DbSession(const ServerConfig &cfg, std::string peerAddress) : cfg_(cfg), peer_(std::move(peerAddress)) {}

void DbSession::lockWrites(std::unique_lock<WriteGate> &lock)
{
    if (txLock_.owns_lock())
        return; // inside this client's own transaction
    lock = std::unique_lock<WriteGate>(*writeMutex_, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(cfg_.busyTimeoutMs)))
        throw SqlError{kErrSqliteBase + SQLITE_BUSY, "the database is busy: another client's transaction holds it"};
}

DbSession::~DbSession()
{
    deadlineGuard_.reset();
    rollbackAll();
    clearStatementCache();
    if (db_)
        sqlite3_close_v2(db_);
}

void DbSession::rollbackAll()
{
    if (pg_) {
        pg_->rollbackAll();
        pg_->releaseIfIdle();
        level_ = 0;
        return;
    }
    if (db_ && level_ > 0 && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    level_ = 0;
    if (txLock_.owns_lock())
        txLock_.unlock();
}

void DbSession::execOrThrow(const char *sql)
{
    char *err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw SqlError{kErrSqliteBase + (rc & 0xFF), text};
    }
}

bool DbSession::transactionGone() const
{
    if (level_ == 0)
        return false;
    return pg_ ? pg_->idle() : (db_ && sqlite3_get_autocommit(db_));
}

void DbSession::ensureDatabase(const std::string &connectionName)
{
    if ((db_ || pg_) && connectionName == dbName_) {
        if (pg_ && level_ == 0)
            pg_->connect(); // again, if the database went away
        return;
    }
    auto it = cfg_.databases.find(connectionName);
    if (it == cfg_.databases.end())
        for (auto i = cfg_.databases.begin(); i != cfg_.databases.end(); ++i)
            if (common::equalsIgnoreCase(i->first, connectionName))
                it = i;
    if (it == cfg_.databases.end())
        throw SqlError{kErrNoDatabase, "the server has no database connection named '" + connectionName + "'"};
    if (db_ || pg_) {
        if (level_ > 0)
            throw SqlError{kErrBadRequest, "the connection name cannot change inside a transaction"};
        clearStatementCache();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        pg_.reset();
        dbName_.clear();
    }
    if (isPostgresUrl(it->second)) {
        auto pg = std::make_unique<PgSession>(cfg_, it->second, peer_);
        try {
            pg->connect();
        } catch (const PgError &e) {
            throw SqlError{e.code, e.text};
        }
        pg_ = std::move(pg);
        dbName_ = connectionName;
        dbPath_.clear();
        return;
    }
    int rc = sqlite3_open_v2(it->second.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = "the database of connection '" + connectionName + "' cannot be opened: "
                           + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqlError{kErrNoDatabase, text};
    }
    dbName_ = connectionName;
    dbPath_ = it->second;
    writeMutex_ = writeMutexFor(dbPath_);
    sqlite3_busy_timeout(db_, cfg_.busyTimeoutMs);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    // No way to the schema's internals, to other files or to extensions.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // Bounds far above anything the clinic program sends, so that no
    // statement can take a client thread past its stack or the server past
    // its memory (see limits.h).
    for (const SqliteLimit &l : kClientSqliteLimits)
        sqlite3_limit(db_, l.id, l.value);
    // Every few thousand steps SQLite asks whether the statement may go on.
    sqlite3_progress_handler(db_, 10000, &DbSession::onProgress, this);
    // The translation calls these for the SQL Server date and text functions.
    if (registerDialectFunctions(db_) != SQLITE_OK) {
        std::string text = std::string("the database functions cannot be registered: ") + sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        dbName_.clear();
        throw SqlError{kErrNoDatabase, text};
    }
}

void DbSession::startClock(int commandTimeoutSeconds)
{
    // 0 (or less) asks for no limit of the client's own: the server's applies.
    allowedSeconds_ = commandTimeoutSeconds > 0 ? std::min(commandTimeoutSeconds, cfg_.maxStatementSeconds)
                                                : cfg_.maxStatementSeconds;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(allowedSeconds_);
    stopped_ = false;
    // The progress handler stops a statement between steps; one long
    // function call (a LIKE over a long text) is stopped from outside.
    deadlineGuard_.reset();
    if (db_) {
        sqlite3 *db = db_;
        deadlineGuard_ = ArmedDeadline(deadline_, [this, db] {
            stopped_ = true;
            sqlite3_interrupt(db);
        });
    }
}

int DbSession::onProgress(void *session)
{
    auto *self = static_cast<DbSession *>(session);
    if (std::chrono::steady_clock::now() < self->deadline_)
        return 0;
    self->stopped_ = true;
    return 1; // SQLite stops the statement with SQLITE_INTERRUPT
}

// Reads a change document and finds its table, columns and keys; isKey
// asks the database whether a column is part of its table's key.
std::string ChangeSet::quoted(const std::string &id, bool lower)
{
    std::string q = "\"";
    for (char ch : id) {
        if (lower && ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
        q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    }
    return q + "\"";
}

std::string ChangeSet::whereFor(int row, std::vector<vv::Variant> &values, bool lower, const char *marker) const
{
    const auto &cols = delta.columns();
    std::string w;
    for (int c : keys.empty() ? own : keys) {
        const vv::Variant orig = delta.allOriginalValue(row, c);
        if (!w.empty())
            w += " AND ";
        if (orig.isEmpty()) {
            w += quoted(cols[static_cast<size_t>(c)].baseColumn, lower) + " IS NULL";
        } else {
            values.push_back(orig);
            w += quoted(cols[static_cast<size_t>(c)].baseColumn, lower) + "=" + marker + std::to_string(values.size());
        }
    }
    return w;
}

std::string ChangeSet::statementFor(int row, std::vector<vv::Variant> &values, bool lower, const char *marker) const
{
    const auto &cols = delta.columns();
    const std::string name = quoted(table, lower);
    // The columns the change assigns, as "a,b" and as "a=:p1,b=:p2".
    std::string names, marks, set;
    const vv::RowState state = delta.allRowState(row);
    for (int c : own) {
        if (state == vv::RowState::Deleted || !delta.allAssigned(row, c))
            continue;
        values.push_back(delta.allValue(row, c));
        const std::string column = quoted(cols[static_cast<size_t>(c)].baseColumn, lower);
        const std::string mark = marker + std::to_string(values.size());
        const char *comma = names.empty() ? "" : ",";
        names += comma + column;
        marks += comma + mark;
        set += comma + column + "=" + mark;
    }
    switch (state) {
    case vv::RowState::Inserted:
        return names.empty() ? "INSERT INTO " + name + " DEFAULT VALUES"
                             : "INSERT INTO " + name + " (" + names + ") VALUES (" + marks + ")";
    case vv::RowState::Updated:
        return set.empty() ? std::string() : "UPDATE " + name + " SET " + set + " WHERE " + whereFor(row, values, lower, marker);
    case vv::RowState::Deleted:
        return "DELETE FROM " + name + " WHERE " + whereFor(row, values, lower, marker);
    case vv::RowState::Unchanged:
        break;
    }
    return {};
}

ChangeSet readChanges(const std::string &data, const ServerConfig &cfg,
                      const std::function<bool(const std::string &, const std::string &)> &isKey);

void DbSession::fail(Reply &reply, int code, const std::string &text)
{
    reply.cmd.StatusFlag = 0;
    reply.cmd.IntValue = code;
    reply.cmd.MessageText = toGbkLossy(text);
    reply.head.clear();
    reply.body.clear();
    reply.chunks.clear();
    reply.segments.clear();
    reply.cmd.Data.clear();
}

void DbSession::handle(const vv::TRemoteCommand &req, Reply &reply)
{
    // A PostgreSQL connection goes back to the server's pool after each
    // request, unless the client's transaction holds it.
    struct GiveBack {
        DbSession &s;
        ~GiveBack()
        {
            if (s.pg_)
                s.pg_->releaseIfIdle();
        }
    } giveBack{*this};
    // No stop action outlives the request it was armed for.
    struct Disarm {
        DbSession &s;
        ~Disarm() { s.deadlineGuard_.reset(); }
    } disarm{*this};
    reply.cmd.Clear();
    reply.head.clear();
    reply.body.clear();
    reply.chunks.clear();
    reply.segments.clear();
    reply.cmd.CommandCode = req.CommandCode;
    reply.cmd.StatusFlag = 1;
    const std::string conn = vv::fromWireText(req.ConnectionName);
    try {
        switch (req.CommandCode) {
        case vv::cmdOpen:
        case vv::cmdExecute:
        case vv::cmdApplyUpdates:
        case vv::cmdBeginTrans:
        case vv::cmdCommitTrans:
        case vv::cmdRollbackTrans:
            break;
        default:
            fail(reply, kErrUnknownCommand, "the server does not know command " + std::to_string(req.CommandCode));
            return;
        }
        ensureDatabase(conn);
        startClock(0);

        // A command meant for a transaction the server no longer has.
        const bool endsTransaction = req.CommandCode == vv::cmdCommitTrans || req.CommandCode == vv::cmdRollbackTrans;
        const bool wantsTransaction = (req.StatusFlag != 0 && req.CommandCode != vv::cmdBeginTrans) || endsTransaction;
        if (wantsTransaction && level_ == 0) {
            fail(reply, 10004, "the transaction of this client no longer exists on the server");
            return;
        }
        if (!wantsTransaction && req.CommandCode != vv::cmdBeginTrans && level_ > 0) {
            // The client no longer believes in its transaction: drop it.
            rollbackAll();
        }

        switch (req.CommandCode) {
        case vv::cmdBeginTrans:
            if (pg_)
                pg_->begin(level_ + 1);
            else if (level_ == 0) {
                std::unique_lock<WriteGate> lock;
                lockWrites(lock);
                execOrThrow("BEGIN IMMEDIATE");
                txLock_ = std::move(lock);
            } else
                execOrThrow(("SAVEPOINT lv" + std::to_string(level_ + 1)).c_str());
            ++level_;
            reply.cmd.IntValue = level_;
            break;
        case vv::cmdCommitTrans:
            if (pg_)
                pg_->commit(level_);
            else if (level_ == 1)
                execOrThrow("COMMIT");
            else
                execOrThrow(("RELEASE lv" + std::to_string(level_)).c_str());
            if (--level_ == 0 && txLock_.owns_lock())
                txLock_.unlock();
            break;
        case vv::cmdRollbackTrans:
            if (pg_)
                pg_->rollback(level_);
            else if (level_ == 1) {
                execOrThrow("ROLLBACK");
            } else {
                std::string sp = "lv" + std::to_string(level_);
                execOrThrow(("ROLLBACK TO " + sp).c_str());
                execOrThrow(("RELEASE " + sp).c_str());
            }
            if (--level_ == 0 && txLock_.owns_lock())
                txLock_.unlock();
            break;
        case vv::cmdOpen:
            if (pg_)
                runOnPostgres(req.Data, true, reply);
            else
                openRowset(req.Data, reply);
            break;
        case vv::cmdExecute:
            if (pg_)
                runOnPostgres(req.Data, false, reply);
            else
                execute(req.Data, reply);
            break;
        case vv::cmdApplyUpdates:
            if (pg_) {
                if (cfg_.allowedShapes && cfg_.allowedShapes->changes.empty())
                    throw SqlError{kErrNotAllowed, "not allowed: the clinic program sends no change documents (the "
                                                   "server runs only what " + cfg_.shapesFile + " lists)"};
                ChangeSet cs = readChanges(req.Data, cfg_, [&](const std::string &table, const std::string &column) {
                    return pg_->isKey(table, column);
                });
                checkChanges(cs);
                pg_->applyChanges(cs, level_ > 0, reply);
            } else {
                applyChanges(req.Data, reply);
            }
            break;
        default:
            break;
        }
        if (transactionGone()) {
            // The database ended the transaction on its own (e.g. after a disk error).
            level_ = 0;
            if (txLock_.owns_lock())
                txLock_.unlock();
            reply.cmd.IntValue = 10004;
        }
    } catch (const PgError &e) {
        SqlError se{e.code, e.text};
        if (e.code == kErrSqliteBase + 9)
            se = {kErrLimit, "the statement ran too long and was stopped"};
        if (level_ > 0 && transactionGone()) {
            level_ = 0;
            fail(reply, 10004, se.text + " (the transaction was ended)");
            return;
        }
        fail(reply, se.code, se.text);
    } catch (SqlError &e) {
        if (stopped_) {
            e.code = kErrLimit;
            e.text = "the statement ran longer than " + std::to_string(allowedSeconds_) +
                     " seconds and was stopped";
        }
        if (transactionGone()) {
            // The failure ended the transaction inside the database: give the
            // write lock back now and tell the client its transaction is gone.
            level_ = 0;
            if (txLock_.owns_lock())
                txLock_.unlock();
            fail(reply, 10004, e.text + " (the transaction was ended)");
            return;
        }
        fail(reply, e.code, e.text);
    } catch (const DialectError &e) {
        fail(reply, kErrDialect, e.what());
    } catch (const vv::StreamError &e) {
        // A well-framed request always gets its reply; only broken frames
        // close the client.
        fail(reply, kErrBadRequest, std::string("malformed command description: ") + e.what());
    } catch (const common::CodePageError &e) {
        fail(reply, kErrBadRequest, e.what());
    }
}

namespace {

vv::CommandDescription readDescription(const std::string &data)
{
    return vv::readCommandDescription(data); // StreamError: a failed reply
}

} // namespace

void DbSession::clearStatementCache()
{
    for (auto &entry : statements_)
        for (sqlite3_stmt *st : entry.second)
            sqlite3_finalize(st);
    statements_.clear();
    statementBytes_ = 0;
}

void DbSession::checkStatement(const vv::CommandDescription &d)
{
    checkParameterBounds(d.Parameters);
    // What the policy says of a text is kept for the next time it comes:
    // clients send the same few texts with other values.
    auto it = verdicts_.find(d.CommandText);
    if (it == verdicts_.end()) {
        if (const std::string why = refusedName(d.CommandText); !why.empty())
            throwNotAllowed(why);
        Verdict v;
        if (cfg_.allowedShapes || cfg_.shapeRecorder) {
            const ShapeInfo info = statementShapeInfo(d.CommandText);
            if (cfg_.shapeRecorder)
                cfg_.shapeRecorder->add(info.shape);
            if (cfg_.allowedShapes) {
                auto listed = cfg_.allowedShapes->shapes.find(info.shape);
                if (listed == cfg_.allowedShapes->shapes.end())
                    throw SqlError{kErrNotAllowed, "not allowed: the statement is not one the clinic program sends "
                                                   "(the server runs only the statement shapes listed in " +
                                                       cfg_.shapesFile + ")"};
                v.bounds = listed->second;
                v.listed = true;
                if (info.rows > v.bounds.rows)
                    throw SqlError{kErrNotAllowed, "not allowed: the statement inserts " + std::to_string(info.rows) +
                                                       " rows at once; the clinic program sends at most " +
                                                       std::to_string(v.bounds.rows)};
                if (info.longestLiteral > v.bounds.valueBytes)
                    throw SqlError{kErrNotAllowed, "not allowed: a value written in the statement is longer than "
                                                   "the clinic program sends (" +
                                                       std::to_string(v.bounds.valueBytes) + " bytes)"};
            }
        }
        if (verdicts_.size() >= kMaxCachedStatements || verdictBytes_ + d.CommandText.size() > kMaxStatementCacheBytes) {
            verdicts_.clear();
            verdictBytes_ = 0;
        }
        verdictBytes_ += d.CommandText.size();
        it = verdicts_.emplace(d.CommandText, v).first;
    }
    if (!it->second.listed)
        return;
    // A listed statement takes values as long as the clinic program sends.
    for (const auto &p : d.Parameters) {
        const vv::VarType t = p.Value.type();
        if ((t == vv::VarType::String || t == vv::VarType::Bytes || t == vv::VarType::Decimal ||
             t == vv::VarType::Guid) &&
            p.Value.rawString().size() > it->second.bounds.valueBytes)
            throw SqlError{kErrNotAllowed, "not allowed: the value of parameter '" + p.Name.substr(0, 40) +
                                               "' is longer than the clinic program sends (" +
                                               std::to_string(it->second.bounds.valueBytes) + " bytes)"};
    }
}

void DbSession::runOnPostgres(const std::string &data, bool open, Reply &reply)
{
    const vv::CommandDescription d = vv::readCommandDescription(data);
    checkStatement(d);
    const long long affected = pg_->run(d, open, level_ > 0, reply);
    if (!open)
        reply.cmd.IntValue = static_cast<std::int32_t>(std::min<long long>(affected, INT32_MAX));
}

const std::vector<sqlite3_stmt *> &DbSession::statementsFor(const std::string &commandText)
{
    auto it = statements_.find(commandText);
    if (it != statements_.end()) {
        for (sqlite3_stmt *st : it->second) {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
        return it->second;
    }
    Translation t = translateToSqlite(commandText);
    std::vector<sqlite3_stmt *> list;
    // The policy is checked when a statement is prepared.
    struct Policy {
        sqlite3 *db;
        explicit Policy(sqlite3 *d) : db(d) { sqlite3_set_authorizer(db, authorizeClientStatement, nullptr); }
        ~Policy() { sqlite3_set_authorizer(db, nullptr, nullptr); }
    } policy(db_);
    const char *tail = t.sql.c_str();
    while (tail && *tail) {
        const std::string word = firstWord(tail);
        if (word == "VACUUM" || word == "ATTACH" || word == "DETACH" || word == "PRAGMA") {
            for (sqlite3_stmt *p : list)
                sqlite3_finalize(p);
            throwNotAllowed(word);
        }
        sqlite3_stmt *st = nullptr;
        int rc = sqlite3_prepare_v2(db_, tail, -1, &st, &tail);
        if (rc != SQLITE_OK) {
            for (sqlite3_stmt *p : list)
                sqlite3_finalize(p);
            if (rc == SQLITE_AUTH)
                throwNotAllowed(word.empty() ? "refused by the statement policy" : word);
            throwSqlite(db_, rc);
        }
        if (st)
            list.push_back(st);
    }
    // The cache holds the client's few texts; it is bounded in entries and
    // in bytes (texts and compiled programs), and starts afresh when full.
    std::size_t bytes = commandText.size();
    for (sqlite3_stmt *st : list)
        bytes += static_cast<std::size_t>(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_MEMUSED, 0));
    if (statements_.size() >= kMaxCachedStatements || statementBytes_ + bytes > kMaxStatementCacheBytes)
        clearStatementCache();
    statementBytes_ += bytes;
    return statements_.emplace(commandText, std::move(list)).first->second;
}

namespace {
// Resets the statements after use, so that a finished SELECT does not keep
// its read snapshot open.
struct ResetAll {
    const std::vector<sqlite3_stmt *> &list;
    ~ResetAll()
    {
        for (sqlite3_stmt *st : list) {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    }
};
} // namespace

void DbSession::execute(const std::string &data, Reply &reply)
{
    vv::CommandDescription d = readDescription(data);
    checkStatement(d);
    startClock(d.CommandTimeout);
    const auto &list = statementsFor(d.CommandText);
    ResetAll reset{list};
    std::unique_lock<WriteGate> lock;
    lockWrites(lock);
    std::int64_t changes = 0;
    for (sqlite3_stmt *stmt : list) {
        bindParameters(db_, stmt, d.Parameters);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE)
            throwSqlite(db_, rc);
        if (!sqlite3_stmt_readonly(stmt))
            changes += sqlite3_changes(db_);
        sqlite3_reset(stmt);
    }
    reply.cmd.IntValue = static_cast<std::int32_t>(std::min<std::int64_t>(changes, INT32_MAX));
}

bool DbSession::keyInfo(const std::string &table, const std::string &column, bool &notNull, bool &primaryKey)
{
    const char *type = nullptr, *coll = nullptr;
    int nn = 0, pk = 0, autoinc = 0;
    if (sqlite3_table_column_metadata(db_, nullptr, table.c_str(), column.c_str(), &type, &coll, &nn, &pk, &autoinc)
        != SQLITE_OK)
        return false;
    notNull = nn != 0;
    primaryKey = pk != 0;
    return true;
}

void DbSession::openRowset(const std::string &data, Reply &reply)
{
    vv::CommandDescription d = readDescription(data);
    checkStatement(d);
    startClock(d.CommandTimeout);
    const auto &list = statementsFor(d.CommandText);
    ResetAll reset{list};
    bool haveResult = false;
    for (sqlite3_stmt *stmt : list) {
        int rc = SQLITE_OK;
        bindParameters(db_, stmt, d.Parameters);
        const int n = sqlite3_column_count(stmt);
        if (n == 0) {
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE)
                throwSqlite(db_, rc);
            continue;
        }
        // The rows are written first, while the column types are learnt from
        // the values; the schema is written last, as its own piece.
        std::vector<ColumnState> cs(static_cast<size_t>(n));
        std::vector<vv::Column> cols(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            ColumnState &c = cs[static_cast<size_t>(i)];
            const char *name = sqlite3_column_name(stmt, i);
            c.col.name = name ? name : "";
            if (c.col.name.empty())
                c.col.name = "COLUMN" + std::to_string(i + 1);
            const char *decl = sqlite3_column_decltype(stmt, i);
            c.decl = decl ? common::toUpperAscii(decl) : std::string();
            const char *table = sqlite3_column_table_name(stmt, i);
            const char *origin = sqlite3_column_origin_name(stmt, i);
            c.col.nullable = true;
            if (table && origin) {
                c.col.baseTable = table;
                c.col.baseColumn = origin;
                c.col.writeUnknown = true;
                bool notNull = false, pk = false;
                if (keyInfo(table, origin, notNull, pk)) {
                    c.col.keyColumn = pk;
                    if (notNull) {
                        c.col.nullable = false;
                        c.col.maybeNull = false;
                    }
                }
            }
            cols[static_cast<size_t>(i)] = c.col;
        }
        // Rows go into pieces of a few megabytes. Each full piece is
        // compressed on another thread while the statement steps on, so the
        // server holds the compressed answer and a few pieces, never the
        // whole text; the pieces join into one zlib stream.
        constexpr size_t kChunk = 4u << 20;
        constexpr size_t kInFlight = 2; // pieces being compressed at once
        std::deque<std::future<vv::DeflateSegment>> compressing;
        std::vector<vv::DeflateSegment> segments;
        auto handOff = [&](std::string piece) {
            if (compressing.size() >= kInFlight) {
                segments.push_back(compressing.front().get());
                compressing.pop_front();
            }
            compressing.push_back(std::async(std::launch::async, [p = std::move(piece)] { return vv::deflateSegment(p); }));
        };
        std::string body;
        body.reserve(kChunk + 65536);
        vv::RowsetWriter rows(body);
        rows.begin(cols);
        const size_t provisionalHead = body.size();
        body.erase(0, provisionalHead);
        char num[40];
        auto writeNumber = [&](int col, ColumnState &c, const char *end) {
            rows.cell(col, std::string_view(num, static_cast<size_t>(end - num)));
            c.maxChars = std::max<std::int64_t>(c.maxChars, end - num);
        };
        std::int64_t rowCount = 0;
        std::size_t chunkedBytes = 0;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            // An answer has bounds: the client must hold it, and its frame
            // length cannot pass 2 GiB.
            if (++rowCount > cfg_.maxReplyRows)
                throw SqlError{kErrLimit, "the answer has more than " + std::to_string(cfg_.maxReplyRows) +
                                              " rows; narrow the query (a shorter period, one township)"};
            rows.beginRow();
            for (int i = 0; i < n; ++i) {
                ColumnState &c = cs[static_cast<size_t>(i)];
                // Counted per value as the answer grows, so that one row of
                // long values cannot take it past the limit either.
                if (static_cast<std::int64_t>(chunkedBytes + body.size()) > cfg_.maxReplyBytes)
                    throw SqlError{kErrLimit, "the answer is larger than " + std::to_string(cfg_.maxReplyBytes) +
                                                  " bytes; narrow the query (a shorter period, one township)"};
                switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_NULL:
                    break;
                case SQLITE_INTEGER: {
                    std::int64_t v = sqlite3_column_int64(stmt, i);
                    if (v < INT32_MIN || v > INT32_MAX)
                        c.big = true;
                    if (c.seen == Seen::Nothing)
                        c.seen = Seen::Int;
                    writeNumber(i, c, std::to_chars(num, num + sizeof num, v).ptr);
                    break;
                }
                case SQLITE_FLOAT:
                    if (c.seen == Seen::Nothing || c.seen == Seen::Int)
                        c.seen = Seen::Real;
                    writeNumber(i, c, std::to_chars(num, num + sizeof num, sqlite3_column_double(stmt, i)).ptr);
                    break;
                case SQLITE_TEXT: {
                    const auto *p = sqlite3_column_text(stmt, i);
                    int len = sqlite3_column_bytes(stmt, i);
                    std::string_view text(reinterpret_cast<const char *>(p), static_cast<size_t>(len));
                    if (c.seen != Seen::Text) {
                        // A numeric column keeps its type only while every value is a number.
                        if (!common::parseNumber(text))
                            c.mixedText = true;
                        if (c.seen == Seen::Nothing)
                            c.seen = Seen::Text;
                    }
                    c.maxChars = std::max(c.maxChars, codepoints(p, len));
                    if (common::isValidUtf8(text)) {
                        rows.cell(i, text);
                    } else {
                        std::string fixed;
                        for (unsigned char ch : text)
                            fixed += ch < 0x80 ? std::string(1, static_cast<char>(ch)) : std::string("\xEF\xBF\xBD");
                        rows.cell(i, fixed);
                    }
                    break;
                }
                case SQLITE_BLOB: {
                    const auto *p = static_cast<const unsigned char *>(sqlite3_column_blob(stmt, i));
                    int len = sqlite3_column_bytes(stmt, i);
                    static const char *hexd = "0123456789abcdef";
                    std::string hex;
                    hex.reserve(static_cast<size_t>(len) * 2);
                    for (int k = 0; k < len; ++k) {
                        hex.push_back(hexd[p[k] >> 4]);
                        hex.push_back(hexd[p[k] & 15]);
                    }
                    c.seen = Seen::Blob;
                    c.mixedText = false;
                    c.maxChars = std::max<std::int64_t>(c.maxChars, len);
                    rows.cell(i, hex);
                    break;
                }
                }
            }
            rows.endRow();
            if (static_cast<std::int64_t>(chunkedBytes + body.size()) > cfg_.maxReplyBytes)
                throw SqlError{kErrLimit, "the answer is larger than " + std::to_string(cfg_.maxReplyBytes) +
                                              " bytes; narrow the query (a shorter period, one township)"};
            if (body.size() >= kChunk) {
                chunkedBytes += body.size();
                handOff(std::move(body));
                body = std::string();
                body.reserve(kChunk + 65536);
            }
        }
        if (rc != SQLITE_DONE)
            throwSqlite(db_, rc);
        rows.end();
        if (!compressing.empty()) {
            handOff(std::move(body));
            body = std::string();
            for (auto &f : compressing)
                segments.push_back(f.get());
            compressing.clear();
        }
        for (int i = 0; i < n; ++i) {
            finishColumn(cs[static_cast<size_t>(i)]);
            cols[static_cast<size_t>(i)] = cs[static_cast<size_t>(i)].col;
        }
        reply.head.clear();
        vv::RowsetWriter head(reply.head);
        head.begin(cols);
        reply.chunks.clear();
        reply.segments = std::move(segments);
        reply.body = std::move(body);
        haveResult = true;
    }
    if (!haveResult)
        throw SqlError{kErrBadRequest, "the statement returns no rows to open"};
}

ChangeSet readChanges(const std::string &data, const ServerConfig &cfg,
                      const std::function<bool(const std::string &, const std::string &)> &isKey)
{
    ChangeSet cs;
    vv::RowsetLimits limits;
    limits.maxColumns = static_cast<std::size_t>(cfg.maxChangeColumns);
    limits.maxRows = static_cast<std::size_t>(cfg.maxChangeRows);
    limits.maxCells = 10'000'000; // about 480 MB of cells at most
    std::string err = cs.delta.load(data, limits);
    if (!err.empty())
        throw SqlError{kErrBadRequest, "malformed change document: " + err};
    const auto &cols = cs.delta.columns();
    // The base table is the table most columns come from.
    std::map<std::string, int> tables;
    for (const auto &c : cols)
        if (!c.baseTable.empty())
            ++tables[c.baseTable];
    if (tables.empty())
        throw SqlError{kErrBadRequest, "the changed rows do not name the table they come from"};
    int best = 0;
    for (const auto &[name, count] : tables)
        if (count > best) {
            best = count;
            cs.table = name;
        }
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
        const auto &c = cols[static_cast<size_t>(i)];
        if (c.baseTable != cs.table)
            continue;
        cs.own.push_back(i);
        if (c.keyColumn || isKey(cs.table, c.baseColumn))
            cs.keys.push_back(i);
    }
    // Texts go into the database as they are: they must be text.
    for (int r = 0; r < cs.delta.allRowCount(); ++r)
        for (int c : cs.own)
            for (const vv::Variant &v : {cs.delta.allValue(r, c), cs.delta.allOriginalValue(r, c)})
                if (v.type() == vv::VarType::String && !common::isValidUtf8(v.rawString()))
                    throw SqlError{kErrBadRequest, "malformed change document: the value of column '" +
                                                       cols[static_cast<size_t>(c)].baseColumn.substr(0, 40) +
                                                       "' is not valid UTF-8 text"};
    return cs;
}

void DbSession::checkChanges(const ChangeSet &cs) const
{
    if (!cfg_.allowedShapes)
        return;
    auto refuse = [&](const std::string &what) {
        throw SqlError{kErrNotAllowed, "not allowed: the clinic program sends no change document " + what +
                                           " (the server runs only what " + cfg_.shapesFile + " lists)"};
    };
    auto table = cfg_.allowedShapes->changes.find(common::toUpperAscii(cs.table));
    if (table == cfg_.allowedShapes->changes.end())
        refuse("for table '" + cs.table.substr(0, 40) + "'");
    for (int c : cs.own) {
        const std::string &column = cs.delta.columns()[static_cast<size_t>(c)].baseColumn;
        if (!table->second.count(common::toUpperAscii(column)))
            refuse("for column '" + column.substr(0, 40) + "' of table '" + cs.table.substr(0, 40) + "'");
    }
}

void DbSession::applyChanges(const std::string &data, Reply &reply)
{
    if (cfg_.allowedShapes && cfg_.allowedShapes->changes.empty())
        throw SqlError{kErrNotAllowed, "not allowed: the clinic program sends no change documents (the server "
                                       "runs only what " + cfg_.shapesFile + " lists)"};
    ChangeSet cs = readChanges(data, cfg_, [&](const std::string &table, const std::string &column) {
        bool nn = false, pk = false;
        return keyInfo(table, column, nn, pk) && pk;
    });
    checkChanges(cs);
    const vv::Rowset &delta = cs.delta;
    const auto &cols = delta.columns();
    const std::string &table = cs.table;
    const std::vector<int> &own = cs.own;
    auto quote = [](const std::string &id) { return ChangeSet::quoted(id, false); };
    auto run = [&](const std::string &sql, const std::vector<vv::Variant> &values) -> int {
        Stmt st;
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr);
        if (rc != SQLITE_OK)
            throwSqlite(db_, rc);
        for (size_t k = 0; k < values.size(); ++k)
            bindValue(db_, st.s, static_cast<int>(k + 1), values[k]);
        rc = sqlite3_step(st.s);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            throwSqlite(db_, rc);
        return sqlite3_changes(db_);
    };

    std::unique_lock<WriteGate> lock;
    lockWrites(lock);
    // All changes succeed together or not at all.
    const bool own_tx = sqlite3_get_autocommit(db_) != 0;
    execOrThrow(own_tx ? "BEGIN IMMEDIATE" : "SAVEPOINT apply301");
    std::string inserted;
    std::vector<vv::Column> outCols(cols.begin(), cols.end());
    vv::RowsetWriter out(inserted);
    out.begin(outCols);
    bool anyInsert = false;
    try {
        const std::vector<int> order = cs.order();
        for (int r : order) {
            std::vector<vv::Variant> values;
            switch (delta.allRowState(r)) {
            case vv::RowState::Unchanged:
                break;
            case vv::RowState::Inserted: {
                const std::string sql = cs.statementFor(r, values, false, ":p");
                run(sql, values);
                // Send back the row as stored, with what the database assigned.
                std::string sel = "SELECT ";
                for (size_t k = 0; k < own.size(); ++k)
                    sel += (k ? "," : "") + quote(cols[static_cast<size_t>(own[k])].baseColumn);
                sel += " FROM " + quote(table) + " WHERE rowid=last_insert_rowid()";
                Stmt st;
                if (sqlite3_prepare_v2(db_, sel.c_str(), -1, &st.s, nullptr) == SQLITE_OK
                    && sqlite3_step(st.s) == SQLITE_ROW) {
                    std::vector<vv::Variant> rowValues(cols.size(), vv::Variant::null());
                    for (size_t k = 0; k < own.size(); ++k) {
                        const int c = own[k];
                        const int k2 = static_cast<int>(k);
                        switch (sqlite3_column_type(st.s, k2)) {
                        case SQLITE_NULL: break;
                        case SQLITE_INTEGER: rowValues[static_cast<size_t>(c)] = vv::Variant(static_cast<long long>(sqlite3_column_int64(st.s, k2))); break;
                        case SQLITE_FLOAT: rowValues[static_cast<size_t>(c)] = vv::Variant(sqlite3_column_double(st.s, k2)); break;
                        default:
                            rowValues[static_cast<size_t>(c)] = vv::Variant(std::string(
                                reinterpret_cast<const char *>(sqlite3_column_text(st.s, k2)),
                                static_cast<size_t>(sqlite3_column_bytes(st.s, k2))));
                        }
                    }
                    out.row(rowValues);
                } else {
                    std::vector<vv::Variant> rowValues;
                    for (size_t c = 0; c < cols.size(); ++c)
                        rowValues.push_back(delta.allValue(r, static_cast<int>(c)));
                    out.row(rowValues);
                }
                anyInsert = true;
                break;
            }
            case vv::RowState::Updated:
            case vv::RowState::Deleted: {
                const std::string sql = cs.statementFor(r, values, false, ":p");
                if (!sql.empty() && run(sql, values) == 0)
                    throw SqlError{kErrRowNotFound, cs.notFound(r)};
                break;
            }
            }
        }
    } catch (...) {
        if (own_tx)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        else {
            sqlite3_exec(db_, "ROLLBACK TO apply301", nullptr, nullptr, nullptr);
            sqlite3_exec(db_, "RELEASE apply301", nullptr, nullptr, nullptr);
        }
        throw;
    }
    execOrThrow(own_tx ? "COMMIT" : "RELEASE apply301");
    out.end();
    if (anyInsert)
        reply.head = std::move(inserted);
}

} // namespace vvs
