/*
 * Keeps one pool of libpq connections per database URL for the whole process, capped in total and
 * per client address. `take` waits on `freed_` for a free slot and counts it under `mu_`. It then
 * reuses an idle connection, resetting it when another session used it last, or opens a new one
 * without holding the lock. Each connection taken comes back through `give` or `discard`, and only
 * `returned` frees its slot and wakes the waiters. The file also turns PostgreSQL failures into
 * the server's error codes.
 */
#include "server/pgpool.h"

#include "server/session.h"
#include "server/sqldialect.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vvs {

PgResult::~PgResult()
{
    // PQclear does nothing with a null result.
    PQclear(r);
}

// Strips only trailing newlines and blanks; "timeout expired\n" becomes "timeout expired".
std::string pgTrimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Uses the result's primary message when there is one, and otherwise the connection's last
// message.
PgError pgErrorOf(PGconn *conn, PGresult *r)
{
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const char *primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string text = primary ? primary : pgTrimmed(PQerrorMessage(conn));
    if (text.empty())
        text = "the database did not answer";
    return PgError{pgErrorCode(state), text};
}

bool isPostgresUrl(const std::string &setting)
{
    // `rfind` with position 0 matches only a prefix.
    return setting.rfind("postgresql://", 0) == 0 || setting.rfind("postgres://", 0) == 0;
}

// Works by SQLSTATE class, the first two characters. "23505" has class "23" and gives
// `kErrSqliteBase + 19`. A null `sqlstate` becomes "", matches no case and gives `kErrSqliteBase +
// 1`.
int pgErrorCode(const char *sqlstate)
{
    const std::string s = sqlstate ? sqlstate : "";
    const std::string cls = s.substr(0, 2);
    if (cls == "23")
        return kErrSqliteBase + 19; // integrity constraint
    if (cls == "40" || s == "55P03")
        return kErrSqliteBase + 5; // serialization failure, deadlock, lock not available
    if (s == "57014")
        return kErrSqliteBase + 9; // statement cancelled (time-out)
    if (cls == "53")
        return kErrSqliteBase + 13; // out of resources
    if (cls == "22")
        return kErrSqliteBase + 20; // data exception
    if (cls == "42" && s == "42501")
        return kErrSqliteBase + 23; // no right
    if (cls == "08")
        return kErrSqliteBase + 10; // connection
    return kErrSqliteBase + 1;
}

PgLink::~PgLink()
{
    if (conn)
        PQfinish(conn);
}

namespace {

// A new connection, set up as the server's statements expect.
std::unique_ptr<PgLink> openLink(const std::string &url)
{
    // The link owns `conn` from here on, so any throw below still closes the connection through
    // `~PgLink`.
    auto link = std::make_unique<PgLink>();
    link->conn = PQconnectdb(url.c_str());
    if (PQstatus(link->conn) != CONNECTION_OK)
        // libpq's message names the host, never the password.
        throw PgError{kErrNoDatabase,
                      "the PostgreSQL database cannot be reached: " + pgTrimmed(PQerrorMessage(link->conn))};
    PQsetClientEncoding(link->conn, "UTF8");
    // Literals as the server reads them: a backslash is a character.
    for (const char *sql : {"SET datestyle = ISO, YMD; SET standard_conforming_strings = on", kPostgresSessionFunctions}) {
        PgResult r(PQexec(link->conn, sql));
        if (PQresultStatus(r.r) != PGRES_COMMAND_OK && PQresultStatus(r.r) != PGRES_TUPLES_OK)
            throw pgErrorOf(link->conn, r.r);
    }
    return link;
}

} // namespace

std::shared_ptr<PgPool> PgPool::forDatabase(const std::string &url, int size, int perAddress)
{
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<PgPool>> registry;
    std::lock_guard<std::mutex> guard(registryMutex);
    // Later calls for the same URL get the live pool, and their `size` and `perAddress` are
    // ignored. A new pool is made only after every holder of the old one has let it go.
    std::weak_ptr<PgPool> &slot = registry[url];
    std::shared_ptr<PgPool> pool = slot.lock();
    if (!pool) {
        pool = std::make_shared<PgPool>(url, std::max(1, size), perAddress);
        slot = pool;
    }
    return pool;
}

// What a session may have changed in a connection's settings, undone
// before another session gets it (the statement policy lets no client
// change them; this holds whatever gets through). Temporary functions
// the server made stay.
static const char *const kResetSession =
    "RESET ALL; SET datestyle = ISO, YMD; SET standard_conforming_strings = on; "
    "SELECT pg_advisory_unlock_all(); UNLISTEN *; DISCARD SEQUENCES";

std::unique_ptr<PgLink> PgPool::take(int waitMs, const std::string &address, std::uint64_t owner)
{
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Needs room under this address's cap and either an idle link or fewer than `size` taken. For
    // example, with size 4 and perAddress 2, an address that already holds 2 waits even when other
    // slots are free.
    auto available = [&] {
        auto mine = byAddress_.find(address);
        return (mine == byAddress_.end() || mine->second < perAddress_) && (!idle_.empty() || taken_ < size_);
    };
    if (!freed_.wait_until(lock, deadline, available)) {
        // Tells the two causes apart so that the error names the cap that was hit.
        auto mine = byAddress_.find(address);
        if (mine != byAddress_.end() && mine->second >= perAddress_)
            throw PgError{kErrSqliteBase + 5, "the workstations of this address hold " + std::to_string(perAddress_) +
                                                  " connections to the PostgreSQL database already; try again"};
        throw PgError{kErrSqliteBase + 5, "all " + std::to_string(size_) +
                                              " connections of this server to the PostgreSQL database are in "
                                              "use; try again"};
    }
    // The slot is counted before unlocking, so concurrent takers see it as used.
    ++taken_;
    ++byAddress_[address];
    std::unique_ptr<PgLink> link;
    while (!idle_.empty() && !link) {
        link = std::move(idle_.back());
        idle_.pop_back();
        // A broken idle link is dropped and closed, and the loop tries the next one.
        if (PQstatus(link->conn) != CONNECTION_OK)
            link.reset();
    }
    // Connecting and resetting talk to the database, so they run without holding `mu_`.
    lock.unlock();
    try {
        if (!link) {
            link = openLink(url_);
        } else if (link->owner != owner) {
            PgResult r(PQexec(link->conn, kResetSession));
            if (PQresultStatus(r.r) != PGRES_COMMAND_OK && PQresultStatus(r.r) != PGRES_TUPLES_OK) {
                link.reset(); // one that cannot be reset is not used again
                link = openLink(url_);
            }
            // `RESET ALL` clears `statement_timeout`, so the cached value no longer holds.
            link->timeout = -1;
        }
    } catch (...) {
        // Frees the slot counted above before passing the failure on.
        returned(address);
        throw;
    }
    // `give` and `discard` credit the slot back to this address.
    link->address = address;
    link->owner = owner;
    return link;
}

void PgPool::returned(const std::string &address)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        --taken_;
        auto it = byAddress_.find(address);
        if (it != byAddress_.end() && --it->second <= 0)
            byAddress_.erase(it);
    }
    // Waiters may wait for their own address: wake them all to look.
    freed_.notify_all();
}

void PgPool::give(std::unique_ptr<PgLink> link) noexcept
{
    if (!link)
        return;
    // Only a connection that is up and outside any transaction goes back to `idle_`.
    const bool reusable = link->conn && PQstatus(link->conn) == CONNECTION_OK &&
                          PQtransactionStatus(link->conn) == PQTRANS_IDLE;
    const std::string address = link->address;
    std::unique_ptr<PgLink> closing;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (reusable)
            idle_.push_back(std::move(link));
        else
            closing = std::move(link);
    }
    // `PQfinish` may do network I/O, so the close happens after `mu_` is released.
    closing.reset();
    returned(address);
}

void PgPool::discard(std::unique_ptr<PgLink> link) noexcept
{
    if (!link)
        return;
    const std::string address = link->address;
    link.reset();
    returned(address);
}

int PgPool::open() const
{
    std::lock_guard<std::mutex> lock(mu_);
    // Counts taken plus idle links.
    return taken_ + static_cast<int>(idle_.size());
}

} // namespace vvs
