// The workflow side of the worker: one workflow task from its poll to its
// answer. AnswerWorkflowTask runs a task where its poll ended, on the
// client's completion thread, and answers it asynchronously; what blocks (a
// query, history pages to fetch, a failed task, an answer that must be
// retried, refusals of eager tasks) goes to the thread the poller secured for
// it, where RunWorkflowTask does the whole task with blocking calls.
//
// The runner fetches the history pages the poll did not carry, runs the
// workflow runtime (ProcessWorkflowTask) and answers with the commands, or
// with a failed task on the task's first attempt (later attempts are left to
// time out, so a broken task does not spin). The answer is retried with the
// same request through an outage until the server accepts it or says the task
// is gone (the server then schedules the task again itself). Eager activity
// tasks that come back in the answer run here on slots reserved while the
// commands were made; one that finds no slot is refused at once.
#pragma once

#include <memory>

#include "platform/temporal/worker/worker_shared.h"

namespace platform::temporal::detail {

// Appends the history pages the poll response did not carry; rejects a page
// that goes past the task's started event. Any thread that may block.
Result<void> FetchHistory(const WorkerShared& s, wsv1::PollWorkflowTaskQueueResponse& task,
                          const std::stop_token& stop);

// On the workflow task's task thread (it blocks until the task is answered).
void RunWorkflowTask(const std::shared_ptr<WorkerShared>& s, wsv1::PollWorkflowTaskQueueResponse task);
// Runs the task on the calling thread and starts its answer, which ends on the
// client's completion thread (counted by WorkerShared::answers); hands the
// task to the permit's thread where it must block. Does not block: for the
// completion thread, where a poll ends.
void AnswerWorkflowTask(const std::shared_ptr<WorkerShared>& s, SlotPool::Permit permit,
                        wsv1::PollWorkflowTaskQueueResponse task);

// Hands an activity task to the permit's thread, counted as a running attempt.
// Any thread; returns at once.
void StartActivity(const std::shared_ptr<WorkerShared>& s, SlotPool::Permit permit,
                   wsv1::PollActivityTaskQueueResponse task);

}  // namespace platform::temporal::detail
