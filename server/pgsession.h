#pragma once
// One client's work on a PostgreSQL database: a connection from the server's
// pool while it works, its transaction levels (nested levels are
// savepoints), and statements run with their parameters bound through
// libpq, never pasted into the text. Rowsets take their schema from
// PostgreSQL's column types and the catalogue.
//
// A failed statement inside a transaction leaves the transaction as it was
// before the statement, as on SQL Server and SQLite, although PostgreSQL
// fails the whole transaction: the session keeps what the transaction did
// and, should the client go on after a failure, does it again in one round
// trip, keeping the transaction only when every command answers exactly as
// it did the first time (otherwise the client is told that its transaction
// is gone). Commands that succeed cost no savepoints.

#include "common/audittable.h"
#include "server/backend.h"
#include "server/config.h"
#include "server/pgpool.h"
#include "vererived/compstream.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct pg_conn;

namespace vvs {

struct Reply;
struct ChangeSet;

class PgSession : public Backend {
public:
    /// peer: the client's address, for the connections per address.
    PgSession(const ServerConfig &cfg, std::string url, std::string peer = {});
    ~PgSession() override;
    PgSession(const PgSession &) = delete;
    PgSession &operator=(const PgSession &) = delete;

    /// Takes a connection from the pool, making one if needed (so that a
    /// database that cannot be reached is reported at once); throws PgError.
    void connect();
    /// Gives the connection back unless a transaction holds it.
    void releaseIfIdle() noexcept;

    void startRequest(bool inTransaction) override;
    void endRequest() noexcept override { releaseIfIdle(); }
    void begin(int newLevel) override;
    void commit(int level) override;
    void rollback(int level) override;
    /// Rolls back whatever transaction is open (client gone).
    void rollbackAll() noexcept override;
    /// True when the server's connection has no transaction open.
    bool idle() const override;

    /// Runs the statement of a command description; for an open, the rows
    /// of its last statement that returns rows become the reply's rowset.
    /// Returns the rows affected.
    long long run(const vv::CommandDescription &d, bool open, bool inTransaction, Reply &reply) override;

    /// True when the column is part of the table's primary key.
    bool isKey(const std::string &table, const std::string &column) override;
    /// Applies a change document in one go (deletes, updates, inserts);
    /// inserted rows come back as stored.
    void applyChanges(const ChangeSet &cs, bool inTransaction, Reply &reply) override;
    void ensureAuditTable() override;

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
    std::string peer_;
    const std::uint64_t id_; // tells the pool which session used a connection last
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
    std::size_t preparedBytes_ = 0;
};

} // namespace vvs
