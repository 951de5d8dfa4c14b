#pragma once
// One client's work on the database: its own SQLite connection, its
// transaction levels (nested levels are savepoints), and the handling of
// every command: 300 (rowset), 210 (rows affected), 220/221/222
// (transactions), 301 (apply a change document). No networking here.

#include "server/config.h"
#include "server/watchdog.h"
#include "vererived/compstream.h"
#include "vererived/protocol.h"
#include "vererived/rowset.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vvs {

class PgSession;

/// A change document read for applying: the rows, the table they belong
/// to (the one most columns come from), that table's columns and its key
/// columns among them.
struct ChangeSet {
    vv::Rowset delta;
    std::string table;
    std::vector<int> own, keys;

    /// The changed rows in the order they are applied: deletes first, then
    /// updates, then inserts, so that a key freed by a delete can be taken
    /// again by an insert of the same batch.
    std::vector<int> order() const
    {
        std::vector<int> rows;
        for (vv::RowState wanted : {vv::RowState::Deleted, vv::RowState::Updated, vv::RowState::Inserted})
            for (int r = 0; r < delta.allRowCount(); ++r)
                if (delta.allRowState(r) == wanted)
                    rows.push_back(r);
        return rows;
    }
    /// A table or column name quoted for a statement; lower-cased as
    /// PostgreSQL keeps unquoted names when lower is set.
    static std::string quoted(const std::string &id, bool lower);
    /// The condition that finds a changed row: its key columns, or every
    /// original value when the table has no key. Values are appended to
    /// values and written as marker + their number (":p1", "$1").
    std::string whereFor(int row, std::vector<vv::Variant> &values, bool lower, const char *marker) const;
    /// The statement that applies a row's change: INSERT, UPDATE or DELETE
    /// (empty for an update that assigns nothing), its values appended to
    /// values as for whereFor.
    std::string statementFor(int row, std::vector<vv::Variant> &values, bool lower, const char *marker) const;
    /// What the client is told when the statement of an update or a delete
    /// finds no row.
    std::string notFound(int row) const
    {
        return std::string("the row to ") + (delta.allRowState(row) == vv::RowState::Updated ? "update" : "delete") +
               " was changed or deleted by another user";
    }
};

/// Error codes of the server, kept apart from the protocol's codes.
enum : int {
    kErrUnknownCommand = 29000,
    kErrBadRequest = 29001,
    kErrDialect = 29002,
    kErrNoDatabase = 29003,
    kErrRowNotFound = 29004,
    kErrNotAllowed = 29005, // a statement the server's policy does not run
    kErrLimit = 29006,      // a request, answer or statement beyond the server's limits
    kErrSqliteBase = 30000, // + SQLite's primary result code
};

/// A request that cannot be understood at all (broken command description or
/// change document): the client is closed.
class ProtocolViolation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The reply to one request. A rowset may be held in two pieces (schema and
/// rows) so that it is never copied whole.
struct Reply {
    vv::TRemoteCommand cmd;
    std::string head;                // rowset schema (or the whole document)
    std::vector<std::string> chunks; // rowset rows, in pieces of a few megabytes
    std::string body;                // the rest of the rowset
    /// A large rowset's rows, compressed piece by piece while the statement
    /// was still stepping (then chunks and body are empty).
    std::vector<vv::DeflateSegment> segments;
    /// Writes the message (header, compressed body, filler).
    void save(std::string &out) const;
};

/// The write lock of one database file: writers queue here in turn instead
/// of polling SQLite's lock. A mutex and a condition rather than a timed
/// mutex, so that every step is visible to the thread checker.
class WriteGate {
public:
    void lock()
    {
        std::unique_lock<std::mutex> l(m_);
        free_.wait(l, [this] { return !held_; });
        held_ = true;
    }
    bool try_lock()
    {
        std::lock_guard<std::mutex> l(m_);
        if (held_)
            return false;
        held_ = true;
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period> &wait)
    {
        std::unique_lock<std::mutex> l(m_);
        if (!free_.wait_for(l, wait, [this] { return !held_; }))
            return false;
        held_ = true;
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable free_;
    bool held_ = false;
};

class DbSession {
public:
    /// Makes reply a failure with code and text (GBK on the wire).
    static void fail(Reply &reply, int code, const std::string &text);
    /// peerAddress: the client's address, for the limits per address.
    explicit DbSession(const ServerConfig &cfg, std::string peerAddress = {});
    ~DbSession();
    DbSession(const DbSession &) = delete;
    DbSession &operator=(const DbSession &) = delete;

    /// Answers one request. Throws ProtocolViolation for requests that must
    /// close the client; every other failure becomes a failed reply.
    void handle(const vv::TRemoteCommand &request, Reply &reply);

    int transactionLevel() const { return level_; }
    /// Rolls back any open transaction (client gone, server stopping).
    void rollbackAll();
    /// The database of the current connection name (for logs).
    const std::string &databaseName() const { return dbName_; }

private:
    void ensureDatabase(const std::string &connectionName);
    void execOrThrow(const char *sql);
    void openRowset(const std::string &data, Reply &reply);
    void execute(const std::string &data, Reply &reply);
    void applyChanges(const std::string &data, Reply &reply);
    /// Under the strict policy a change document may touch only the tables
    /// and columns the list names.
    void checkChanges(const ChangeSet &cs) const;
    bool keyInfo(const std::string &table, const std::string &column, bool &notNull, bool &primaryKey);

    /// Takes the database's write lock (held for the whole of a transaction);
    /// false when it stays taken longer than the busy time-out.
    void lockWrites(std::unique_lock<WriteGate> &lock);

    /// The prepared statements of a command text (translated once, kept for
    /// the next time the client sends the same text).
    const std::vector<sqlite3_stmt *> &statementsFor(const std::string &commandText);
    void clearStatementCache();
    /// The statement policy, for both databases: refuses a command that
    /// uses what no client may, whose shape is not on the server's list
    /// (when it keeps one), or whose values go past its bounds.
    void checkStatement(const vv::CommandDescription &d);
    struct Verdict {
        ShapeBounds bounds;
        bool listed = false;
    };
    std::unordered_map<std::string, Verdict> verdicts_;
    std::size_t verdictBytes_ = 0;
    void runOnPostgres(const std::string &data, bool open, Reply &reply);

    std::map<std::string, std::vector<sqlite3_stmt *>> statements_;
    std::size_t statementBytes_ = 0;

    /// Set when the connection name is served from PostgreSQL (db_ is then null).
    std::unique_ptr<PgSession> pg_;
    /// The transaction ended inside the database on its own.
    bool transactionGone() const;

    const ServerConfig &cfg_;
    std::string peer_;
    sqlite3 *db_ = nullptr;
    std::string dbPath_;
    // Writers of one database file queue here instead of polling SQLite's lock.
    std::shared_ptr<WriteGate> writeMutex_;
    std::unique_lock<WriteGate> txLock_;
    std::string dbName_;
    int level_ = 0;

    /// Statements stop when they run past this time (SQLite's progress
    /// handler asks); stopped_ tells a time-out from other failures.
    void startClock(int commandTimeoutSeconds);
    static int onProgress(void *session);
    std::chrono::steady_clock::time_point deadline_;
    int allowedSeconds_ = 0;
    std::atomic<bool> stopped_{false};
    ArmedDeadline deadlineGuard_;
};

/// Converts a UTF-8 text for a single-byte field of a reply; characters that
/// GBK cannot hold become '?'.
std::string toGbkLossy(const std::string &utf8);

} // namespace vvs
