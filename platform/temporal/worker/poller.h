// The worker's pollers: each takes an execution slot with its thread, then
// long-polls its task queue; the client's completion thread, where a poll
// ends, hands the task on (a workflow task is run there and answered
// asynchronously; an activity task goes to the slot's thread) and polls again
// at once (PollCycle below).
//
// Failed polls never spin and never end the loop:
//   - the server out of reach (Unavailable and the like): one line when the
//     outage starts; the server is probed about every second (the channel's
//     reconnection wait cut short) and polling resumes, with one line, as soon
//     as it answers;
//   - a persistent refusal (namespace not found, permission denied, resource
//     exhausted, ...): backs off from 1 s to 10 s with jitter, one line when it
//     starts and one when a poll succeeds again;
//   - no thread for a task: backs off the same way, also logged once.
// The pollers of one worker share the logging, so an outage is one line, not
// one per poller.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/temporal/client/call.h"
#include "platform/temporal/worker/worker_shared.h"

namespace platform::temporal::detail {

enum class PollFailure { EmptyPoll, Outage, Refused };

// How the loop treats a failed poll's status. Any thread.
PollFailure ClassifyPollError(grpc::StatusCode code);

// Waits out the failure of a poll (see above). false when stop was requested.
// On the poller's thread (it blocks).
bool WaitAfterPollFailure(WorkerShared& s, PollFailure kind, const Error& error, int failures,
                          const std::stop_token& stop);
// Waits after a slot could not be secured. false when stop was requested.
// On the poller's thread (it blocks).
bool WaitAfterNoThread(WorkerShared& s, const Error& error, int failures, const std::stop_token& stop);
// A poll answered: ends a logged outage. Any thread.
void PollSucceeded(WorkerShared& s);

// The backoff before the `failures`-th retry of a refused poll: 1 s doubling
// to 10 s, ±20% jitter. Any thread.
std::chrono::milliseconds RefusalBackoff(int failures);

// One poller's poll: its thread starts it, and the client's completion
// thread, where the poll ends, hands the task on (`onTask(permit, task)`, on
// that thread: it must not block) and starts the next poll on a new permit
// at once, or again on the same permit after an empty one. The poller's
// thread is woken only for what takes waiting: no free slot for the next
// poll, or a failed poll (it waits that out as above), or polling stopped.
template <class Req, class Resp, class S, class OnTask>
class PollCycle final : public Completion {
public:
    enum class Back { Stopped, NoSlot, Failed };

    PollCycle(WorkerShared& s, SlotPool& slots, Client::Rpc<Req, Resp, S> rpc, const Req& request, OnTask& onTask,
              std::stop_token stop)
        : s_(s), slots_(slots), rpc_(rpc), request_(request), onTask_(onTask), stop_(std::move(stop)) {}

    // The poller's thread: polls on `permit` until the cycle returns to the poller,
    // and says why. A stop of polling cancels the poll in flight.
    Back Run(SlotPool::Permit permit) {
        returned_.Reset();
        answered_ = false;
        {
            std::stop_callback cancel(stop_, [this] { cancel_(); });
            start(std::move(permit));
            returned_.Wait();
        }
        return back_;
    }
    // After Run returned Failed: what failed, and whether a poll got through
    // since Run began.
    PollFailure Kind() const { return kind_; }
    const Error& Failure() const { return failure_; }
    bool Answered() const { return answered_; }

    // The client's completion thread.
    void Done() override {
        try {
            next();
        } catch (const std::exception& e) {
            // Lost with the exception: at most this poll's task, which the server times out.
            s_.logger.error("Worker thread failed; restarting it.", {{"Thread", "poll"}, {"Error", e.what()}});
            returnToPoller(Back::Failed, PollFailure::Refused, Error(e.what()));
        }
    }

private:
    // The server holds a long poll until shortly before its deadline. A task
    // queued while the polls wait may not reach them (a fresh server's task
    // queue partitions): it waits for the next poll, so polls are renewed
    // every few seconds rather than every minute.
    static constexpr std::chrono::seconds kPollDeadline{10};

    void start(SlotPool::Permit permit) {
        auto call = std::make_unique<AsyncCall<Resp>>();
        AsyncCall<Resp>* started = call.get();
        bool stopped = false;
        {
            std::lock_guard lock(mu_);
            // No poll after a stop; one that comes from now on finds this
            // call in place and cancels it, started or not.
            stopped = stop_.stop_requested();
            if (!stopped) {
                call_ = std::move(call);
                permit_.emplace(std::move(permit));
            }
        }
        if (stopped) {
            { SlotPool::Permit unused = std::move(permit); }  // freed before returning to the poller
            return returnToPoller(Back::Stopped);
        }
        if (!s_.client->StartAsync(rpc_, request_, after(kPollDeadline), started, this)) {
            {
                std::lock_guard lock(mu_);
                call_.reset();
                permit_.reset();
            }
            returnToPoller(Back::Failed, PollFailure::Outage, RpcFailure(grpc::StatusCode::CANCELLED, "client is closed"));
        }
    }

    void cancel_() {
        std::lock_guard lock(mu_);
        if (call_) call_->context.TryCancel();
    }

    // Every return to the poller comes after the call and the permit are let go: once
    // returned, the poller's thread may end and the worker go.
    void next() {
        std::unique_ptr<AsyncCall<Resp>> call;
        std::optional<SlotPool::Permit> permit;
        {
            std::lock_guard lock(mu_);
            call = std::move(call_);
            if (permit_) permit.emplace(std::move(*permit_));
            permit_.reset();
        }
        s_.client->EndAsync(*call);
        if (!call->status.ok()) {
            const grpc::Status status = std::move(call->status);
            call.reset();
            const PollFailure kind = ClassifyPollError(status.error_code());
            if (kind == PollFailure::EmptyPoll) return start(std::move(*permit));  // returns a stop itself
            // The permit goes back before the wait, so the slot is not held idle.
            permit.reset();
            if (stop_.stop_requested()) return returnToPoller(Back::Stopped);
            return returnToPoller(Back::Failed, kind,
                            RpcFailure(status.error_code(), status.error_message(), status.error_details()));
        }
        answered_ = true;
        PollSucceeded(s_);
        Resp task = std::move(call->response);
        call.reset();
        if (task.task_token().empty()) return start(std::move(*permit));
        onTask_(std::move(*permit), std::move(task));
        permit.reset();
        if (stop_.stop_requested()) return returnToPoller(Back::Stopped);
        auto nextPermit = slots_.TryAcquirePoller();
        if (!nextPermit) return returnToPoller(Back::NoSlot);  // holds an Error only
        start(std::move(*nextPermit));
    }

    // The last touch of this cycle until the poller's thread runs it again.
    void returnToPoller(Back why, PollFailure kind = PollFailure::EmptyPoll, Error failure = Error()) {
        back_ = why;
        kind_ = kind;
        failure_ = std::move(failure);
        returned_.Set();
    }

    WorkerShared& s_;
    SlotPool& slots_;
    const Client::Rpc<Req, Resp, S> rpc_;
    const Req& request_;
    OnTask& onTask_;
    const std::stop_token stop_;

    std::mutex mu_;  // guards call_ and permit_: a stop cancels the call from any thread
    std::unique_ptr<AsyncCall<Resp>> call_;
    std::optional<SlotPool::Permit> permit_;

    // Written by whichever thread holds the cycle: the completion thread from
    // the start until it returns the cycle to the poller, the poller's thread after.
    WaitableFlag returned_;
    Back back_ = Back::Stopped;
    PollFailure kind_ = PollFailure::EmptyPoll;
    Error failure_;
    bool answered_ = false;
};

// One poller's loop, until polling stops. `onTask(permit, task)` runs on the
// client's completion thread and must not block (PollCycle).
template <class Req, class Resp, class S, class OnTask>
void PollLoop(const std::shared_ptr<WorkerShared>& s, SlotPool& slots, Client::Rpc<Req, Resp, S> rpc, const Req& request,
              OnTask onTask) {
    const std::stop_token stop = s->polling.get_token();
    PollCycle<Req, Resp, S, OnTask> cycle(*s, slots, rpc, request, onTask, stop);
    int noThread = 0;
    int failures = 0;
    while (!stop.stop_requested()) {
        auto permit = slots.Acquire(stop);
        if (!permit) {
            if (stop.stop_requested() || !WaitAfterNoThread(*s, permit.error(), noThread++, stop)) break;
            continue;
        }
        if (noThread > 0 && s->threadOutage.exchange(false)) s->logger.info("Task threads are available again.");
        noThread = 0;
        const auto back = cycle.Run(std::move(*permit));
        if (back != decltype(cycle)::Back::Failed) {
            failures = 0;  // Stopped ends the loop; NoSlot waits for a slot in Acquire
            continue;
        }
        if (cycle.Answered()) failures = 0;  // a poll got through since the last failure
        if (stop.stop_requested() || !WaitAfterPollFailure(*s, cycle.Kind(), cycle.Failure(), failures++, stop)) break;
    }
}

}  // namespace platform::temporal::detail
