#pragma once
// The listener of vvserver: admits clients, reads their framed requests and
// answers each with one reply, one thread per client, each with its own
// database session.
//
// Thread safety: start() and run() from one thread; stop() from any thread
// or a signal handler.

#include "server/config.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace vvs {

/// One line per event, with time stamp; never parameter values or passwords.
class Logger {
public:
    explicit Logger(std::FILE *out = stderr) : out_(out) {}
    void line(const std::string &text);
    /// Printable, length-capped text for a log line.
    static std::string printable(const std::string &text, std::size_t maxBytes = 600);
    void setOutput(std::FILE *out)
    {
        std::lock_guard<std::mutex> lock(mu_);
        out_ = out;
    }

private:
    std::mutex mu_;
    std::FILE *out_;
};

class Server {
public:
    Server(ServerConfig cfg, Logger &log);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /// Binds and listens. Returns an error text, empty on success.
    std::string start();
    /// The port actually listened on (useful with port 0).
    int port() const { return port_; }
    /// Serves until stop(); then lets replies in flight finish, rolls back
    /// open transactions and returns.
    void run();
    /// Asks run() to end. Async-signal-safe.
    void stop() noexcept;
    /// Asks run() to call the reload handler from its own thread.
    /// Async-signal-safe (for SIGHUP).
    void requestReload() noexcept;
    /// What a reload does (read the settings again and pass them to
    /// reload()); called by run() between connections.
    void setReloadHandler(std::function<void()> handler) { reloadHandler_ = std::move(handler); }
    /// Called by run() once it stops taking connections, before it waits
    /// for the clients still served.
    void setStoppingHandler(std::function<void()> handler) { stoppingHandler_ = std::move(handler); }
    /// Takes the statement list and the admission list of fresh settings;
    /// clients stay connected, and each request from now on is judged by
    /// the new lists.
    void reload(const ServerConfig &fresh);
    int clients() const { return clients_.load(); }
    /// Waits until the number of connections (admitted or introducing
    /// themselves) satisfies ready, at most timeout; tells whether it did.
    bool waitForConnections(const std::function<bool(int)> &ready, std::chrono::milliseconds timeout);

    /// Counts with the server's metrics, when they are served.
    template <class F> void tally(F &&f)
    {
        if (cfg_.metrics)
            f(*cfg_.metrics);
    }

private:
    void serveClient(int fd, std::string peer);
    /// Serves a connection on a thread of its own, with a small stack.
    bool startClientThread(int fd, const std::string &who, const std::string &address);

    ServerConfig cfg_;
    Logger &log_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reloadRequested_{false};
    std::function<void()> reloadHandler_, stoppingHandler_;
    /// One connection to each SQLite database for the server's life: a
    /// server with no client still shows that it serves the file (vvadmin
    /// restore will not replace it).
    std::vector<std::shared_ptr<void>> holding_;
    struct Admission {
        bool all = true;
        std::set<std::string> allowed;
    };
    Live<Admission> admission_;
    std::atomic<int> threads_{0};
    std::atomic<int> clients_{0};
    std::mutex mu_;
    std::condition_variable done_;
    /// Connections (admitted or introducing themselves) per peer address;
    /// guarded by mu_.
    std::map<std::string, int> perAddress_;
};

} // namespace vvs
