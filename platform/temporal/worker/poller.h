// The worker's pollers: each takes an execution slot with its thread, then
// long-polls its task queue and hands every task it gets to that thread.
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

// One poller's loop, until polling stops. `onTask(permit, task)` runs the
// task on the permit's thread.
template <class Req, class Resp, class S, class OnTask>
void PollLoop(const std::shared_ptr<WorkerShared>& s, SlotPool& slots, Client::Rpc<Req, Resp, S> rpc, const Req& request,
              OnTask onTask) {
    // The server holds a long poll until shortly before its deadline. A task
    // queued while the polls wait may not reach them (a fresh server's task
    // queue partitions): it waits for the next poll, so polls are renewed
    // every few seconds rather than every minute.
    constexpr auto kPollDeadline = std::chrono::seconds(10);
    const std::stop_token stop = s->polling.get_token();
    int failures = 0;
    int noThread = 0;
    while (!stop.stop_requested()) {
        auto permit = slots.Acquire(stop);
        if (!permit) {
            if (stop.stop_requested() || !WaitAfterNoThread(*s, permit.error(), noThread++, stop)) break;
            continue;
        }
        if (noThread > 0 && s->threadOutage.exchange(false)) s->logger.info("Task threads are available again.");
        noThread = 0;
        auto r = s->client->Call(rpc, request, {.deadline = after(kPollDeadline), .retry = false, .stop = stop});
        if (!r) {
            if (stop.stop_requested()) break;
            const PollFailure kind = ClassifyPollError(static_cast<grpc::StatusCode>(r.error().code));
            if (kind == PollFailure::EmptyPoll) continue;
            // The permit goes back before the wait, so the slot is not held idle.
            { auto unused = std::move(*permit); }
            if (!WaitAfterPollFailure(*s, kind, r.error(), failures++, stop)) break;
            continue;
        }
        failures = 0;
        PollSucceeded(*s);
        if (r->task_token().empty()) continue;
        onTask(std::move(*permit), std::move(*r));
    }
}

}  // namespace platform::temporal::detail
