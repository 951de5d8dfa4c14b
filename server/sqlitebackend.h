#pragma once
// One client's work on an SQLite database: its own connection (WAL, the
// server's limits and statement policy set on it), its transaction levels
// (nested levels are savepoints), the database's write lock that writers
// queue for, and its statements, prepared once and kept.

#include "server/backend.h"
#include "server/config.h"
#include "server/watchdog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vvs {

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

class SqliteBackend : public Backend {
public:
    /// Opens the database file of a connection name; throws DbError.
    SqliteBackend(const ServerConfig &cfg, const std::string &connectionName, const std::string &path);
    ~SqliteBackend() override;
    SqliteBackend(const SqliteBackend &) = delete;
    SqliteBackend &operator=(const SqliteBackend &) = delete;

    void startRequest(bool inTransaction) override;
    void endRequest() noexcept override;
    void begin(int newLevel) override;
    void commit(int level) override;
    void rollback(int level) override;
    void rollbackAll() noexcept override;
    bool idle() const override;
    long long run(const vv::CommandDescription &d, bool open, bool inTransaction, Reply &reply) override;
    bool isKey(const std::string &table, const std::string &column) override;
    void applyChanges(const ChangeSet &cs, bool inTransaction, Reply &reply) override;
    void ensureAuditTable() override;

private:
    void execOrThrow(const char *sql);
    void openRowset(const vv::CommandDescription &d, Reply &reply);
    long long execute(const vv::CommandDescription &d);
    bool keyInfo(const std::string &table, const std::string &column, bool &notNull, bool &primaryKey);

    /// Takes the database's write lock (held for the whole of a transaction);
    /// fails when it stays taken longer than the busy time-out.
    void lockWrites(std::unique_lock<WriteGate> &lock);

    /// The prepared statements of a command text (translated once, kept for
    /// the next time the client sends the same text).
    const std::vector<sqlite3_stmt *> &statementsFor(const std::string &commandText);
    void clearStatementCache();

    const ServerConfig &cfg_;
    sqlite3 *db_ = nullptr;
    std::string dbPath_;
    // Writers of one database file queue here instead of polling SQLite's lock.
    std::shared_ptr<WriteGate> writeMutex_;
    std::unique_lock<WriteGate> txLock_;
    std::map<std::string, std::vector<sqlite3_stmt *>> statements_;
    std::size_t statementBytes_ = 0;

    /// Statements stop when they run past this time: SQLite's progress
    /// handler asks between steps, and the watchdog interrupts one long
    /// function call.
    void startClock(int commandTimeoutSeconds);
    static int onProgress(void *backend);
    std::chrono::steady_clock::time_point deadline_;
    ArmedDeadline deadlineGuard_;
};

} // namespace vvs
