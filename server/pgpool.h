#pragma once
// The server's connections to PostgreSQL databases, shared by its clients,
// and how PostgreSQL's failures are told in the server's error codes.

#include <algorithm>
#include <cstdint>
#include "server/dberror.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace vvs {

/// True when a database setting names a PostgreSQL database
/// ("postgresql://..." or "postgres://...").
bool isPostgresUrl(const std::string &setting);

/// A failure of a PostgreSQL statement, in the server's error codes.
using PgError = DbError;

/// The reply code of a PostgreSQL error: 30000 plus the SQLite result code
/// of the same kind, so that clients see one code for one kind of failure
/// whichever database serves them (constraint 30019, busy 30005, ...).
int pgErrorCode(const char *sqlstate);

/// Frees a libpq result however the block is left.
struct PgResult {
    pg_result *r = nullptr;
    explicit PgResult(pg_result *p) : r(p) {}
    ~PgResult();
    PgResult(const PgResult &) = delete;
    PgResult &operator=(const PgResult &) = delete;
};

/// The failure of the last operation on a connection (r may be null).
PgError pgErrorOf(pg_conn *conn, pg_result *r);

/// Text without the line ends and blanks libpq puts after its messages.
std::string pgTrimmed(std::string s);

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
    std::string address;         // of the client that holds it
    std::uint64_t owner = 0;     // the session that used it last (ids never repeat)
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
    static std::shared_ptr<PgPool> forDatabase(const std::string &url, int size, int perAddress);
    PgPool(std::string url, int size, int perAddress)
        : url_(std::move(url)), size_(size), perAddress_(std::max(1, perAddress))
    {
    }

    /// A connection for a session of a client at address, waiting at most
    /// waitMs for one; the clients of one address hold at most perAddress
    /// at once. A connection another session used last has its session
    /// settings reset first. Throws PgError.
    std::unique_ptr<PgLink> take(int waitMs, const std::string &address, std::uint64_t owner);
    /// Back to the pool; a broken one, or one still in a transaction, is closed.
    void give(std::unique_ptr<PgLink> link) noexcept;
    /// Closes a connection that is out of step with the database.
    void discard(std::unique_ptr<PgLink> link) noexcept;
    /// Connections open (taken or waiting in the pool).
    int open() const;

private:
    void returned(const std::string &address);

    const std::string url_;
    const int size_;
    const int perAddress_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgLink>> idle_;
    int taken_ = 0;
    std::map<std::string, int> byAddress_; // connections taken per client address
};

} // namespace vvs
