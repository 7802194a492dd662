// Each run's notifications, as the history action shows them: read from the
// run's notification child (drelk-notify-<run id>, notify/notify_workflow.h).
//
//   auto added = AddNotifications(client, records, deadline);   // fills records[i].Notifications
//
// A closed child's result tells each target's end (delivered, gave_up with
// the error); a running child's pending deliveries (activity id = target)
// are "pending" on their first attempt and "failing" with the last error
// after. While a child runs, a target whose delivery already ended is not
// listed until the child closes. A run without a child has no
// "notifications".
//
// Thread safety: any thread; each call blocks its caller.
#pragma once

#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/client/client.h"
#include "platform/temporal/proto/api.h"
#include "temporal-service/api/records.h"

namespace drelk::history {

// The notifications a child's description and, once it closed, its close
// event (null while it runs) tell.
std::vector<api::NotificationRecord> NotificationsOf(const platform::temporal::wsv1::DescribeWorkflowExecutionResponse& child,
                                                     const platform::temporal::historyv1::HistoryEvent* closeEvent);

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
