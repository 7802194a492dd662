// The activity side of the worker: one attempt from its task to its reported
// outcome, on the thread the poller secured for it.
//
// An attempt gets a context whose stop token fires at the attempt's deadline
// (started time + start-to-close, or scheduled + schedule-to-close), when the
// worker stops, or when a heartbeat answer says the server wants it ended.
// Every attempt heartbeats while it runs, every third of its heartbeat timeout
// and at least every kCancelCheckInterval, since heartbeat answers are how a
// cancellation reaches it. An attempt stopped because its cancellation was
// requested reports itself canceled (unless it completed first); one stopped
// because the server no longer holds it reports nothing. Its outcome is reported
// with the same request until the server accepts it, answers that the task is
// gone (logged once), or the attempt's deadline passes (an outcome past the
// deadline is logged, not sent); a stop cuts this short only at the end of
// the worker's grace period. A result too large for the server's payload limit
// is reported as a failure saying so, so the run does not wait for its timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/temporal/worker_shared.h"

namespace platform::temporal::detail {

// The server refuses a payload over its blob size limit (2 MiB by default).
inline constexpr std::size_t kMaxPayloadBytes = 2 * 1024 * 1024;

// How often an attempt asks the server whether it is to end, whatever its
// heartbeat timeout: a cancelled run's executor is stopped within about this
// long, or twice this long when one heartbeat is lost.
inline constexpr std::chrono::milliseconds kCancelCheckInterval{5000};

// Runs one attempt and reports its outcome; ends the attempt counted by
// WorkerShared::beginAttempt, which the caller made before handing it over.
void RunActivityTask(const std::shared_ptr<WorkerShared>& s, const wsv1::PollActivityTaskQueueResponse& task);

// Answers a task that cannot be run here with a retryable failure at once, so
// that the server retries it promptly rather than at its timeout.
void RefuseActivityTask(const std::shared_ptr<WorkerShared>& s, const wsv1::PollActivityTaskQueueResponse& task,
                        const Error& why);

}  // namespace platform::temporal::detail
