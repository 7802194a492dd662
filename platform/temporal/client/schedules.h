// Schedule management and workflow starts on top of `Client`.
//
// Each operation takes the caller's deadline; transient failures are retried
// within it by `Client::Call`, repeating the same request id where the request
// has one. Failures come back as `Error` values with the server's wording.
#pragma once

#include <functional>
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
};

// Fills in what a schedule carries beyond its cron strings and action (the
// spec's time zone and bounds, policies, state) and the schedule's memo, on the
// request before it is sent.
using ScheduleFill = std::function<void(schedulev1::Schedule& schedule, commonv1::Memo& memo)>;

// A schedule of cron strings, not paused, with default policies, running
// `action`; `fill` (when given) adds to it in the same call.
Result<void> CreateSchedule(Client& client, std::string_view scheduleId, const std::vector<std::string>& cronStrings,
                            const StartWorkflowAction& action, Deadline deadline, const ScheduleFill& fill = {});
Result<void> DeleteSchedule(Client& client, std::string_view scheduleId, Deadline deadline);
// A patch that only pauses (or only unpauses) the schedule, with `note`.
Result<void> PauseSchedule(Client& client, std::string_view scheduleId, std::string_view note, Deadline deadline);
Result<void> UnpauseSchedule(Client& client, std::string_view scheduleId, std::string_view note, Deadline deadline);
// Fails with its gRPC status (NOT_FOUND for a schedule that is gone).
RpcResult<wsv1::DescribeScheduleResponse> DescribeSchedule(Client& client, std::string_view scheduleId,
                                                           Deadline deadline);

// Replaces the schedule with `schedule`, as described with `conflictToken`
// (DescribeSchedule's); a change made since that describe fails with
// FAILED_PRECONDITION. A `memo` replaces the schedule's whole memo; null keeps it.
RpcResult<wsv1::UpdateScheduleResponse> UpdateSchedule(Client& client, std::string_view scheduleId,
                                                       const schedulev1::Schedule& schedule,
                                                       const std::string& conflictToken, Deadline deadline,
                                                       const commonv1::Memo* memo = nullptr);

// One page of the namespace's schedules, the one after `nextPageToken` (empty:
// the first), with the server's page size, as a `ListCall`.
RpcResult<wsv1::ListSchedulesResponse> ListSchedulesPage(Client& client, const std::string& nextPageToken,
                                                         Deadline deadline);

// Starts `action` as a new workflow run and returns its run id. A start refused
// because a run with this workflow id is already running counts as accepted;
// the run id is then empty unless the server named the running run.
Result<std::string> StartWorkflow(Client& client, const StartWorkflowAction& action, Deadline deadline);

}  // namespace platform::temporal
