#pragma once
// The server's figures for its operators, served in Prometheus's text
// format over HTTP (vvserver --metrics ADDRESS): clients connected and
// refused, requests by command, failures by code, statement time, waits for
// the write lock, transactions rolled back, bytes in and out, and the use of
// the PostgreSQL connections. Off unless asked for; every call is cheap and
// safe from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vvs {

class Metrics {
public:
    /// Listens on address ("127.0.0.1:9108"); throws std::runtime_error
    /// with the reason when it cannot.
    static std::shared_ptr<Metrics> serve(const std::string &address);
    /// Figures that are counted but served by nobody (for tests of the
    /// counting itself).
    static std::shared_ptr<Metrics> unserved();
    ~Metrics();
    Metrics(const Metrics &) = delete;
    Metrics &operator=(const Metrics &) = delete;

    /// The port it listens on (useful with port 0); 0 when unserved.
    int port() const;

    void connected();
    void disconnected();
    /// A connection turned away: "not admitted", "connection limit",
    /// "per address", "too many connections", "no admission request", ...
    void refused(std::string_view reason);
    void request(int commandCode);
    void failure(int errorCode);
    void statement(std::chrono::duration<double> took);
    void writeLockWait(std::chrono::duration<double> waited);
    void rolledBack();
    void received(std::size_t bytes);
    void sent(std::size_t bytes);
    /// PostgreSQL connections held by a client's transaction (+1 taken,
    /// -1 given back).
    void poolTaken(int change);

    /// The text a scrape gets (for tests and for logging).
    std::string text() const;

private:
    struct Impl;
    explicit Metrics(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// The name of a command for the requests' label ("open", "execute", ...).
std::string_view commandLabel(int commandCode);

} // namespace vvs
