/*
 * Keeps a map of registered attempts with their due times, and sends the heartbeats from one
 * thread that sleeps until the earliest of them. `Add` inserts an entry and wakes the thread;
 * dropping the registration erases it. `mu_` is released for network calls and callbacks, so
 * `beat` and `tellEnd` look the entry up again by id and do nothing more when it is gone.
 */
#include "platform/temporal/heartbeater.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace platform::temporal {

// The owner is null for an inert or moved-from registration. Otherwise it is a plain pointer, so
// the `Heartbeater` must outlive its registrations.
Heartbeater::Registration::~Registration() {
    if (owner_ != nullptr) owner_->remove(id_);
}

Heartbeater::Heartbeater(std::shared_ptr<Client> client, log::Logger logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

Heartbeater::~Heartbeater() { Stop(); }

Heartbeater::Registration Heartbeater::Add(std::string taskToken, std::chrono::milliseconds interval,
                                           log::Logger attemptLog, OnEnd onEnd) {
    // A floor against a busy loop: an interval of 0 would make the entry due again at once. For
    // example, 50 ms becomes 100 ms.
    interval = std::max(interval, std::chrono::milliseconds(100));
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return {};
        // Checked under the lock, so two first registrations cannot both start a thread. If the
        // start fails, the attempt runs without heartbeats and the next `Add` tries again.
        if (!thread_.joinable()) {
            try {
                thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
            } catch (const std::system_error& e) {
                attemptLog.warn("Unable to start the heartbeat thread.", {{"Error", e.what()}});
                return {};
            }
        }
        // Ids are not reused, so an id the loop copied before a removal cannot hit a newer entry.
        id = nextId_++;
        entries_.emplace(id, Entry{std::move(taskToken), interval, SteadyClock::now() + interval, std::move(attemptLog),
                                   std::move(onEnd)});
    }
    changed_.notify_all();
    return Registration(this, id);
}

// Does not wait for a heartbeat already being sent, so `onEnd` may still be running when this
// returns.
void Heartbeater::remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
}

void Heartbeater::Stop() {
    std::jthread thread;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        // The thread is moved out and joined without the lock, because `loop` needs `mu_` to
        // finish. `Stop` must not be called from an `onEnd` callback, which runs on the thread
        // being joined.
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

void Heartbeater::loop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        auto next = SteadyClock::time_point::max();
        for (const auto& [id, e] : entries_) next = std::min(next, e.due);
        const auto wake = [&] {
            for (const auto& [id, e] : entries_) {
                if (e.due < next) return true;  // a newer entry is due sooner
            }
            return false;
        };
        if (next == SteadyClock::time_point::max()) {
            changed_.wait(lock, stop, [&] { return !entries_.empty(); });
            continue;
        }
        // True means an entry due before `next` was added, so the earliest time is worked out
        // again. False before `next` means a stop was requested, which the loop condition then
        // sees.
        if (changed_.wait_until(lock, stop, next, wake) || SteadyClock::now() < next) continue;

        // Send every heartbeat that is due, without the lock.
        const auto now = SteadyClock::now();
        std::vector<std::pair<std::uint64_t, std::pair<std::string, std::chrono::milliseconds>>> due;
        for (auto& [id, e] : entries_) {
            if (e.due > now) continue;
            due.push_back({id, {e.token, e.interval}});
            // Counted from now, not from the missed due time, so delays do not pile up: with a 10
            // s interval, a beat due at 100 s but handled at 103 s is next due at 113 s.
            e.due = now + e.interval;
        }
        lock.unlock();
        // The beats go out one after another from copies, since entries may be erased meanwhile.
        for (const auto& [id, what] : due) beat(what.first, what.second, stop, id);
        lock.lock();
    }
}

void Heartbeater::beat(const std::string& token, std::chrono::milliseconds interval, const std::stop_token& stop,
                       std::uint64_t id) {
    wsv1::RecordActivityTaskHeartbeatRequest req;
    req.set_task_token(token);
    req.set_identity(client_->Identity());
    req.set_namespace_(client_->Namespace());
    // A call gets at most its own interval, capped at 10 s: 5 s stays 5 s, 30 s becomes 10 s.
    const auto timeout = std::min<std::chrono::milliseconds>(interval, std::chrono::seconds(10));
    auto r = client_->Call(&Stub::RecordActivityTaskHeartbeat, req,
                           {.deadline = Clock::now() + timeout, .retry = false, .stop = stop});
    if (r && r->cancel_requested()) return tellEnd(id, End::CancelRequested);
    // Other failures are dropped; the entry stays and is tried again when next due.
    if (r || !r.error().NotFound()) return;
    // The server no longer holds the attempt (it timed out there, or its run
    // closed): say so once.
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.goneLogged) return;
        it->second.goneLogged = true;
        it->second.log.warn("Activity heartbeat refused: the server no longer holds this attempt.",
                            {{"Error", r.error().ToError()}});
    }
    tellEnd(id, End::Gone);
}

// The first end told wins: after a cancellation, a later `Gone` is not passed on. The callback is
// copied and called without the lock, so it may itself drop the registration.
void Heartbeater::tellEnd(std::uint64_t id, End end) {
    OnEnd onEnd;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.endTold || !it->second.onEnd) return;
        it->second.endTold = true;
        onEnd = it->second.onEnd;
    }
    onEnd(end);
}

}  // namespace platform::temporal
