/*
 * Runs client commands on one SQLite database file. The constructor opens the file with
 * restrictive settings. Each command text is translated from SQL Server's dialect, prepared once
 * under an authorizer that enforces the client statement policy, and cached. Parameters are bound
 * by canonical name, and the statements are either executed or stepped into a result set whose
 * column types are learnt from the values. Writes are serialised through a WriteGate shared by
 * every backend opened on the same path string; a level-1 transaction holds it until commit or
 * rollback, and deeper levels are savepoints "lv<n>". startClock sets each request's deadline,
 * which the progress handler and an ArmedDeadline enforce, and applyChanges writes a change set
 * atomically.
 */
#include "server/sqlitebackend.h"

#include "server/metrics.h"

#include "common/audittable.h"

#include "common/codepage.h"
#include "common/format.h"
#include "server/dialectfunctions.h"
#include "server/limits.h"
#include "server/session.h"
#include "server/sqldialect.h"
#include "vererived/compstream.h"
#include "vererived/rowset.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <sqlite3.h>
#include <string_view>
#include <unordered_map>

namespace vvs {

namespace {

// Finalises a statement whatever happens.
struct Stmt {
    // Stays null when prepare fails; sqlite3_finalize on a null pointer is a harmless no-op, so
    // the destructor needs no check.
    sqlite3_stmt *s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

// True when name starts with prefix, letter case ignored.
bool startsWithNoCase(const char *name, const char *prefix)
{
    // Compares only strlen(prefix) bytes, so "SQLITE_MASTER" matches "sqlite_"; a null name never
    // matches.
    return name && sqlite3_strnicmp(name, prefix, static_cast<int>(std::strlen(prefix))) == 0;
}

// The statement policy of client statements: what a scheme database needs
// and nothing else. No other files (ATTACH, VACUUM INTO), no PRAGMA, no
// schema changes, no extensions, and transactions only through their
// commands, so the server always knows the transaction state. Nothing of
// the database's own make-up either: not the schema table, the pragma
// table functions (the file's path, the tables' columns), nor the library's
// build options and internals.
// What the authorizer is told and tells: what it refused (for the client's
// message), and whether the statement is the server's own audit record.
struct Authorization {
    // refused keeps only the first denial, because deny fills it only while it is empty, so the
    // client's message names the first thing the statement tried. auditRecord is set by
    // statementsFor.
    std::string refused;
    bool auditRecord = false;
};

// Installed only while statementsFor prepares client statements. SQLite calls it for each action
// during compilation: arg1 is the table for reads and writes, arg2 the function name for
// SQLITE_FUNCTION. SQLITE_DENY makes the prepare fail with SQLITE_AUTH.
int authorizeClientStatement(void *context, int action, const char *arg1, const char *arg2, const char *,
                             const char *)
{
    auto *auth = static_cast<Authorization *>(context);
    // Records the reason when there is a context, and denies either way.
    auto deny = [&](const std::string &what) {
        if (auth && auth->refused.empty())
            auth->refused = what;
        return SQLITE_DENY;
    };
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
        // For example "CREATE TABLE t(x)" is refused as "changes to the schema". A client BEGIN is
        // refused here, while the server's own BEGIN and savepoints run with no authorizer
        // installed.
        return deny(action == SQLITE_PRAGMA                                             ? "PRAGMA"
                    : action == SQLITE_ATTACH || action == SQLITE_DETACH                ? "other database files"
                    : action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT        ? "transaction statements; "
                                                                                    "transactions go through their commands"
                                                                                  : "changes to the schema");
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        // sqlite_master, sqlite_schema, sqlite_sequence, sqlite_stat1,
        // sqlite_dbpage; pragma_database_list and every other pragma table;
        // the page statistics.
        // The audit trail: only the server's own record goes in, however
        // a client might spell the table's name.
        if (arg1 && sqlite3_stricmp(arg1, "vv_audit") == 0 && !(auth && auth->auditRecord && action == SQLITE_INSERT))
            return deny("the server's audit trail");
        // A SELECT from sqlite_master reads arg1 "sqlite_master" and is refused as "the database's
        // own table sqlite_master". The vv_audit test comes first: any read, update or delete of
        // that table is refused, and an insert only passes for the audit record.
        return startsWithNoCase(arg1, "sqlite_") || startsWithNoCase(arg1, "pragma_") ||
                       (arg1 && (sqlite3_stricmp(arg1, "dbstat") == 0 || sqlite3_stricmp(arg1, "fts3tokenize") == 0))
                   ? deny(std::string("the database's own table ") + arg1)
                   : SQLITE_OK;
    // Matching the "sqlite_" prefix covers every function of that family without naming each one.
    case SQLITE_FUNCTION:
        // load_extension, fts3_tokenizer (a pointer in and out), and the
        // library's own sqlite_compileoption_get, sqlite_offset, ...
        return arg2 && (sqlite3_stricmp(arg2, "load_extension") == 0 || sqlite3_stricmp(arg2, "fts3_tokenizer") == 0 ||
                        startsWithNoCase(arg2, "sqlite_"))
                   ? deny(std::string("the function ") + arg2)
                   : SQLITE_OK;
    // Other actions, such as SQLITE_SELECT or SQLITE_RECURSIVE, pass.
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
    throw DbError{kErrNotAllowed, "statement not allowed on this server (" + what + ")"};
}

[[noreturn]] void throwSqlite(sqlite3 *db, int rc)
{
    // The connection's message is preferred because it carries detail; without a connection, the
    // generic text for rc is used.
    const std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The server's own limits, said in its words (see limits.h).
    if ((rc & 0xFF) == SQLITE_TOOBIG)
        throw DbError{kErrLimit, "a value or statement is longer than the server allows (values " +
                                     std::to_string(kMaxValueBytes) + " bytes)"};
    // These limits are recognised by SQLite's message text rather than by code, and are reported
    // with the server's configured bound.
    if (text.find("LIKE or GLOB pattern too complex") != std::string::npos)
        throw DbError{kErrLimit, "the search pattern is longer than the server allows (" +
                                     std::to_string(kMaxLikePatternBytes) + " bytes)"};
    if (text.find("too many SQL variables") != std::string::npos)
        throw DbError{kErrLimit, "the statement has more parameters than the server allows (" +
                                     std::to_string(kMaxStatementParameters) + ")"};
    if (text.find("Expression tree is too large") != std::string::npos ||
        text.find("too many terms in compound SELECT") != std::string::npos ||
        text.find("parser stack overflow") != std::string::npos)
        throw DbError{kErrLimit, "the statement is nested deeper than the server allows (" + text + ")"};
    // Any other failure becomes kErrSqliteBase plus the primary code, with SQLite's message. For
    // example SQLITE_CONSTRAINT (19) gives kErrSqliteBase + 19.
    throw DbError{kErrSqliteBase + (rc & 0xFF), text};
}

// Binds one value at a marker's number.
void bindValue(sqlite3 *db, sqlite3_stmt *st, int idx, const vv::Variant &v)
{
    // Maps each Variant type to a storage class; Unassigned binds NULL exactly like Null.
    int rc = SQLITE_OK;
    switch (v.type()) {
    case vv::VarType::Unassigned:
    case vv::VarType::Null:
        rc = sqlite3_bind_null(st, idx);
        break;
    case vv::VarType::Bool:
        // Booleans are stored as 0 or 1.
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
        // Bound as a double because an unsigned 64-bit value may exceed SQLite's signed 64-bit
        // integer range.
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
        // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because t is destroyed at
        // the end of this block.
        rc = sqlite3_bind_text(st, idx, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        break;
    }
    case vv::VarType::String:
    case vv::VarType::Guid:
        // Also copied, so the statement never depends on the Variant living on.
        rc = sqlite3_bind_text(st, idx, v.rawString().data(), static_cast<int>(v.rawString().size()),
                               SQLITE_TRANSIENT);
        break;
    case vv::VarType::Bytes:
        rc = sqlite3_bind_blob(st, idx, v.rawString().data(), static_cast<int>(v.rawString().size()),
                               SQLITE_TRANSIENT);
        break;
    }
    // A bind failure, such as a value longer than the length limit (SQLITE_TOOBIG), is reported
    // through throwSqlite with the server's limit message.
    if (rc != SQLITE_OK)
        throwSqlite(db, rc);
}

// Binds the parameters of a command description by name, in one pass over
// each: the statement's markers are looked up in a table made once.
void bindParameters(sqlite3 *db, sqlite3_stmt *st, const std::vector<vv::ParameterDesc> &params)
{
    // Marker indexes run from 1 to count.
    const int count = sqlite3_bind_parameter_count(st);
    if (count == 0)
        return;
    // The string_views point into names that the statement owns, and those stay valid while st
    // lives.
    std::unordered_map<std::string_view, int> markers;
    markers.reserve(static_cast<size_t>(count));
    // Only ":name" markers are mapped, keyed without the colon. The translation writes every
    // marker as ":" + canonicalParamName, so the keys match canonicalised client names. A "?"
    // marker has no name and stays unbound.
    for (int i = 1; i <= count; ++i)
        if (const char *name = sqlite3_bind_parameter_name(st, i); name && name[0] == ':')
            markers.emplace(std::string_view(name + 1), i);
    // Indexed by marker number; slot 0 is unused.
    std::vector<bool> bound(static_cast<size_t>(count) + 1, false);
    for (const auto &p : params) {
        // Example: the client sends "BM" and then "bm". Both canonicalise to "bm", so the second
        // is skipped. Parameters without a marker are ignored, and markers without a parameter
        // stay NULL because the statement's bindings were cleared.
        auto found = markers.find(canonicalParamName(p.Name));
        // A name used twice travels as two items; the first holds the value.
        if (found == markers.end() || bound[static_cast<size_t>(found->second)])
            continue;
        const int idx = found->second;
        bound[static_cast<size_t>(idx)] = true;
        bindValue(db, st, idx, p.Value);
    }
}

// The storage class a column has shown. openRowset sets it on the first non-NULL value, moves Int
// to Real on a float, and a blob sets Blob.
enum class Seen : std::uint8_t { Nothing, Int, Real, Text, Blob };

// Per-column state accumulated while the rows stream, and turned into a column type by
// finishColumn once all rows are seen.
struct ColumnState {
    vv::Column col;
    std::string decl; // declared type, upper case
    Seen seen = Seen::Nothing;
    bool mixedText = false; // text values that are not numbers
    bool big = false;       // integers beyond 32 bits
    // The longest value seen: code points for text, bytes for blobs, and characters of the printed
    // number for numbers.
    std::int64_t maxChars = 0;
};

// Reads the number after the first "(". For example "VARCHAR(50)" gives 50 and "DECIMAL(10,2)"
// gives 10; with no "(", or no number, it gives 0.
std::int64_t declaredLength(const std::string &decl)
{
    size_t open = decl.find('(');
    if (open == std::string::npos)
        return 0;
    return common::parseInt(std::string_view(decl).substr(open + 1, decl.find_first_of(",)", open) - open - 1))
        .value_or(0);
}

// A substring test on the upper-cased declaration, so "BIGINT" and "SMALLINT" both count as INT.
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
    // "NCHAR" and "NVARCHAR" also contain "CHAR", so wide columns are text as well; wide only
    // selects VarWChar.
    const bool wide = declIs(d, "NCHAR") || declIs(d, "NVARCHAR") || declIs(d, "NTEXT");

    auto asText = [&] {
        c.type = wide ? vv::ColumnType::VarWChar : vv::ColumnType::VarChar;
        // The larger of the declared length and the longest value, and at least 1. For example
        // VARCHAR(10) holding a 14-character value reports 14.
        c.maxLength = std::max<std::int64_t>({declaredLength(d), cs.maxChars, 1});
        c.fixedLength = false;
    };
    auto asInt = [&] {
        c.type = cs.big ? vv::ColumnType::BigInt : vv::ColumnType::Integer;
        // big is set by any integer outside the 32-bit range.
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
        // For a binary column, maxChars holds the longest blob's byte count.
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

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). For example "é", the two
// bytes C3 A9, counts as 1.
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

// Returns one WriteGate per path string, shared by every backend open on it. The registry holds
// weak_ptrs, so the gate dies with the last backend using it and a later open creates a new one.
// Paths are compared as text.
std::shared_ptr<WriteGate> writeMutexFor(const std::string &path)
{
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<WriteGate>> registry;
    std::lock_guard<std::mutex> guard(registryMutex);
    // operator[] creates an empty slot for a new path, and lock() returns null for a new or
    // expired slot.
    auto &slot = registry[path];
    auto m = slot.lock();
    if (!m) {
        m = std::make_shared<WriteGate>();
        slot = m;
    }
    return m;
}

} // namespace

// Opens an existing file read-write; without SQLITE_OPEN_CREATE, a missing file fails. NOMUTEX
// requires that the connection is never used by two threads at once.
SqliteBackend::SqliteBackend(const ServerConfig &cfg, const std::string &connectionName, const std::string &path)
    : cfg_(cfg), dbPath_(path)
{
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = "the database of connection '" + connectionName + "' cannot be opened: "
                           + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        // sqlite3_open_v2 can hand back a handle even on failure; the message is taken before the
        // handle is closed.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError{kErrNoDatabase, text};
    }
    // The gate is fetched only after the open succeeds.
    writeMutex_ = writeMutexFor(dbPath_);
    sqlite3_busy_timeout(db_, cfg_.busyTimeoutMs);
    // WAL lets readers go on beside the single writer. The results are ignored, so a file that
    // cannot switch keeps its journal mode.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    // No way to the schema's internals, to other files or to extensions.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // With the schema untrusted, views and triggers stored in the file can call only functions
    // marked innocuous.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // Bounds far above anything the clinic program sends, so that no
    // statement can take a client thread past its stack or the server past
    // its memory (see limits.h).
    for (const SqliteLimit &l : kClientSqliteLimits)
        sqlite3_limit(db_, l.id, l.value);
    // Every few thousand steps SQLite asks whether the statement may go on.
    sqlite3_progress_handler(db_, 10000, &SqliteBackend::onProgress, this);
    // The translation calls these for the SQL Server date and text functions.
    if (registerDialectFunctions(db_) != SQLITE_OK) {
        // A throwing constructor gets no destructor call, so the connection is closed here.
        std::string text = std::string("the database functions cannot be registered: ") + sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError{kErrNoDatabase, text};
    }
}

SqliteBackend::~SqliteBackend()
{
    // The guard is dropped first so that its interrupt cannot fire during teardown. Cached
    // statements are finalized before closing, because close_v2 defers closing while statements
    // remain.
    deadlineGuard_.reset();
    rollbackAll();
    clearStatementCache();
    sqlite3_close_v2(db_);
}

// The argument is ignored; the clock starts with only the server's limit.
void SqliteBackend::startRequest(bool)
{
    startClock(0);
}

void SqliteBackend::endRequest() noexcept
{
    // Disarms the interrupt so that it cannot hit a later request's statement.
    deadlineGuard_.reset();
}

// Level 1 takes the write gate and runs BEGIN IMMEDIATE, which takes SQLite's write lock at once.
// The gate then moves into txLock_ and stays held until level 1 commits or rolls back, so other
// backends' writes on the path wait in lockWrites. Deeper levels are savepoints; for example
// begin(2) runs "SAVEPOINT lv2".
void SqliteBackend::begin(int newLevel)
{
    if (newLevel == 1) {
        std::unique_lock<WriteGate> lock;
        lockWrites(lock);
        // If BEGIN fails, the local lock's destructor releases the gate and txLock_ stays empty.
        execOrThrow("BEGIN IMMEDIATE");
        txLock_ = std::move(lock);
    } else {
        execOrThrow(("SAVEPOINT lv" + std::to_string(newLevel)).c_str());
    }
}

void SqliteBackend::commit(int level)
{
    if (level == 1) {
        // A failing COMMIT throws before the unlock, so the transaction and the gate stay held for
        // a rollback.
        execOrThrow("COMMIT");
        if (txLock_.owns_lock())
            txLock_.unlock();
    } else {
        execOrThrow(("RELEASE lv" + std::to_string(level)).c_str());
    }
}

void SqliteBackend::rollback(int level)
{
    if (level == 1) {
        execOrThrow("ROLLBACK");
        if (txLock_.owns_lock())
            txLock_.unlock();
    } else {
        const std::string sp = "lv" + std::to_string(level);
        // ROLLBACK TO undoes the changes but keeps the savepoint; RELEASE then removes it, so that
        // level is gone.
        execOrThrow(("ROLLBACK TO " + sp).c_str());
        execOrThrow(("RELEASE " + sp).c_str());
    }
}

void SqliteBackend::rollbackAll() noexcept
{
    // get_autocommit returns false while a transaction is open. Errors are ignored because the
    // function is noexcept.
    if (db_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (txLock_.owns_lock())
        txLock_.unlock();
}

bool SqliteBackend::idle() const
{
    // Idle means no open transaction, or no connection at all.
    return !db_ || sqlite3_get_autocommit(db_);
}

// Restarts the clock with the client's own timeout, replacing the one set by startRequest. The
// third argument is unused.
long long SqliteBackend::run(const vv::CommandDescription &d, bool open, bool, Reply &reply)
{
    startClock(d.CommandTimeout);
    if (open) {
        openRowset(d, reply);
        return 0;
    }
    return execute(d);
}

// True only when the column exists and is part of the primary key; an unknown table or column
// gives false.
bool SqliteBackend::isKey(const std::string &table, const std::string &column)
{
    bool notNull = false, primaryKey = false;
    return keyInfo(table, column, notNull, primaryKey) && primaryKey;
}

// Takes the path's gate for one write unless this backend's transaction already holds it, in which
// case lock stays empty. A quick try_lock comes first, then a wait bounded by busyTimeoutMs, the
// same bound as SQLite's busy timeout. The wait is reported to metrics whether or not it
// succeeded, and a timeout throws the same code as SQLite's SQLITE_BUSY.
void SqliteBackend::lockWrites(std::unique_lock<WriteGate> &lock)
{
    if (txLock_.owns_lock())
        return; // inside this client's own transaction
    lock = std::unique_lock<WriteGate>(*writeMutex_, std::defer_lock);
    if (lock.try_lock())
        return;
    // Another client's transaction holds the lock: wait, and count it.
    const auto started = std::chrono::steady_clock::now();
    const bool got = lock.try_lock_for(std::chrono::milliseconds(cfg_.busyTimeoutMs));
    if (cfg_.metrics)
        cfg_.metrics->writeLockWait(std::chrono::steady_clock::now() - started);
    if (!got)
        throw DbError{kErrSqliteBase + SQLITE_BUSY, "the database is busy: another client's transaction holds it"};
}

// Looks in sqlite_schema with no authorizer installed, and creates the table under the write gate
// only when it is absent. A failed prepare leaves present false, so creation is attempted.
void SqliteBackend::ensureAuditTable()
{
    sqlite3_stmt *st = nullptr;
    bool present = false;
    if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name='vv_audit'", -1, &st,
                           nullptr) == SQLITE_OK)
        present = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    if (present)
        return;
    std::unique_lock<WriteGate> lock;
    lockWrites(lock);
    execOrThrow(common::audit::createStatements(false).c_str());
}

// sqlite3_exec may run several statements. Its error text is allocated by SQLite and must go
// through sqlite3_free, so it is copied and freed before throwing.
void SqliteBackend::execOrThrow(const char *sql)
{
    char *err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw DbError{kErrSqliteBase + (rc & 0xFF), text};
    }
}

// Example: with maxStatementSeconds 600, a CommandTimeout of 30 gives 30 s, 900 gives 600, and 0
// gives 600.
void SqliteBackend::startClock(int commandTimeoutSeconds)
{
    // 0 (or less) asks for no limit of the client's own: the server's applies.
    const int allowed = commandTimeoutSeconds > 0 ? std::min(commandTimeoutSeconds, cfg_.maxStatementSeconds)
                                                  : cfg_.maxStatementSeconds;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(allowed);
    // The progress handler stops a statement between steps; one long
    // function call (a LIKE over a long text) is stopped from outside.
    deadlineGuard_.reset();
    if (db_) {
        sqlite3 *db = db_;
        // Captures the raw handle, not this; sqlite3_interrupt may be called from another thread.
        // The previous guard is disarmed first.
        deadlineGuard_ = ArmedDeadline(deadline_, [db] { sqlite3_interrupt(db); });
    }
}

// Static because SQLite calls a plain function with the pointer registered in the constructor; a
// nonzero return aborts.
int SqliteBackend::onProgress(void *backend)
{
    auto *self = static_cast<SqliteBackend *>(backend);
    if (std::chrono::steady_clock::now() < self->deadline_)
        return 0;
    return 1; // SQLite stops the statement with SQLITE_INTERRUPT
}

// Finalizes every cached statement and restarts the byte count; any vector previously returned by
// statementsFor is invalid afterwards.
void SqliteBackend::clearStatementCache()
{
    for (auto &entry : statements_)
        for (sqlite3_stmt *st : entry.second)
            sqlite3_finalize(st);
    statements_.clear();
    statementBytes_ = 0;
}

// A hit is reset and its bindings cleared before reuse. A miss translates the text, prepares each
// statement in turn with the authorizer installed, and caches them under the original text, so the
// same text is translated only once. The returned vector lives in the cache until a later miss
// clears it.
const std::vector<sqlite3_stmt *> &SqliteBackend::statementsFor(const std::string &commandText)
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
        Authorization auth;
        Policy(sqlite3 *d, bool auditRecord) : db(d)
        {
            auth.auditRecord = auditRecord;
            sqlite3_set_authorizer(db, authorizeClientStatement, &auth);
        }
        ~Policy() { sqlite3_set_authorizer(db, nullptr, nullptr); }
    } policy(db_, commandText == common::audit::kInsert);
    const char *tail = t.sql.c_str();
    // prepare_v2 moves tail to the next statement. For example a translated "a; b" yields two
    // statements.
    while (tail && *tail) {
        const std::string word = firstWord(tail);
        // Refused by the leading word before preparing, which also covers VACUUM, an action the
        // authorizer switch has no case for.
        if (word == "VACUUM" || word == "ATTACH" || word == "DETACH" || word == "PRAGMA") {
            // Statements already prepared are not cached yet, so they are finalized here.
            for (sqlite3_stmt *p : list)
                sqlite3_finalize(p);
            throwNotAllowed(word);
        }
        sqlite3_stmt *st = nullptr;
        int rc = sqlite3_prepare_v2(db_, tail, -1, &st, &tail);
        if (rc != SQLITE_OK) {
            for (sqlite3_stmt *p : list)
                sqlite3_finalize(p);
            // SQLITE_AUTH means the authorizer refused something. The message prefers its first
            // recorded reason, then the leading word.
            if (rc == SQLITE_AUTH)
                throwNotAllowed(!policy.auth.refused.empty() ? policy.auth.refused
                                : word.empty()          ? "refused by the statement policy"
                                                        : word);
            throwSqlite(db_, rc);
        }
        // st is null for text that holds only blanks or comments, such as what follows a final
        // ";".
        if (st)
            list.push_back(st);
    }
    // The cache holds the client's few texts; it is bounded in entries and
    // in bytes (texts and compiled programs), and starts afresh when full.
    std::size_t bytes = commandText.size();
    for (sqlite3_stmt *st : list)
        bytes += static_cast<std::size_t>(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_MEMUSED, 0));
    // When full, the whole cache is dropped rather than one entry, and the new entry starts a
    // fresh count.
    if (statements_.size() >= kMaxCachedStatements || statementBytes_ + bytes > kMaxStatementCacheBytes)
        clearStatementCache();
    statementBytes_ += bytes;
    return statements_.emplace(commandText, std::move(list)).first->second;
}

namespace {
// Resets the statements after use, so that a finished SELECT does not keep
// its read snapshot open.
struct ResetAll {
    // A reference to the cached vector, valid for the scope in which it is used.
    const std::vector<sqlite3_stmt *> &list;
    // Runs on return and on throw, so a failed or half-stepped statement does not stay active.
    ~ResetAll()
    {
        for (sqlite3_stmt *st : list) {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    }
};
} // namespace

// Runs each statement in order under the write gate, discarding any rows, and sums the changes of
// the statements that write. Example: an UPDATE changing 3 rows and a DELETE removing 2 give 5.
// Statements that completed before a failing one stay applied unless a transaction wraps them.
long long SqliteBackend::execute(const vv::CommandDescription &d)
{
    const auto &list = statementsFor(d.CommandText);
    ResetAll reset{list};
    std::unique_lock<WriteGate> lock;
    lockWrites(lock);
    std::int64_t changes = 0;
    for (sqlite3_stmt *stmt : list) {
        // Binding is per statement; each statement binds only its own markers.
        bindParameters(db_, stmt, d.Parameters);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE)
            throwSqlite(db_, rc);
        // sqlite3_changes keeps the count of the last write, so without the read-only test a
        // SELECT would count it again.
        if (!sqlite3_stmt_readonly(stmt))
            changes += sqlite3_changes(db_);
        sqlite3_reset(stmt);
    }
    return changes;
}

// With a null database name, every attached database is searched. The call fails for an unknown
// table or column, and then the outputs are left untouched.
bool SqliteBackend::keyInfo(const std::string &table, const std::string &column, bool &notNull, bool &primaryKey)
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

// Statements without result columns just run. Each statement with columns fills the reply, so the
// last such statement's result is the one sent. Throws kErrBadRequest when none had columns.
void SqliteBackend::openRowset(const vv::CommandDescription &d, Reply &reply)
{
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
            // Unnamed columns get a position name; the third becomes "COLUMN3".
            c.col.name = name ? name : "";
            if (c.col.name.empty())
                c.col.name = "COLUMN" + std::to_string(i + 1);
            const char *decl = sqlite3_column_decltype(stmt, i);
            c.decl = decl ? common::toUpperAscii(decl) : std::string();
            const char *table = sqlite3_column_table_name(stmt, i);
            const char *origin = sqlite3_column_origin_name(stmt, i);
            c.col.nullable = true;
            // Both names exist only when the column comes straight from a table column;
            // expressions stay nullable, with no base table.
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
        // Before starting a third compression, handOff waits for the oldest one. This keeps at
        // most two compressions running beside the piece being filled, and taking futures from the
        // front keeps segments in stream order.
        auto handOff = [&](std::string piece) {
            if (compressing.size() >= kInFlight) {
                segments.push_back(compressing.front().get());
                compressing.pop_front();
            }
            compressing.push_back(std::async(std::launch::async, [p = std::move(piece)] { return vv::deflateSegment(p); }));
        };
        std::string body;
        body.reserve(kChunk + 65536);
        // The writer first puts a header for the provisional columns into body. That header is
        // erased so body holds rows only; the real header is written into reply.head once the
        // types are known.
        vv::RowsetWriter rows(body);
        rows.begin(cols);
        const size_t provisionalHead = body.size();
        body.erase(0, provisionalHead);
        // Enough for to_chars of any int64 (at most 20 characters) or the shortest form of a
        // double.
        char num[40];
        auto writeNumber = [&](int col, ColumnState &c, const char *end) {
            rows.cell(col, std::string_view(num, static_cast<size_t>(end - num)));
            // A number's width is its printed length; for example 12345 counts 5.
            c.maxChars = std::max<std::int64_t>(c.maxChars, end - num);
        };
        std::int64_t rowCount = 0;
        std::size_t chunkedBytes = 0;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            // An answer has bounds: the client must hold it, and its frame
            // length cannot pass 2 GiB.
            if (++rowCount > cfg_.maxReplyRows)
                throw DbError{kErrLimit, "the answer has more than " + std::to_string(cfg_.maxReplyRows) +
                                              " rows; narrow the query (a shorter period, one township)"};
            rows.beginRow();
            for (int i = 0; i < n; ++i) {
                ColumnState &c = cs[static_cast<size_t>(i)];
                // Counted per value as the answer grows, so that one row of
                // long values cannot take it past the limit either.
                if (static_cast<std::int64_t>(chunkedBytes + body.size()) > cfg_.maxReplyBytes)
                    throw DbError{kErrLimit, "the answer is larger than " + std::to_string(cfg_.maxReplyBytes) +
                                                  " bytes; narrow the query (a shorter period, one township)"};
                switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_NULL:
                    break;
                case SQLITE_INTEGER: {
                    std::int64_t v = sqlite3_column_int64(stmt, i);
                    // For example 3000000000 sets big, and the column becomes BigInt.
                    if (v < INT32_MIN || v > INT32_MAX)
                        c.big = true;
                    if (c.seen == Seen::Nothing)
                        c.seen = Seen::Int;
                    writeNumber(i, c, std::to_chars(num, num + sizeof num, v).ptr);
                    break;
                }
                case SQLITE_FLOAT:
                    // A float after integers makes the column Real; after text it stays Text.
                    if (c.seen == Seen::Nothing || c.seen == Seen::Int)
                        c.seen = Seen::Real;
                    writeNumber(i, c, std::to_chars(num, num + sizeof num, sqlite3_column_double(stmt, i)).ptr);
                    break;
                case SQLITE_TEXT: {
                    const auto *p = sqlite3_column_text(stmt, i);
                    int len = sqlite3_column_bytes(stmt, i);
                    std::string_view text(reinterpret_cast<const char *>(p), static_cast<size_t>(len));
                    // While the column has not started as text, each text value is tested. "12" in
                    // an integer column keeps it numeric, while "abc" sets mixedText and turns the
                    // column into text.
                    if (c.seen != Seen::Text) {
                        // A numeric column keeps its type only while every value is a number.
                        if (!common::parseNumber(text))
                            c.mixedText = true;
                        if (c.seen == Seen::Nothing)
                            c.seen = Seen::Text;
                    }
                    c.maxChars = std::max(c.maxChars, codepoints(p, len));
                    // Bytes of invalid UTF-8 that are 0x80 or above are each replaced by the
                    // replacement character U+FFFD. maxChars was taken from the raw bytes.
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
                    // Blobs go out as lowercase hex, two characters per byte; for example the
                    // bytes 0x01 0xAB become "01ab".
                    static const char *hexd = "0123456789abcdef";
                    std::string hex;
                    hex.reserve(static_cast<size_t>(len) * 2);
                    for (int k = 0; k < len; ++k) {
                        hex.push_back(hexd[p[k] >> 4]);
                        hex.push_back(hexd[p[k] & 15]);
                    }
                    // A blob clears mixedText set by earlier text values, so finishColumn takes
                    // the binary branch unless later text sets it again.
                    c.seen = Seen::Blob;
                    c.mixedText = false;
                    c.maxChars = std::max<std::int64_t>(c.maxChars, len);
                    rows.cell(i, hex);
                    break;
                }
                }
            }
            rows.endRow();
            // Checked again after the row ends, to count the row's last cell.
            if (static_cast<std::int64_t>(chunkedBytes + body.size()) > cfg_.maxReplyBytes)
                throw DbError{kErrLimit, "the answer is larger than " + std::to_string(cfg_.maxReplyBytes) +
                                              " bytes; narrow the query (a shorter period, one township)"};
            // A full piece is added to chunkedBytes before it moves away, so the size limit still
            // counts it.
            if (body.size() >= kChunk) {
                chunkedBytes += body.size();
                handOff(std::move(body));
                body = std::string();
                body.reserve(kChunk + 65536);
            }
        }
        // Covers SQLITE_INTERRUPT from the deadline, among other errors.
        if (rc != SQLITE_DONE)
            throwSqlite(db_, rc);
        rows.end();
        // The tail is compressed only when earlier pieces were. A small answer stays whole in
        // reply.body with no segments, and every future is waited for in order.
        if (!compressing.empty()) {
            handOff(std::move(body));
            body = std::string();
            for (auto &f : compressing)
                segments.push_back(f.get());
            compressing.clear();
        }
        // Types are decided only now, after every value is seen, and the header is written with
        // the final columns.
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
        throw DbError{kErrBadRequest, "the statement returns no rows to open"};
}

// Writes a change set's rows to one table in the order cs.order() gives, under the write gate. It
// uses BEGIN IMMEDIATE when no transaction is open, or savepoint "apply301" inside the client's
// transaction. Inserted rows are read back and returned in reply.head as a rowset with the delta's
// columns. An update or delete that touches no row throws kErrRowNotFound, and everything done so
// far is undone.
void SqliteBackend::applyChanges(const ChangeSet &cs, bool, Reply &reply)
{
    const vv::Rowset &delta = cs.delta;
    const auto &cols = delta.columns();
    const std::string &table = cs.table;
    const std::vector<int> &own = cs.own;
    auto quote = [](const std::string &id) { return ChangeSet::quoted(id, false); };
    // Prepares each statement fresh, outside the cache and the authorizer, binds the values by
    // position from 1, and returns the number of rows changed.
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
                    // Columns outside own stay NULL.
                    std::vector<vv::Variant> rowValues(cols.size(), vv::Variant::null());
                    for (size_t k = 0; k < own.size(); ++k) {
                        const int c = own[k];
                        const int k2 = static_cast<int>(k);
                        switch (sqlite3_column_type(st.s, k2)) {
                        case SQLITE_NULL: break;
                        case SQLITE_INTEGER: rowValues[static_cast<size_t>(c)] = vv::Variant(static_cast<long long>(sqlite3_column_int64(st.s, k2))); break;
                        case SQLITE_FLOAT: rowValues[static_cast<size_t>(c)] = vv::Variant(sqlite3_column_double(st.s, k2)); break;
                        // Text and blobs are both read back as text.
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
                // An empty statement means there is nothing to write for that row.
                if (!sql.empty() && run(sql, values) == 0)
                    throw DbError{kErrRowNotFound, cs.notFound(r)};
                break;
            }
            }
        }
    } catch (...) {
        // Errors from the rollback are ignored so that the original exception propagates.
        if (own_tx)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        else {
            sqlite3_exec(db_, "ROLLBACK TO apply301", nullptr, nullptr, nullptr);
            sqlite3_exec(db_, "RELEASE apply301", nullptr, nullptr, nullptr);
        }
        throw;
    }
    // Releasing the savepoint folds the changes into the client's open transaction.
    execOrThrow(own_tx ? "COMMIT" : "RELEASE apply301");
    // The rowset is closed after the commit, and the reply carries it only when at least one row
    // was inserted.
    out.end();
    if (anyInsert)
        reply.head = std::move(inserted);
}

} // namespace vvs
