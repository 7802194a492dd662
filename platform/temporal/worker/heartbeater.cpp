#include "platform/temporal/worker/heartbeater.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "platform/temporal/client/call.h"

namespace platform::temporal {
namespace {

constexpr std::chrono::milliseconds kMinInterval{100};
constexpr std::chrono::milliseconds kMaxCallTimeout{10000};

// Without a heartbeat timeout the server never times an attempt out for
// silence, so neither do we.
bool silenceEnds(const Heartbeater::Attempt& a) { return a.timeout > std::chrono::milliseconds::zero(); }

// When the attempt is given up unless a heartbeat gets through first.
std::chrono::steady_clock::time_point expiryOf(const Heartbeater::Attempt& a, std::chrono::steady_clock::time_point alive) {
    return silenceEnds(a) ? alive + a.timeout : std::chrono::steady_clock::time_point::max();
}

Error silent(const Heartbeater::Attempt& a) {
    return Error(fmt::format("no heartbeat got through for the heartbeat timeout of {} ms", a.timeout.count()),
                 StatusCode::kDeadlineExceeded);
}

}  // namespace

Heartbeater::Registration::~Registration() {
    if (owner_ != nullptr) owner_->remove(id_);
}

Heartbeater::Heartbeater(std::shared_ptr<Client> client, log::Logger logger, std::size_t maxInFlight)
    : client_(std::move(client)), logger_(std::move(logger)), maxInFlight_(std::max<std::size_t>(maxInFlight, 1)) {}

Heartbeater::~Heartbeater() { Stop(); }

Heartbeater::Registration Heartbeater::Add(Attempt attempt) {
    const auto interval = attempt.timeout > std::chrono::milliseconds::zero()
                              ? std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(attempt.timeout / 3),
                                           kMinInterval, kCancelCheckInterval)
                              : kCancelCheckInterval;
    auto now = SteadyClock::now();
    auto alive = now - std::max(attempt.sinceStart, std::chrono::milliseconds::zero());
    if (silenceEnds(attempt) && alive + attempt.timeout <= now) {
        // Handed out after its heartbeat timeout had passed on the server (a
        // partition, a slow poll): its retry may run elsewhere already. The
        // server's clock and ours may disagree, so it decides, before the
        // attempt starts: one heartbeat, here and now.
        const auto sentAt = SteadyClock::now();
        auto r = call(attempt.taskToken, std::min<std::chrono::milliseconds>(attempt.timeout, kMaxCallTimeout));
        if (!r) {
            giveUp(attempt, Error::wrap(fmt::format("the attempt arrived {} ms after its start, past its heartbeat "
                                                    "timeout",
                                                    attempt.sinceStart.count()),
                                        r.error()));
            return {};
        }
        now = SteadyClock::now();
        alive = sentAt;
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return {};
        if (!thread_.joinable()) {
            try {
                senders_ = std::make_unique<boost::asio::thread_pool>(maxInFlight_);
                thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
            } catch (const std::system_error& e) {
                attempt.log.warn("Unable to start the heartbeat threads.", {{"Error", e.what()}});
                if (senders_) senders_->join();
                senders_.reset();
                return {};
            }
        }
        id = nextId_++;
        // An attempt that arrives late has less than a whole timeout left:
        // its first beat comes before half of the rest has passed.
        const auto first = silenceEnds(attempt)
                               ? std::min<SteadyClock::duration>(interval, (alive + attempt.timeout - now) / 2)
                               : SteadyClock::duration(interval);
        entries_.emplace(id, Entry{.attempt = std::move(attempt), .interval = interval, .due = now + first,
                                   .alive = alive});
        ++changes_;
    }
    changed_.notify_all();
    return Registration(this, id);
}

void Heartbeater::remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
}

void Heartbeater::Stop() {
    std::jthread thread;
    std::unique_ptr<boost::asio::thread_pool> senders;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        thread = std::move(thread_);
        senders = std::move(senders_);
    }
    stopCalls_.request_stop();  // the calls in flight end now
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
    if (senders) senders->join();  // beats already handed over run out at once
}

void Heartbeater::giveUp(const Attempt& a, const Error& why) {
    a.log.warn("Activity attempt given up: the server no longer holds it; stopping it, its outcome is not reported.",
               {{"Error", why}});
    if (a.onGone) a.onGone(why);
}

void Heartbeater::loop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        const auto now = SteadyClock::now();
        std::vector<Attempt> expired;
        auto next = SteadyClock::time_point::max();
        for (auto& [id, e] : entries_) {
            // A call in flight ends by the expiry; its sender judges then.
            if (e.gone || e.inFlight) continue;
            const auto expiry = expiryOf(e.attempt, e.alive);
            if (expiry <= now) {
                e.gone = true;
                expired.push_back(e.attempt);
                continue;
            }
            next = std::min(next, expiry);
            if (e.due <= now) {
                // The pool runs at most maxInFlight_ beats at once; the rest queue there.
                e.inFlight = true;
                boost::asio::post(*senders_, [this, due = Due{id, e.attempt.taskToken, e.interval, e.attempt.timeout,
                                                              expiry}] { beat(due); });
            } else {
                next = std::min(next, e.due);
            }
        }
        if (!expired.empty()) {
            lock.unlock();
            for (const Attempt& a : expired) giveUp(a, silent(a));
            lock.lock();
            continue;
        }
        const auto seen = changes_;
        changed_.wait_until(lock, stop, next, [&] { return changes_ != seen; });
    }
}

Result<wsv1::RecordActivityTaskHeartbeatResponse> Heartbeater::call(const std::string& token,
                                                                        SteadyClock::duration wait) {
    wsv1::RecordActivityTaskHeartbeatRequest req;
    req.set_task_token(token);
    req.set_identity(client_->Identity());
    req.set_namespace_(client_->Namespace());
    return client_->Call(&Stub::RecordActivityTaskHeartbeat, req,
                         {.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait),
                          .retry = false,
                          .stop = stopCalls_.get_token()});
}

void Heartbeater::beat(const Due& due) {
    const auto sentAt = SteadyClock::now();
    // A slow server may take longer than the interval to answer (the next
    // beat of this attempt waits), but the call ends when the attempt would
    // expire, so that its end is judged in time.
    const auto wait = std::min({due.timeout > std::chrono::milliseconds::zero() ? SteadyClock::duration(due.timeout)
                                                                                : SteadyClock::duration(due.interval),
                                SteadyClock::duration(kMaxCallTimeout),
                                std::max(due.expiry - sentAt, SteadyClock::duration{})});
    auto r = call(due.token, wait);
    std::optional<Attempt> gone;
    std::optional<Error> why;
    std::function<void()> cancel;
    {
        std::lock_guard lock(mu_);
        if (auto it = entries_.find(due.id); it != entries_.end() && !it->second.gone) {
            Entry& e = it->second;
            e.inFlight = false;
            e.due = std::max(e.due, sentAt + e.interval);
            // The server recorded this heartbeat after we sent it.
            if (r) e.alive = std::max(e.alive, sentAt);
            if (r && r->cancel_requested() && !e.cancelTold) {
                e.cancelTold = true;
                cancel = e.attempt.onCancel;
            }
            if (!r && r.error().NotFound()) {
                why = r.error();
            } else if (!r && expiryOf(e.attempt, e.alive) <= SteadyClock::now()) {
                why = silent(e.attempt);
            }
            if (why) {
                e.gone = true;
                gone = e.attempt;
            }
        }
        ++changes_;
    }
    changed_.notify_all();
    if (cancel) cancel();
    if (gone && !stopCalls_.stop_requested()) giveUp(*gone, *why);
}

}  // namespace platform::temporal
