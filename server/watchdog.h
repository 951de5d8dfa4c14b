#pragma once
// Stops work that runs past its deadline: one thread of the server's that
// calls a stop action (sqlite3_interrupt, a PostgreSQL cancel, closing a
// connection's socket) when the time of an armed deadline comes. Statement
// limits checked only between rows or opcodes cannot stop one long function
// call; an interrupt from outside can.
//
// Thread safety: every member may be called from any thread. disarm()
// returns only when the stop action is not running and will not run, so the
// action may use what the caller frees right after.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vvs {

class Watchdog {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    /// The watchdog of the process (started on first use).
    static Watchdog &instance();

    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    /// Calls stop once, on the watchdog's thread, when deadline passes,
    /// unless disarmed first. Returns the handle for disarm.
    Id arm(Clock::time_point deadline, std::function<void()> stop);
    /// Cancels an armed deadline; waits while its stop action runs.
    void disarm(Id id);
    /// Runs every armed stop action now (the server is stopping).
    void fireAll();
    /// Deadlines armed and not yet fired (for tests).
    std::size_t armed() const;

private:
    void loop();
    /// Runs the earliest entry's stop action (none may be running).
    void fireFirst(std::unique_lock<std::mutex> &lock);

    struct Entry {
        Clock::time_point deadline;
        std::function<void()> stop;
    };
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::condition_variable fired_;
    std::map<Id, Entry> entries_;
    std::multimap<Clock::time_point, Id> byTime_;
    Id next_ = 1;
    Id running_ = 0; // the entry whose stop action runs now
    bool quit_ = false;
    std::thread thread_;
};

/// Arms a deadline for as long as it lives.
class ArmedDeadline {
public:
    ArmedDeadline() = default;
    ArmedDeadline(Watchdog::Clock::time_point deadline, std::function<void()> stop)
        : id_(Watchdog::instance().arm(deadline, std::move(stop)))
    {
    }
    ~ArmedDeadline() { reset(); }
    ArmedDeadline(const ArmedDeadline &) = delete;
    ArmedDeadline &operator=(const ArmedDeadline &) = delete;
    ArmedDeadline(ArmedDeadline &&o) noexcept : id_(o.id_) { o.id_ = 0; }
    ArmedDeadline &operator=(ArmedDeadline &&o) noexcept
    {
        if (this != &o) {
            reset();
            id_ = o.id_;
            o.id_ = 0;
        }
        return *this;
    }
    void reset()
    {
        if (id_)
            Watchdog::instance().disarm(id_);
        id_ = 0;
    }

private:
    Watchdog::Id id_ = 0;
};

} // namespace vvs
