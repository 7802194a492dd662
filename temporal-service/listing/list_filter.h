// What a list asks for besides the whole listing: its filters (a label
// selector, paused, the last run's outcome, a job id prefix) and its page.
//
//   auto filter = ReadListFilter(req);              // refusals name the field
//   std::string query = filter->ServerQuery({.labels = indexed, .paused = true});
//   filter->Admits(record, LastOutcomeOf(recent));  // the rest, on each job answered
//
// The server applies what its visibility store can (the selector's
// requirements on the labels' search attribute where it is registered, the
// paused state, the schedule id prefix); Admits checks every filter again on
// the job as answered, which is never older than this process's own word.
//
// A job's last outcome is that of its last run that ended, as the schedule's
// recent actions tell: completed, failed, canceled (a run canceled or
// terminated), timed_out; none when no run has ended yet.
//
// Pure values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "temporal-service/api/records.h"
#include "temporal-service/listing/label_selector.h"
#include "temporal/api/schedule/v1/message.pb.h"

namespace drelk::listing {

// A page's size bounds.
inline constexpr std::int64_t kMaxListLimit = 1000;

struct ListFilter {
    LabelSelector selector;
    std::optional<bool> paused;
    std::optional<std::string> lastOutcome;
    std::string idPrefix;

    bool Empty() const;
    bool Admits(const api::JobStatus& record, std::string_view lastOutcome) const;

    // Which filters the server may apply: the labels only where it indexes
    // them, and each only where no command of this process that a page may
    // not show yet (an update, a pause) could change the answer.
    struct ServerApplies {
        bool labels = false;
        bool paused = false;
    };
    // The visibility query of ListSchedules: job schedules only, and the
    // filters the server applies.
    std::string ServerQuery(ServerApplies applies) const;
};

// The request's filters, or the refusal of the first bad one:
//   Invalid selector: ... at character N
//   Invalid last_outcome: "x" is not one of completed, failed, canceled, timed_out, none
[[nodiscard]] platform::Result<ListFilter> ReadListFilter(const api::JobRequest& req);

// The last ended run's outcome among a schedule's recent actions (oldest first).
std::string_view LastOutcomeOf(
    const google::protobuf::RepeatedPtrField<temporal::api::schedule::v1::ScheduleActionResult>& recent);

}  // namespace drelk::listing
