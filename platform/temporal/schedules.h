// Schedule management and workflow starts on top of `Client`.
//
// Each operation takes the caller's deadline; transient failures are retried
// within it by `Client::Call`, repeating the same request id where the request
// has one. Failures come back as `Error` values with the server's wording.
#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temporal/client.h"

namespace platform::temporal {

// What a schedule (or a direct start) runs: one workflow on a task queue.
struct StartWorkflowAction {
    std::string workflowId;  // for schedules, a template the server completes
    std::string workflowType;
    std::string taskQueue;
    commonv1::Payloads input;
};

// A schedule of cron strings, not paused, with default policies, running `action`.
Result<void> CreateSchedule(Client& client, std::string_view scheduleId, const std::vector<std::string>& cronStrings,
                            const StartWorkflowAction& action, Deadline deadline);
Result<void> DeleteSchedule(Client& client, std::string_view scheduleId, Deadline deadline);
// A patch that only pauses (or only unpauses) the schedule, with `note`.
Result<void> PauseSchedule(Client& client, std::string_view scheduleId, std::string_view note, Deadline deadline);
Result<void> UnpauseSchedule(Client& client, std::string_view scheduleId, std::string_view note, Deadline deadline);
// Fails with its gRPC status (NOT_FOUND for a schedule that is gone).
RpcResult<wsv1::DescribeScheduleResponse> DescribeSchedule(Client& client, std::string_view scheduleId,
                                                           Deadline deadline);

// Replaces the schedule with `schedule`, as described with `conflictToken`
// (DescribeSchedule's); a change made since that describe fails with
// FAILED_PRECONDITION.
RpcResult<wsv1::UpdateScheduleResponse> UpdateSchedule(Client& client, std::string_view scheduleId,
                                                       const schedulev1::Schedule& schedule,
                                                       const std::string& conflictToken, Deadline deadline);

// A list-type call (ListSchedules, ListWorkflowExecutions, Count...): these
// read the visibility store, which a Temporal cluster rate-limits per
// namespace and frontend (RESOURCE_EXHAUSTED; the limiter refills within a
// second, the dev server has none). Transient failures are retried with
// backoff capped at 1 s until 200 ms before the deadline; the time left then
// goes to attempts halfway to it, each with 100 ms or more, so that the call
// does not answer a transient failure while the deadline leaves time for
// another attempt.
template <class Req, class Resp>
RpcResult<Resp> ListCall(Client& client, Client::Rpc<Req, Resp> rpc, const Req& request, Deadline deadline) {
    using namespace std::chrono_literals;
    constexpr auto kLastAttempt = 100ms;
    const Deadline early = deadline - 2 * kLastAttempt;  // keeps the last stretch for the attempts below
    RpcResult<Resp> r = client.Call(
        rpc, request, {.deadline = Clock::now() < early ? early : deadline, .retry = true, .stop = {}, .maxBackoff = 1s});
    while (!r && (IsTransient(r.error().code, r.error().message) ||
                  r.error().code == grpc::StatusCode::DEADLINE_EXCEEDED)) {
        const auto left = deadline - Clock::now();
        if (left < kLastAttempt + 20ms) break;
        std::this_thread::sleep_for((left - kLastAttempt) / 2);
        r = client.Call(rpc, request, {.deadline = deadline, .retry = false, .stop = {}});
    }
    return r;
}

// One page of the namespace's schedules, the one after `nextPageToken` (empty:
// the first), with the server's page size, as a `ListCall`.
RpcResult<wsv1::ListSchedulesResponse> ListSchedulesPage(Client& client, const std::string& nextPageToken,
                                                         Deadline deadline);

// The schedules of the namespace, page by page, fetched lazily: the first page
// when the first entry is asked for, the next one when a page is used up and
// its token was not empty. A page that fails is handed out once as an error and
// ends the listing: it is never fetched again.
class ScheduleListing {
public:
    using PageSource = std::function<Result<wsv1::ListSchedulesResponse>(const std::string& nextPageToken)>;

    explicit ScheduleListing(PageSource source) : source_(std::move(source)) {}

    // The next entry or the error of the page that failed; nullopt at the end.
    std::optional<Result<schedulev1::ScheduleListEntry>> Next();
    // Whether `Next` has an entry of the page already fetched (no call needed).
    bool Buffered() const { return started_ && !done_ && index_ < page_.schedules_size(); }

private:
    PageSource source_;
    wsv1::ListSchedulesResponse page_;
    int index_ = 0;
    bool started_ = false;
    bool done_ = false;
};

// Starts `action` as a new workflow run and returns its run id. A start refused
// because a run with this workflow id is already running counts as accepted;
// the run id is then empty unless the server named the running run.
Result<std::string> StartWorkflow(Client& client, const StartWorkflowAction& action, Deadline deadline);

}  // namespace platform::temporal
