#pragma once
// One client's work on a PostgreSQL database: its own libpq connection, its
// transaction levels (nested levels are savepoints), and statements run with
// their parameters bound through libpq, never pasted into the text. Rowsets
// take their schema from PostgreSQL's column types and the catalogue.
//
// A failed statement inside a transaction leaves the transaction as it was
// before the statement, as on SQL Server and SQLite, although PostgreSQL
// fails the whole transaction: the session keeps what the transaction did
// and, should the client go on after a failure, does it again in one round
// trip, keeping the transaction only when every command answers exactly as
// it did the first time (otherwise the client is told that its transaction
// is gone). Commands that succeed cost no savepoints.

#include "server/config.h"
#include "vererived/compstream.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct pg_conn;

namespace vvs {

struct Reply;
struct ChangeSet;

/// True when a database setting names a PostgreSQL database
/// ("postgresql://..." or "postgres://...").
bool isPostgresUrl(const std::string &setting);

/// A failure of a PostgreSQL statement, in the server's error codes.
struct PgError {
    int code;
    std::string text;
};

/// The reply code of a PostgreSQL error: 30000 plus the SQLite result code
/// of the same kind, so that clients see one code for one kind of failure
/// whichever database serves them (constraint 30019, busy 30005, ...).
int pgErrorCode(const char *sqlstate);

/// What the server knows of a table from the catalogue.
struct PgTableInfo {
    std::string name;
    std::map<int, std::string> columns; // attnum -> name
    std::map<int, bool> notNull;
    std::vector<int> key;
};

/// One connection to a PostgreSQL database, with what the server keeps of
/// it: the statement time limit set on it and the tables looked up.
struct PgLink {
    pg_conn *conn = nullptr;
    int timeout = -1; // seconds; -1: not known
    std::map<unsigned, PgTableInfo> tables;
    PgLink() = default;
    PgLink(const PgLink &) = delete;
    PgLink &operator=(const PgLink &) = delete;
    ~PgLink();
};

/// The connections of one server process to one PostgreSQL database, shared
/// by its clients: a client takes one for a command, or for as long as its
/// transaction is open, and gives it back. At most `size` are open at once;
/// a client that finds them all taken waits for one.
class PgPool {
public:
    /// The pool of a database (one per URL in the process).
    static std::shared_ptr<PgPool> forDatabase(const std::string &url, int size);
    PgPool(std::string url, int size) : url_(std::move(url)), size_(size) {}

    /// A connection, waiting at most waitMs for one; throws PgError.
    std::unique_ptr<PgLink> take(int waitMs);
    /// Back to the pool; a broken one, or one still in a transaction, is closed.
    void give(std::unique_ptr<PgLink> link) noexcept;
    /// Closes a connection that is out of step with the database.
    void discard(std::unique_ptr<PgLink> link) noexcept;
    /// Connections open (taken or waiting in the pool).
    int open() const;

private:
    const std::string url_;
    const int size_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgLink>> idle_;
    int taken_ = 0;
};

class PgSession {
public:
    PgSession(const ServerConfig &cfg, std::string url);
    ~PgSession();
    PgSession(const PgSession &) = delete;
    PgSession &operator=(const PgSession &) = delete;

    /// Takes a connection from the pool, making one if needed (so that a
    /// database that cannot be reached is reported at once); throws PgError.
    void connect();
    /// Gives the connection back unless a transaction holds it.
    void releaseIfIdle() noexcept;

    void begin(int newLevel);
    void commit(int level);
    void rollback(int level);
    /// Rolls back whatever transaction is open (client gone).
    void rollbackAll();
    /// True when the server's connection has no transaction open.
    bool idle() const;

    /// Runs the statement of a command description; for an open, the rows
    /// of its last statement that returns rows become the reply's rowset.
    /// Returns the rows affected.
    long long run(const vv::CommandDescription &d, bool open, bool inTransaction, Reply &reply);

    /// True when the column is part of the table's primary key.
    bool isKey(const std::string &table, const std::string &column);
    /// Applies a change document in one go (deletes, updates, inserts);
    /// inserted rows come back as stored.
    void applyChanges(const ChangeSet &cs, bool inTransaction, Reply &reply);

private:
    using TableInfo = PgTableInfo;
    const TableInfo &table(unsigned oid);
    void exec(const std::string &sql);
    void setTimeout(int seconds);
    void restore();
    void startIfPending(std::string &sql);
    void hold();
    void loseLink() noexcept;
    void forgetTimeout() noexcept;

    const ServerConfig &cfg_;
    std::shared_ptr<PgPool> pool_;
    std::unique_ptr<PgLink> link_; // held for a command, or while a transaction is open
    pg_conn *conn_ = nullptr;      // link_'s connection
    bool pendingBegin_ = false; // a transaction begun whose BEGIN is not sent yet
    bool failed_ = false;       // a command of the transaction failed; restore() before going on
    struct TxLog;
    std::unique_ptr<TxLog> log_; // what the transaction did, to do again
    struct Prepared;
    const Prepared &prepared(const std::string &commandText);
    std::unordered_map<std::string, std::unique_ptr<Prepared>> prepared_;
};

} // namespace vvs
