// Schedule management on top of `Client`, and the iterator over the
// namespace's schedules (as the Go SDK's schedule client keeps them).
//
// Each operation takes the caller's deadline, a command (one that changes a
// schedule) a `CommandContext` with the identity it is made for; transient
// failures are retried
// within it by `Client::Call`, repeating the same request id where the request
// has one. Failures come back as `Error` values with the server's wording.
// Any thread may call the functions at once; each blocks its caller until
// answered or the deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temporal/client/client.h"
#include "platform/temporal/client/workflows.h"
#include "temporal/api/enums/v1/schedule.pb.h"

namespace platform::temporal {

// Fills in what a schedule carries beyond its cron strings and action (the
// spec's time zone and bounds, policies, state), the schedule's memo and its
// search attributes (those the server indexes, for a listing's query), on the
// request before it is sent.
using ScheduleFill = std::function<void(schedulev1::Schedule& schedule, commonv1::Memo& memo,
                                        commonv1::SearchAttributes& searchAttributes)>;

// A schedule of cron strings, not paused, with default policies, running
// `action`; `fill` (when given) adds to it in the same call.
Result<void> CreateSchedule(Client& client, std::string_view scheduleId, const std::vector<std::string>& cronStrings,
                            const StartWorkflowAction& action, const CommandContext& command,
                            const ScheduleFill& fill = {});
Result<void> DeleteSchedule(Client& client, std::string_view scheduleId, const CommandContext& command);
// A patch that only pauses (or only unpauses) the schedule, with `note`.
Result<void> PauseSchedule(Client& client, std::string_view scheduleId, std::string_view note,
                           const CommandContext& command);
Result<void> UnpauseSchedule(Client& client, std::string_view scheduleId, std::string_view note,
                             const CommandContext& command);
// Fails with its gRPC status (NOT_FOUND for a schedule that is gone).
Result<wsv1::DescribeScheduleResponse> DescribeSchedule(Client& client, std::string_view scheduleId,
                                                           Deadline deadline);

// Replaces the schedule with `schedule`, as described with `conflictToken`
// (DescribeSchedule's); a change made since that describe fails with
// FAILED_PRECONDITION. A `memo` replaces the schedule's whole memo, and
// `searchAttributes` all of its search attributes; null keeps them.
Result<wsv1::UpdateScheduleResponse> UpdateSchedule(Client& client, std::string_view scheduleId,
                                                       const schedulev1::Schedule& schedule,
                                                       const std::string& conflictToken, const CommandContext& command,
                                                       const commonv1::Memo* memo = nullptr,
                                                       const commonv1::SearchAttributes* searchAttributes = nullptr);

// The times the schedule fires after `start` up to and including `end`, as
// the server reckons them (its spec with time zone, jitter, start and end
// times; at most the server's 1,000). NOT_FOUND for a schedule that is gone.
Result<std::vector<std::chrono::system_clock::time_point>> ListScheduleMatchingTimes(
    Client& client, std::string_view scheduleId, std::chrono::system_clock::time_point start,
    std::chrono::system_clock::time_point end, Deadline deadline);

// A patch that asks the schedule to run, now, its firings from `start` to
// `end` (both included, as the server takes a backfill), under `overlap`
// (UNSPECIFIED: the schedule's own policy).
Result<void> BackfillSchedule(Client& client, std::string_view scheduleId, std::chrono::system_clock::time_point start,
                              std::chrono::system_clock::time_point end, enumsv1::ScheduleOverlapPolicy overlap,
                              const CommandContext& command);

// One page of the namespace's schedules, the one after `nextPageToken` (empty:
// the first), with the server's page size, as a `ListCall`.
Result<wsv1::ListSchedulesResponse> ListSchedulesPage(Client& client, const std::string& nextPageToken,
                                                         Deadline deadline);
// The same of the schedules a visibility `query` admits (empty: all), at most
// `pageSize` of them (0: the server's page size).
Result<wsv1::ListSchedulesResponse> ListSchedulesPage(Client& client, const std::string& nextPageToken,
                                                         const std::string& query, int pageSize, Deadline deadline);

// The schedules of the namespace, page by page, fetched lazily (Go's
// ScheduleListIterator): the first page when `HasNext` is first asked, the
// next one when a page is used up and its token was not empty. A page that
// fails is handed out once by `Next` as its error and ends the iteration: it
// is never fetched again.
//
//   ScheduleListIterator it([&](const std::string& token) { ... one page ... });
//   while (it.HasNext()) { auto entry = it.Next(); ... }
//
// Thread safety: one iterator belongs to one thread; `source` runs on it.
class ScheduleListIterator {
public:
    using PageSource = std::function<Result<wsv1::ListSchedulesResponse>(const std::string& nextPageToken)>;

    explicit ScheduleListIterator(PageSource source);
    ~ScheduleListIterator();
    ScheduleListIterator(ScheduleListIterator&&) noexcept;
    ScheduleListIterator& operator=(ScheduleListIterator&&) noexcept;

    // Whether `Next` has an entry or a failed page to hand out; fetches the
    // next page when the one in hand is used up.
    [[nodiscard]] bool HasNext();
    // The next entry, or the failure of the page that failed. Only after
    // `HasNext` answered true.
    [[nodiscard]] Result<schedulev1::ScheduleListEntry> Next();
    // Whether `Next` has an entry of the page already fetched (no call needed).
    bool Buffered() const;

private:
    PageSource source_;
    std::unique_ptr<wsv1::ListSchedulesResponse> page_;  // null until the first page
    int index_ = 0;
    Result<void> fetched_;  // how the last page fetched went; its failure kept until handed out
    bool done_ = false;
};

}  // namespace platform::temporal
