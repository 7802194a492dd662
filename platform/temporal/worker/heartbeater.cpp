#include "platform/temporal/worker/heartbeater.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/temporal/client/call.h"

namespace platform::temporal {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kMinInterval{100};
constexpr std::chrono::milliseconds kMaxCallTimeout{10000};
// The heartbeat thread never sleeps longer than this, whatever is due: a
// bound on what a mistake in the wake-up bookkeeping could cost.
constexpr std::chrono::seconds kMaxSleep{60};

// Without a heartbeat timeout the server never times an attempt out for
// silence, so neither do we.
bool silenceEnds(const Heartbeater::Attempt& a) { return a.timeout > std::chrono::milliseconds::zero(); }

// When the attempt is given up unless a heartbeat gets through first.
SteadyClock::time_point expiryOf(const Heartbeater::Attempt& a, SteadyClock::time_point alive) {
    return silenceEnds(a) ? alive + a.timeout : SteadyClock::time_point::max();
}

// How early a beat may go out, so that beats due close together share a
// wake-up of the heartbeat thread.
SteadyClock::duration earlyBy(std::chrono::milliseconds interval) { return interval / 10; }

// The attempt's deadline on the heartbeat thread's clock.
SteadyClock::time_point steadyDeadline(Deadline deadline) {
    if (deadline == Deadline::max()) return SteadyClock::time_point::max();
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return SteadyClock::now();
    if (left >= std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 365 * 100))) {
        return SteadyClock::time_point::max();  // no overflow for deadlines a century away
    }
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(left);
}

Error silent(const Heartbeater::Attempt& a) {
    return Error(fmt::format("no heartbeat got through for the heartbeat timeout of {} ms", a.timeout.count()),
                 StatusCode::kDeadlineExceeded);
}

// The failure of a beat, as the attempt's entry judges it: NotFound, or
// silence for the whole timeout, ends the attempt; any other failure waits
// for the next beat.
Result<void> judge(const Result<wsv1::RecordActivityTaskHeartbeatResponse>& r, const Heartbeater::Attempt& a,
                   SteadyClock::time_point alive) {
    if (r) return {};
    if (r.error().NotFound()) return fail(r.error());
    if (expiryOf(a, alive) <= SteadyClock::now()) return fail(silent(a));
    return {};
}

}  // namespace

// One heartbeat call, from its start until the client's completion thread
// has judged it.
struct Heartbeater::Beat final : Completion {
    Heartbeater* owner = nullptr;
    std::uint64_t id = 0;
    wsv1::RecordActivityTaskHeartbeatRequest request;
    SteadyClock::time_point sentAt;
    Deadline deadline;
    AsyncCall<wsv1::RecordActivityTaskHeartbeatResponse> call;
    std::list<std::unique_ptr<Beat>>::iterator self;  // in inFlight_

    void Done() override { owner->ended(*this); }
};

// The heartbeat thread; `kick` wakes it when a registration, a completion or
// Stop needs it sooner than it planned.
struct Heartbeater::BeatThread {
    std::condition_variable kick;
    std::condition_variable drained;  // the last call in flight has ended (Stop waits for it)
    std::thread thread;
};

Heartbeater::Registration::~Registration() {
    if (owner_ != nullptr) owner_->remove(id_);
}

Heartbeater::Heartbeater(std::shared_ptr<Client> client, log::Logger logger, Options options)
    : client_(std::move(client)), logger_(std::move(logger)), options_([&] {
          options.maxInFlight = std::max<std::size_t>(options.maxInFlight, 1);
          options.cancelCheckInterval = std::max(options.cancelCheckInterval, kMinInterval);
          return options;
      }()) {}

std::chrono::milliseconds Heartbeater::intervalFor(const Attempt& a, std::size_t running) const {
    // Every attempt checked once per interval makes running / interval checks
    // a second: past the budget, the interval grows with the attempts.
    auto check = options_.cancelCheckInterval;
    if (options_.cancelChecksPerSecond > 0) {
        const double seconds = static_cast<double>(running) / options_.cancelChecksPerSecond;
        check = std::max(check, std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 3600.0) * 1000)));
    }
    if (!silenceEnds(a)) return check;
    return std::max(kMinInterval, std::min(std::chrono::duration_cast<std::chrono::milliseconds>(a.timeout / 3), check));
}

Heartbeater::~Heartbeater() { Stop(); }

Heartbeater::Registration Heartbeater::Add(Attempt attempt) {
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
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    if (!beatThread_) {
        auto t = std::make_unique<BeatThread>();
        try {
            // The thread waits for mu_, held here, before it reads beatThread_.
            t->thread = std::thread([this, tp = t.get()] { loop(*tp); });
        } catch (const std::system_error& e) {
            attempt.log.warn("Unable to start the heartbeat thread.", {{"Error", e.what()}});
            return {};
        }
        beatThread_ = std::move(t);
    }
    const std::uint64_t id = nextId_++;
    const auto interval = intervalFor(attempt, entries_.size() + 1);
    // An attempt that arrives late has less than a whole timeout left: its
    // first beat comes before half of the rest has passed.
    const auto first = silenceEnds(attempt)
                           ? std::min<SteadyClock::duration>(interval, (alive + attempt.timeout - now) / 2)
                           : SteadyClock::duration(interval);
    const auto due = now + first;
    const auto deadline = attempt.onDeadline ? steadyDeadline(attempt.deadline) : SteadyClock::time_point::max();
    entries_.emplace(id, Entry{.attempt = std::move(attempt),
                               .interval = interval,
                               .due = due,
                               .alive = alive,
                               .deadline = deadline});
    // Most attempts are due later than the thread wakes anyway: no kick then.
    if (std::min(due - earlyBy(interval), deadline) < wake_) kickLocked();
    return Registration(this, id);
}

void Heartbeater::kickLocked() {
    if (kicked_ || !beatThread_) return;
    kicked_ = true;
    beatThread_->kick.notify_one();
}

void Heartbeater::CancelLocally(std::string_view workflowId, std::string_view runId, std::string_view activityId) {
    std::vector<std::function<void()>> tell;
    {
        std::lock_guard lock(mu_);
        // A walk over every attempt: cancellations are rare next to beats,
        // which an index would cost on every Add and drop.
        for (auto& [id, e] : entries_) {
            const Attempt& a = e.attempt;
            if (e.gone || e.cancelTold || a.activityId != activityId || a.runId != runId ||
                a.workflowId != workflowId) {
                continue;
            }
            e.cancelTold = true;
            if (a.onCancel) tell.push_back(a.onCancel);
        }
    }
    for (const auto& onCancel : tell) onCancel();
}

void Heartbeater::remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);  // a beat in flight for it finds no entry when it ends
}

void Heartbeater::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        kickLocked();  // the thread sees stopped_ and winds down
        if (beatThread_) thread = std::move(beatThread_->thread);
    }
    stopCalls_.request_stop();  // Add's own call ends now
    if (thread.joinable()) thread.join();
}

void Heartbeater::giveUp(const Attempt& a, const Error& why) {
    a.log.warn("Activity attempt given up: the server no longer holds it; stopping it, its outcome is not reported.",
               {{"Error", why}});
    if (a.onGone) a.onGone(why);
}

std::vector<std::unique_ptr<Heartbeater::Beat>> Heartbeater::takeDueLocked(
    SteadyClock::time_point now, std::size_t room, std::vector<Attempt>& expired,
    std::vector<std::function<void()>>& pastDeadline) {
    std::vector<std::unique_ptr<Beat>> due;
    auto dueWake = SteadyClock::time_point::max();     // the next beat to go out
    auto expiryWake = SteadyClock::time_point::max();  // the next attempt to give up unless a beat gets through
    auto deadlineWake = SteadyClock::time_point::max();  // the next deadline to pass
    auto gap = SteadyClock::duration::max();           // the least of the pending beats' earliness
    backlog_ = false;
    for (auto& [id, e] : entries_) {
        // A deadline holds whatever the beats are doing.
        if (e.deadline <= now) {
            e.deadline = SteadyClock::time_point::max();
            pastDeadline.push_back(e.attempt.onDeadline);
        }
        deadlineWake = std::min(deadlineWake, e.deadline);
        // A call in flight ends by the expiry; its end is judged then.
        if (e.gone || e.inFlight) continue;
        const auto expiry = expiryOf(e.attempt, e.alive);
        if (expiry <= now) {
            e.gone = true;
            expired.push_back(e.attempt);
            continue;
        }
        expiryWake = std::min(expiryWake, expiry);
        if (e.due - earlyBy(e.interval) > now) {
            dueWake = std::min(dueWake, e.due - earlyBy(e.interval));
            gap = std::min(gap, earlyBy(e.interval));
            continue;
        }
        if (due.size() >= room) {
            backlog_ = true;  // taken when calls in flight end
            continue;
        }
        e.inFlight = true;
        auto b = std::make_unique<Beat>();
        b->id = id;
        b->request.set_task_token(e.attempt.taskToken);
        // A slow server may take longer than the interval to answer (the next
        // beat of this attempt waits), but the call ends when the attempt
        // would expire, so that its end is judged in time.
        const auto wait = std::min({silenceEnds(e.attempt) ? SteadyClock::duration(e.attempt.timeout)
                                                           : SteadyClock::duration(e.interval),
                                    SteadyClock::duration(kMaxCallTimeout),
                                    std::max(expiry - now, SteadyClock::duration{})});
        b->sentAt = now;
        b->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
        due.push_back(std::move(b));
    }
    // Beats spread over an interval would wake the thread for each of them;
    // waking no sooner than the least earliness from now still sends each
    // beat by its due time, and those of one wake together. The next wake
    // comes from the pending beats only: one just taken is accounted for
    // when it ends (finish).
    if (dueWake != SteadyClock::time_point::max()) dueWake = std::max(dueWake, now + gap);
    wake_ = std::min({dueWake, expiryWake, deadlineWake});
    return due;
}

// Judges a beat that has ended: records it on its attempt's entry, and tells
// the attempt of a cancellation or of its end, outside the lock.
void Heartbeater::finish(Beat& b) {
    Result<wsv1::RecordActivityTaskHeartbeatResponse> r =
        b.call.status.ok() ? Result<wsv1::RecordActivityTaskHeartbeatResponse>(std::move(b.call.response))
                           : std::unexpected(RpcFailure(b.call.status.error_code(), b.call.status.error_message(),
                                                       b.call.status.error_details()));
    std::function<void()> cancel;
    std::function<void()> end;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;  // Stop ends attempts itself; no verdict now
        auto it = entries_.find(b.id);
        if (it == entries_.end() || it->second.gone) return;
        Entry& e = it->second;
        e.inFlight = false;
        e.interval = intervalFor(e.attempt, entries_.size());
        e.due = std::max(e.due, b.sentAt + e.interval);
        // The server recorded this heartbeat after we sent it.
        if (r) e.alive = std::max(e.alive, b.sentAt);
        if (r && r->cancel_requested() && !e.cancelTold) {
            e.cancelTold = true;
            cancel = e.attempt.onCancel;
        }
        if (auto verdict = judge(r, e.attempt, e.alive); !verdict) {
            e.gone = true;
            end = [a = e.attempt, why = verdict.error()] { giveUp(a, why); };
        } else {
            wake_ = std::min({wake_, e.due - earlyBy(e.interval), expiryOf(e.attempt, e.alive), e.deadline});
        }
    }
    if (cancel) cancel();
    if (end) end();
}

// On the client's completion thread: the beat is judged and forgotten; the
// heartbeat thread is woken only when this lets a beat go sooner than it
// planned to wake (a backlog, an earlier due time), or when Stop waits for
// the last call.
void Heartbeater::ended(Beat& b) {
    client_->EndAsync(b.call);
    finish(b);
    std::lock_guard lock(mu_);
    inFlight_.erase(b.self);  // b ends here
    if (stopped_) {
        if (inFlight_.empty() && beatThread_) beatThread_->drained.notify_all();
    } else if (backlog_ || wake_ < planned_) {
        kickLocked();
    }
}

void Heartbeater::loop(BeatThread& t) {
    std::unique_lock lock(mu_);
    while (!stopped_) {
        std::vector<Attempt> expired;
        std::vector<std::function<void()>> pastDeadline;
        kicked_ = false;
        std::vector<std::unique_ptr<Beat>> due =
            takeDueLocked(SteadyClock::now(), options_.maxInFlight - inFlight_.size(), expired, pastDeadline);
        // In the list before they start, so that a completion always finds its beat.
        std::vector<Beat*> starting;
        for (auto& beat : due) {
            beat->owner = this;
            starting.push_back(beat.get());
            inFlight_.push_front(std::move(beat));
            inFlight_.front()->self = inFlight_.begin();
        }
        lock.unlock();
        for (const auto& told : pastDeadline) told();
        for (const Attempt& a : expired) giveUp(a, silent(a));
        for (Beat* b : starting) {
            b->request.set_identity(client_->Identity());
            b->request.set_namespace_(client_->Namespace());
            if (!client_->StartAsync(&Stub::AsyncRecordActivityTaskHeartbeat, b->request, b->deadline, &b->call, b)) {
                b->call.status = grpc::Status(grpc::StatusCode::CANCELLED, "client is closed");
                finish(*b);
                std::lock_guard erase(mu_);
                inFlight_.erase(b->self);
            }
        }
        lock.lock();
        if (stopped_) break;
        const auto now = SteadyClock::now();
        planned_ = wake_ == SteadyClock::time_point::max() ? now + kMaxSleep : std::min(wake_, now + kMaxSleep);
        if (!kicked_) t.kick.wait_until(lock, planned_, [&] { return kicked_ || stopped_; });
        planned_ = SteadyClock::time_point::min();  // awake: a completion needs no kick
    }
    // Stopping: the calls in flight are cancelled and waited for.
    for (auto& b : inFlight_) b->call.context.TryCancel();
    t.drained.wait(lock, [&] { return inFlight_.empty(); });
}

Result<wsv1::RecordActivityTaskHeartbeatResponse> Heartbeater::call(const std::string& token,
                                                                        SteadyClock::duration wait) {
    wsv1::RecordActivityTaskHeartbeatRequest req;
    req.set_task_token(token);
    req.set_identity(client_->Identity());
    req.set_namespace_(client_->Namespace());
    return client_->Call(&Stub::AsyncRecordActivityTaskHeartbeat, req,
                         {.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait),
                          .retry = false,
                          .stop = stopCalls_.get_token()});
}

}  // namespace platform::temporal
