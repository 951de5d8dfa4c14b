#include "server/watchdog.h"

namespace vvs {

Watchdog &Watchdog::instance()
{
    static Watchdog dog;
    return dog;
}

Watchdog::Watchdog() : thread_([this] { loop(); }) {}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
    }
    changed_.notify_all();
    fired_.notify_all();
    thread_.join();
}

Watchdog::Id Watchdog::arm(Clock::time_point deadline, std::function<void()> stop)
{
    std::lock_guard<std::mutex> lock(mu_);
    const Id id = next_++;
    entries_.emplace(id, Entry{deadline, std::move(stop)});
    const bool earliest = byTime_.empty() || deadline < byTime_.begin()->first;
    byTime_.emplace(deadline, id);
    if (earliest)
        changed_.notify_all();
    return id;
}

void Watchdog::disarm(Id id)
{
    std::unique_lock<std::mutex> lock(mu_);
    fired_.wait(lock, [&] { return running_ != id; });
    auto it = entries_.find(id);
    if (it == entries_.end())
        return; // fired already
    auto range = byTime_.equal_range(it->second.deadline);
    for (auto t = range.first; t != range.second; ++t)
        if (t->second == id) {
            byTime_.erase(t);
            break;
        }
    entries_.erase(it);
}

std::size_t Watchdog::armed() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
}

void Watchdog::fireFirst(std::unique_lock<std::mutex> &lock)
{
    auto it = byTime_.begin();
    const Id id = it->second;
    byTime_.erase(it);
    auto e = entries_.find(id);
    std::function<void()> stop = std::move(e->second.stop);
    entries_.erase(e);
    running_ = id;
    lock.unlock();
    try {
        stop();
    } catch (...) {
        // A stop action that fails has done what it could.
    }
    lock.lock();
    running_ = 0;
    fired_.notify_all();
}

void Watchdog::fireAll()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // One stop action at a time, so that disarm() knows which one runs.
        fired_.wait(lock, [&] { return running_ == 0; });
        if (byTime_.empty())
            break;
        fireFirst(lock);
    }
}

void Watchdog::loop()
{
    std::unique_lock<std::mutex> lock(mu_);
    while (!quit_) {
        if (running_ != 0) {
            fired_.wait(lock);
            continue;
        }
        if (byTime_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const Clock::time_point first = byTime_.begin()->first;
        if (Clock::now() < first) {
            changed_.wait_until(lock, first);
            continue;
        }
        fireFirst(lock);
    }
}

} // namespace vvs
