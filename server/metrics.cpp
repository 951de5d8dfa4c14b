/*
 * Collects the server's figures in a prometheus-cpp registry that `Impl` owns, and keeps a
 * reference to each metric so that updates never look one up by name. `serve` adds an HTTP exposer
 * on that registry, while `unserved` leaves it without one; both build the object through the
 * private constructor. Series with a label are created on first use and cached under a mutex.
 * `text()` serialises whatever the registry holds at that moment.
 */
#include "server/metrics.h"

#include "vererived/protocol.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace vvs {

// Only the commands listed get a label of their own. Every other code falls into "other", so no
// code can add a new label value.
std::string_view commandLabel(int code)
{
    switch (code) {
    case vv::cmdExecute: return "execute";
    case vv::cmdBeginTrans: return "begin";
    case vv::cmdCommitTrans: return "commit";
    case vv::cmdRollbackTrans: return "rollback";
    case vv::cmdOpen: return "open";
    case vv::cmdApplyUpdates: return "apply_updates";
    case vv::cmdDone: return "done";
    default: return "other";
    }
}

// `registry` is declared first, so it is built before the metric references are initialised from
// it. `exposer` comes after it, so the exposer is destroyed before the registry it serves.
struct Metrics::Impl {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    std::unique_ptr<prometheus::Exposer> exposer;

    prometheus::Gauge &clients;
    prometheus::Family<prometheus::Counter> &refusals;
    prometheus::Family<prometheus::Counter> &requests;
    prometheus::Family<prometheus::Counter> &failures;
    prometheus::Histogram &statements;
    prometheus::Counter &lockWaits;
    prometheus::Counter &lockWaitSeconds;
    prometheus::Counter &rollbacks;
    prometheus::Counter &bytesIn;
    prometheus::Counter &bytesOut;
    prometheus::Gauge &poolInUse;

    // Labelled series are made once each; the families guard themselves,
    // the map of those already made is guarded here.
    std::mutex mu;
    // `std::less<>` lets `find` take the `string_view` directly, so a lookup never builds a
    // `std::string`.
    std::map<std::string, prometheus::Counter *, std::less<>> byReason, byCode;
    std::map<int, prometheus::Counter *> byCommand;

    Impl()
        : clients(gauge("vvserver_clients_connected", "Clients admitted and connected now")),
          refusals(counters("vvserver_clients_refused_total", "Connections turned away, by reason")),
          requests(counters("vvserver_requests_total", "Requests served, by command")),
          failures(counters("vvserver_failures_total", "Requests answered with an error, by error code")),
          statements(prometheus::BuildHistogram()
                         .Name("vvserver_statement_seconds")
                         .Help("Time to run a statement and build its answer")
                         .Register(*registry)
                         .Add({}, prometheus::Histogram::BucketBoundaries{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                          0.5, 1, 2.5, 5, 10, 30, 120, 600})),
          lockWaits(counter("vvserver_write_lock_waits_total",
                            "Transactions that had to wait for another client's write lock")),
          lockWaitSeconds(counter("vvserver_write_lock_wait_seconds_total", "Time spent waiting for the write lock")),
          rollbacks(counter("vvserver_transactions_rolled_back_total",
                            "Transactions rolled back: asked for, failed, timed out or left by a client")),
          bytesIn(counter("vvserver_received_bytes_total", "Bytes of request frames received")),
          bytesOut(counter("vvserver_sent_bytes_total", "Bytes of reply frames sent")),
          poolInUse(gauge("vvserver_pg_connections_in_use",
                          "Connections to PostgreSQL held by a client's transaction now"))
    {
    }

    prometheus::Family<prometheus::Counter> &counters(const char *name, const char *help)
    {
        return prometheus::BuildCounter().Name(name).Help(help).Register(*registry);
    }
    // A family with a single series that has no labels.
    prometheus::Counter &counter(const char *name, const char *help) { return counters(name, help).Add({}); }
    prometheus::Gauge &gauge(const char *name, const char *help)
    {
        return prometheus::BuildGauge().Name(name).Help(help).Register(*registry).Add({});
    }

    // Takes the lock while looking up or creating the series. The first `refused("per address")`
    // adds `{reason="per address"}` and caches it, and a second call increments that same series
    // to 2. The increment itself runs in the caller after the lock is released.
    prometheus::Counter &labelled(prometheus::Family<prometheus::Counter> &family,
                                  std::map<std::string, prometheus::Counter *, std::less<>> &made, const char *label,
                                  std::string_view value)
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = made.find(value);
        if (it == made.end())
            it = made.emplace(std::string(value), &family.Add({{label, std::string(value)}})).first;
        return *it->second;
    }
};

// The constructor is private, so the factories wrap `new` in a `shared_ptr`, because `make_shared`
// cannot reach it.
Metrics::Metrics(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Metrics::~Metrics() = default;

std::shared_ptr<Metrics> Metrics::serve(const std::string &address)
{
    auto impl = std::make_unique<Impl>();
    try {
        // The second argument is the exposer's number of worker threads. A bind failure is thrown
        // again with the address prefixed.
        impl->exposer = std::make_unique<prometheus::Exposer>(address, 2);
    } catch (const std::exception &e) {
        throw std::runtime_error("cannot serve the metrics on " + address + ": " + e.what());
    }
    // Registration happens only once listening has succeeded, so a failed `serve` leaves nothing
    // half set up.
    impl->exposer->RegisterCollectable(impl->registry);
    return std::shared_ptr<Metrics>(new Metrics(std::move(impl)));
}

std::shared_ptr<Metrics> Metrics::unserved()
{
    // Counts exactly as `serve` does, but nothing listens; the figures can be read only through
    // `text()`.
    return std::shared_ptr<Metrics>(new Metrics(std::make_unique<Impl>()));
}

int Metrics::port() const
{
    if (!impl_->exposer)
        return 0;
    // With an address ending in ":0", this reports the port the system chose. It returns 0 when no
    // port is reported.
    const auto ports = impl_->exposer->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

void Metrics::connected() { impl_->clients.Increment(); }
void Metrics::disconnected() { impl_->clients.Decrement(); }
void Metrics::refused(std::string_view reason) { impl_->labelled(impl_->refusals, impl_->byReason, "reason", reason).Increment(); }

// Uses its own map keyed by int, so `commandLabel` runs only the first time a code is seen; it
// shares the mutex with `labelled`.
void Metrics::request(int commandCode)
{
    prometheus::Counter *c = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        auto it = impl_->byCommand.find(commandCode);
        if (it == impl_->byCommand.end())
            it = impl_->byCommand
                     .emplace(commandCode, &impl_->requests.Add({{"command", std::string(commandLabel(commandCode))}}))
                     .first;
        c = it->second;
    }
    c->Increment();
}

void Metrics::failure(int errorCode)
{
    // The error code becomes the label in decimal text, so each distinct code gets a series of its
    // own.
    impl_->labelled(impl_->failures, impl_->byCode, "code", std::to_string(errorCode)).Increment();
}

void Metrics::statement(std::chrono::duration<double> took) { impl_->statements.Observe(took.count()); }

// Keeps the count and the seconds apart, so the rate of seconds divided by the rate of waits gives
// the mean wait.
void Metrics::writeLockWait(std::chrono::duration<double> waited)
{
    impl_->lockWaits.Increment();
    impl_->lockWaitSeconds.Increment(waited.count());
}

void Metrics::rolledBack() { impl_->rollbacks.Increment(); }
void Metrics::received(std::size_t bytes) { impl_->bytesIn.Increment(static_cast<double>(bytes)); }
void Metrics::sent(std::size_t bytes) { impl_->bytesOut.Increment(static_cast<double>(bytes)); }
// Called with +1 or -1, so the gauge follows the connections held at the moment.
void Metrics::poolTaken(int change) { impl_->poolInUse.Increment(change); }

std::string Metrics::text() const
{
    // Gives the same text a scrape of `/metrics` would get at that moment.
    return prometheus::TextSerializer().Serialize(impl_->registry->Collect());
}

} // namespace vvs
