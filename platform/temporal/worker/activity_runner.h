// The activity side of the worker: one attempt from its task to its reported
// outcome, on the thread the poller secured for it.
//
// An attempt gets a context whose stop token fires at the attempt's deadline
// (started time + start-to-close, or scheduled + schedule-to-close), when the
// worker stops, when the server has given the attempt up, or when its
// cancellation was requested; the context says
// which (ActivityContext::WhyStopped). Every attempt heartbeats while it
// runs (heartbeater.h: every third of its heartbeat timeout, at most 5 s
// apart), since heartbeat answers are how a cancellation reaches it. An
// attempt whose cancellation was requested is stopped and reports itself
// canceled (unless it completed first); an attempt the server has given up is
// stopped and its outcome dropped, since the server would refuse it and its
// retry may be running already. An attempt handed over after polling stopped is not
// started: it is answered at once with a retryable failure. Its outcome is reported
// with the same request until the server accepts it, answers that the task is
// gone (logged once), or the attempt's deadline passes (an outcome past the
// deadline is logged, not sent); a stop cuts this short only at the end of
// the worker's grace period. A result too large for the server's payload limit
// is reported as a failure saying so, so the run does not wait for its timeout.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/temporal/worker/worker_shared.h"

namespace platform::temporal::detail {

// The server refuses a payload over its blob size limit (2 MiB by default).
inline constexpr std::size_t kMaxPayloadBytes = 2 * 1024 * 1024;

// Runs one attempt and reports its outcome; ends the attempt counted by
// WorkerShared::attempts, which the caller made before handing it over.
// On the attempt's task thread (it blocks until the outcome is reported).
void RunActivityTask(const std::shared_ptr<WorkerShared>& s, const wsv1::PollActivityTaskQueueResponse& task);

// Answers a task that cannot be run here with a retryable failure at once, so
// that the server retries it promptly rather than at its timeout. Any thread
// that may block for the report.
void RefuseActivityTask(const std::shared_ptr<WorkerShared>& s, const wsv1::PollActivityTaskQueueResponse& task,
                        const Error& why);

}  // namespace platform::temporal::detail
