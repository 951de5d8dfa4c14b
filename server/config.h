#pragma once
// Settings of vvserver: from an INI file, then overridden by the command line.

#include "server/policy.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <set>
#include <string>
#include <vector>

namespace vvs {

class Metrics;
class ShapeRecorder;

/// A setting read again while the server runs (on SIGHUP): each reader
/// takes the value in force at that moment and keeps it for what it is
/// doing, so a request is judged by one list from start to end.
template <class T> class Live {
public:
    Live() = default;
    Live(std::shared_ptr<const T> v) : v_(std::move(v)) {}
    Live(const Live &o) : v_(o.get()) {}
    Live &operator=(const Live &o)
    {
        set(o.get());
        return *this;
    }
    Live &operator=(std::shared_ptr<const T> v)
    {
        set(std::move(v));
        return *this;
    }
    std::shared_ptr<const T> get() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return v_;
    }
    void set(std::shared_ptr<const T> v)
    {
        std::lock_guard<std::mutex> lock(mu_);
        v_ = std::move(v);
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<const T> v_;
};

struct ServerConfig {
    std::string listenAddress = "127.0.0.1";
    int port = 8008;
    /// Connection name (as the client sends it) -> SQLite database file.
    std::map<std::string, std::string> databases;
    /// Admit every client, or only those whose authentication string is
    /// listed (both read again on SIGHUP).
    bool admitAll = true;
    std::set<std::string> allowedAuth;
    /// Clients served at once (a county has 300 to 500 workstations), and
    /// at once from one address.
    int maxConnections = 1000;
    int maxPerAddress = 64;
    /// Stack of each client's thread: room for the deepest statement the
    /// limits allow several times over (server/limits.h); only the pages a
    /// thread touches cost memory, so a thousand idle clients cost little.
    int threadStackKiB = 4096;
    /// Largest request frame accepted, in bytes, and the largest request
    /// once decompressed.
    /// (The clinic program's largest request, a slip's 40 lines, is under
    /// 100 KB; each client may hold one request inflated at a time.)
    std::uint32_t maxFrameBytes = 16u << 20;
    std::int64_t maxRequestBytes = 16ll << 20;
    /// The longest a statement may run, in seconds; a client's
    /// CommandTimeout asks for less (0: this maximum).
    int maxStatementSeconds = 600;
    /// The largest answer of one query: rows, and bytes of its rowset.
    std::int64_t maxReplyRows = 5000000;
    std::int64_t maxReplyBytes = 1ll << 30;
    /// The largest change document: columns, and rows.
    int maxChangeColumns = 1024;
    std::int64_t maxChangeRows = 1000000;
    /// Seconds a connected client may take to send its admission request.
    int admissionTimeoutSeconds = 10;
    /// Milliseconds a statement waits for a lock held by another client
    /// (and, on PostgreSQL, for one of the server's connections).
    int busyTimeoutMs = 10000;
    /// Connections of this server to each PostgreSQL database, shared by
    /// its clients (a client holds one only while its transaction is open).
    int pgConnections = 40;
    /// At most this many of them held by the clients of one address at once,
    /// so that one workstation cannot take them all.
    int pgConnectionsPerAddress = 10;
    /// A transaction that waits longer than this for its client's next
    /// command is rolled back (the clinic program never pauses inside one);
    /// the client's next command in it is told 10004.
    int idleTransactionSeconds = 30;
    /// ... and one open longer than this, busy or not (a posting takes about
    /// a second).
    int maxTransactionSeconds = 120;
    /// A frame must arrive, and a reply be taken, within this time plus one
    /// second for every 8 KiB of it (inside a transaction within this time
    /// alone): a peer that trickles is dropped.
    int ioTimeoutSeconds = 30;
    /// A failed login proof is answered after this many milliseconds,
    /// doubling with each further failure from the same address (at most
    /// sixteen times), until a login from it succeeds.
    int failedLoginDelayMs = 250;
    /// Every login, failed login and write is recorded in the database's
    /// audit trail (vv_audit), in the transaction of the change.
    bool auditTrail = true;
    /// Log file; empty = standard error.
    std::string logFile;
    /// Where the Prometheus figures are served ("127.0.0.1:9108"; a port
    /// alone means loopback); empty: not at all.
    std::string metricsAddress;
    /// The figures, when served (made by the program from metricsAddress).
    std::shared_ptr<Metrics> metrics;

    /// policy=shapes: only statements whose shape (statementShape) is in
    /// this list run, with values within their bounds, and only the change
    /// documents it names; null runs every statement the statement policy
    /// allows. Read again on SIGHUP.
    Live<StatementList> allowedShapes;
    std::string shapesFile;
    /// Appends the shape of every new statement to a file (to make the list
    /// from a trusted workstation); null records nothing.
    std::shared_ptr<ShapeRecorder> shapeRecorder;
};

/// Keeps the shapes of the statements seen, each written once to a file.
class ShapeRecorder {
public:
    explicit ShapeRecorder(std::string path) : path_(std::move(path)) {}
    /// Returns an error text, empty on success.
    std::string add(const std::string &shape);
    const std::string &path() const { return path_; }

private:
    std::mutex mu_;
    std::string path_;
    std::unordered_set<std::string> seen_;
};

/// Reads a list of statement shapes (one a line; blank lines and lines
/// starting with '#' skipped). Returns an error text, empty on success.
std::string loadShapes(const std::string &path, ServerConfig &cfg);

/// Reads the [server], [databases] and [admission] sections. Returns an
/// error text, empty on success.
std::string loadConfigFile(const std::string &path, ServerConfig &cfg);

/// Applies command-line options (argv without the program name). Returns an
/// error text; sets showHelp for --help.
std::string applyArguments(const std::vector<std::string> &args, ServerConfig &cfg, std::string &configPath,
                           bool &showHelp);

const char *usageText();

} // namespace vvs
