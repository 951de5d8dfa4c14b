#pragma once
// The databases behind the server as one small interface: one client's
// work on one database (SQLite or PostgreSQL). The session above it keeps
// the protocol's state (transaction levels, the idle rule) and applies
// the statement policy and the limits, written once for both; a backend
// only runs what it is given.

#include "server/dberror.h"
#include "vererived/compstream.h"

#include <string>

namespace vvs {

struct Reply;
struct ChangeSet;

class Backend {
public:
    virtual ~Backend() = default;

    /// Before each request of the client (a PostgreSQL backend takes a
    /// connection again if the database went away and no transaction is open).
    virtual void startRequest(bool inTransaction) = 0;
    /// After each request: nothing armed for it stays armed, and a pooled
    /// connection goes back unless a transaction holds it.
    virtual void endRequest() noexcept = 0;

    /// Transaction levels: 1 is the transaction, deeper levels savepoints.
    virtual void begin(int newLevel) = 0;
    virtual void commit(int level) = 0;
    virtual void rollback(int level) = 0;
    /// Rolls back whatever is open (the client went away or waited too
    /// long, the server stops, the database ended the transaction).
    virtual void rollbackAll() noexcept = 0;
    /// True when the database has no transaction open.
    virtual bool idle() const = 0;

    /// Runs a command's statements with its parameters; for an open, the
    /// rows of its last statement that returns rows become the reply's
    /// rowset. Returns the rows changed. Throws DbError (the code of
    /// SQLite's SQLITE_INTERRUPT, 30009, when stopped at its time).
    virtual long long run(const vv::CommandDescription &d, bool open, bool inTransaction, Reply &reply) = 0;
    /// True when the column is part of the table's primary key.
    virtual bool isKey(const std::string &table, const std::string &column) = 0;
    /// Creates the audit trail's table (common/audittable.h) if the
    /// database has none yet; outside any transaction.
    virtual void ensureAuditTable() = 0;
    /// Applies a change document all or nothing; inserted rows come back
    /// as stored.
    virtual void applyChanges(const ChangeSet &cs, bool inTransaction, Reply &reply) = 0;
};

} // namespace vvs
