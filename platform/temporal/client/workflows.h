// Starting, reading and steering workflow runs on top of `Client`: direct
// starts, visibility listings, a closed run's close event, cancellation
// requests.
//
// Each operation takes the caller's deadline; transient failures are retried
// within it by `Client::Call`. Failures come back with their gRPC status.
// Any thread may call any of them at once (the client is safe for concurrent
// use); each blocks its caller until answered or the deadline passes.
//
//   auto page = ListWorkflowsPage(client, R"(WorkflowId STARTS_WITH "manual-")", 1000, "", deadline);
//   auto events = CloseEvents(client, executions, 8, deadline);   // 8 calls in flight at most
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temporal/client/client.h"
#include "temporal/api/common/v1/message.pb.h"

namespace platform::temporal {

// What a schedule (or a direct start) runs: one workflow on a task queue.
struct StartWorkflowAction {
    std::string workflowId;  // for schedules, a template the server completes
    std::string workflowType;
    std::string taskQueue;
    commonv1::Payloads input;
    commonv1::Memo memo{};  // the run's memo (none: no fields); schedules keep their own
};

// Starts `action` as a new workflow run and returns its run id. A start refused
// because a run with this workflow id is already running counts as accepted;
// the run id is then empty unless the server named the running run.
[[nodiscard]] Result<std::string> StartWorkflow(Client& client, const StartWorkflowAction& action,
                                                const CommandContext& command);

// Starts `action` under a workflow id no run has had: a run under this id,
// open or closed, refuses the start with AlreadyExists, so that the caller
// can try another id. Returns the new run's id. A retry of the call within
// the command's deadline is the same start (its request id), never a second run.
[[nodiscard]] Result<std::string> StartWorkflowUnderNewId(Client& client, const StartWorkflowAction& action,
                                                          const CommandContext& command);

// Sends the signal `signalName` with `signalInput` to the running run of
// `action.workflowId`, starting `action` first when none runs. `requestId`
// makes the call idempotent: the same id told again (a retry, or a second
// attempt of the activity that sends it) is one signal. Returns the run id
// that took the signal.
[[nodiscard]] Result<std::string> SignalWithStartWorkflow(Client& client, const StartWorkflowAction& action,
                                                          std::string_view signalName,
                                                          const commonv1::Payloads& signalInput,
                                                          std::string_view requestId, const CommandContext& command);

// One page of the namespace's runs that match the visibility `query`, the one
// after `nextPageToken` (empty: the first), at most `pageSize` runs (0: the
// server's default). Visibility orders runs by its own rule (SQL visibility:
// open runs first, then by close time, newest first) and takes no ORDER BY.
// A `ListCall`: the visibility rate limit of a cluster is retried to the
// deadline's last stretch.
Result<wsv1::ListWorkflowExecutionsResponse> ListWorkflowsPage(Client& client, const std::string& query,
                                                                  int pageSize, const std::string& nextPageToken,
                                                                  Deadline deadline);

// The close event of a closed run (completed, failed, ...), read with the
// close-event filter; NOT_FOUND when the run is gone or has no close event.
Result<historyv1::HistoryEvent> CloseEvent(Client& client, const commonv1::WorkflowExecution& execution,
                                              Deadline deadline);

// The whole history of a run, every page read (runs of a few tasks are one).
Result<historyv1::History> RunHistory(Client& client, const commonv1::WorkflowExecution& execution,
                                      Deadline deadline);

// The close events of `executions`, in their order, read with at most
// `inFlight` calls at once (threads of the calling call, joined before it
// returns).
std::vector<Result<historyv1::HistoryEvent>> CloseEvents(Client& client,
                                                            const std::vector<commonv1::WorkflowExecution>& executions,
                                                            std::size_t inFlight, Deadline deadline);

// The run's description (read from the run itself, not from visibility, so
// it is never behind); an empty `runId` means the latest run of the id.
Result<wsv1::DescribeWorkflowExecutionResponse> DescribeWorkflow(Client& client, std::string_view workflowId,
                                                                    std::string_view runId, Deadline deadline);

// Asks the server to cancel a run (an empty `runId`: the current run of the
// workflow id). The run's workflow learns of it as WorkflowExecutionCancelRequested.
Result<wsv1::RequestCancelWorkflowExecutionResponse> RequestCancelWorkflow(Client& client,
                                                                              std::string_view workflowId,
                                                                              std::string_view runId,
                                                                              std::string_view reason,
                                                                              const CommandContext& command);

}  // namespace platform::temporal
