// The workflow runtime: one workflow task in, its commands (or its failure) out.
//
// `ProcessWorkflowTask` takes a polled workflow task whose history is complete
// up to the task's started event (the worker fetches further pages first) and
// runs the registered workflow function over it from event 1:
//   - the function is resumed at each workflow task the history shows as
//     completed, replaying (logger silent), and its commands are matched in
//     order against the events recorded after that task (an activity is the
//     same when its id and type are); events that answer commands (activity
//     results, a cancel request) wake the function in history order;
//   - at the task's own started event the function runs live, and the commands
//     it makes then are the answer.
// A mismatch fails the task with NON_DETERMINISTIC_ERROR; an unknown workflow
// type, an undecodable payload or an exception in the function fail it with
// WORKFLOW_WORKER_UNHANDLED_FAILURE.
//
// It touches no server and no clock, so it can be tested with hand-built
// histories. Without sticky queues every task replays from the start.
//
// Threads: any workflow-task thread; a run's tasks one at a time.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/log.h"
#include "platform/temporal/proto/api.h"
#include "temporal/api/command/v1/message.pb.h"
#include "temporal/api/enums/v1/failed_cause.pb.h"
#include "temporal/api/history/v1/message.pb.h"
#include "platform/temporal/runtime/registry.h"

namespace platform::temporal {

struct WorkflowTaskEnv {
    std::string taskQueue;  // the worker's queue: where activities go unless told otherwise
    log::Logger logger;     // the worker's logger (its context pairs)
    // Called once per activity the function schedules live; true reserves one
    // activity slot of this worker for an eager start. Empty: never ask.
    std::function<bool()> reserveEagerSlot;
    // Whether the code's side effects (WorkflowContext::SideEffect) may run on
    // this thread. Where they may not (the client's completion thread, which
    // every call's answer waits on), a task whose code reaches one live ends
    // as deferred: nothing to answer; process it again where it may block.
    // What the code did live before the side effect in that task (a log
    // line) is then done again.
    bool mayBlock = true;
};

// A shape beside Result: RespondWorkflowTaskFailed takes the failure's cause
// (an enum of the server's) with the Error, so the two travel together.
struct WorkflowTaskFailure {
    enumsv1::WorkflowTaskFailedCause cause;
    Error error;
    bool deferred = false;  // not a failure: see WorkflowTaskEnv::mayBlock
};

using WorkflowTaskResult = std::expected<std::vector<commandv1::Command>, WorkflowTaskFailure>;

// The outcome a side effect's marker (WorkflowContext::SideEffect) recorded,
// for readers of a run's history.
[[nodiscard]] Result<std::string> SideEffectOutcome(const historyv1::MarkerRecordedEventAttributes& marker);

[[nodiscard]] WorkflowTaskResult ProcessWorkflowTask(const wsv1::PollWorkflowTaskQueueResponse& task, const Registry& registry,
                                       const WorkflowTaskEnv& env);

}  // namespace platform::temporal
