// Each run's notifications, as the history action shows them: read from the
// run's own history (the targets its first attempts were done with, a marker)
// and from the run's notification child (drelk-notify-<run id>,
// notify/notify_workflow.h), when the run started one.
//
//   auto added = AddNotifications(client, records, deadline);   // fills records[i].Notifications
//
// A closed child's result tells each target's end (delivered, gave_up with
// the error); a running child's pending deliveries (activity id = target)
// are "pending" on their first attempt and "failing" with the last error
// after. While a child runs, a target whose delivery already ended is not
// listed until the child closes. A run that told no target has no
// "notifications".
//
// Thread safety: any thread; each call blocks its caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/client/client.h"
#include "platform/temporal/proto/api.h"
#include "temporal/api/history/v1/message.pb.h"
#include "temporal-service/api/records.h"

namespace drelk::history {

// The notifications a child's description and, once it closed, its close
// event (null while it runs) tell.
std::vector<api::NotificationRecord> NotificationsOf(const platform::temporal::wsv1::DescribeWorkflowExecutionResponse& child,
                                                     const platform::temporal::historyv1::HistoryEvent* closeEvent);

// What a run's history tells of its outcome's notice: the first attempts'
// answer (FirstAttempts' JSON), if it made them, and whether it started the
// notification child.
struct RunNotice {
    std::optional<std::string> firstDone{};
    bool child = false;
};
RunNotice NoticeOf(const platform::temporal::historyv1::History& run, std::string_view runId);

// The records of a summary ({"ops":{"state":"delivered"}, ...}: the child's
// result, the first attempts' answer).
std::vector<api::NotificationRecord> RecordsOf(std::string_view summaryJson);

// Adds the notifications of every closed run of `records` (a run's child is
// started before it closes).
[[nodiscard]] platform::Result<void> AddNotifications(platform::temporal::Client& client,
                                                      std::vector<api::RunRecord>& records,
                                                      platform::temporal::Deadline deadline);

// Marks the runs of `records` that were found late or slow: each such run
// started a notification child of its own for the moment (NoticeKey), found
// with one visibility query for the whole page. A child that visibility does
// not show yet is not seen.
[[nodiscard]] platform::Result<void> AddMoments(platform::temporal::Client& client, std::vector<api::RunRecord>& records,
                                                platform::temporal::Deadline deadline);

// The visibility query of AddMoments: the moment children of these runs.
std::string MomentsQuery(const std::vector<api::RunRecord>& records);

}  // namespace drelk::history
