/*
 * Checks how the delivery state of a run's notifications is read back from two sources: the child
 * workflow that delivers them, and the run's own history. The first test fills the protobuf
 * messages by hand, once for an open child and once for a closed one. The second grows a single
 * history and reads it again after each addition, so its later expectations rest on the earlier
 * events too.
 */
#include "temporal-service/history/run_notifications.h"

#include <gtest/gtest.h>

#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/testing/history_builder.h"
#include "temporal/api/history/v1/message.pb.h"
#include "temporal/api/workflow/v1/message.pb.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::history {
namespace {

namespace tc = platform::temporal;
using api::NotificationRecord;

TEST(RunNotifications, FromAChildThatRunsOrClosed) {
    tc::wsv1::DescribeWorkflowExecutionResponse running;
    auto* first = running.add_pending_activities();
    first->set_activity_id("ops");
    first->set_attempt(1);
    auto* retrying = running.add_pending_activities();
    retrying->set_activity_id("chat");
    retrying->set_attempt(4);
    retrying->mutable_last_failure()->set_message("answered HTTP 503");
    // With no close event, the records come from the pending activities, whose ids are the target
    // names: "ops" at attempt 1 without a failure is pending, "chat" at attempt 4 with one is
    // failing and carries its message.
    EXPECT_EQ(NotificationsOf(running, nullptr),
              (std::vector<NotificationRecord>{{.Target = "ops", .State = "pending"},
                                               {.Target = "chat", .State = "failing", .Error = "answered HTTP 503"}}));

    tc::historyv1::HistoryEvent closed;
    closed.set_event_type(tc::enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_COMPLETED);
    *closed.mutable_workflow_execution_completed_event_attributes()->mutable_result() = tc::EncodeTexts(
        {R"({"chat":{"state":"gave_up","error":"answered HTTP 410: the receiver wants no more"},"ops":{"state":"delivered"}})"});
    // Here the description is empty, so both records must come from the result in the close event.
    // The vectors are compared in order, chat before ops.
    EXPECT_EQ(NotificationsOf(tc::wsv1::DescribeWorkflowExecutionResponse{}, &closed),
              (std::vector<NotificationRecord>{
                  {.Target = "chat", .State = "gave_up", .Error = "answered HTTP 410: the receiver wants no more"},
                  {.Target = "ops", .State = "delivered"}}));
    // A child that did not complete (terminated by an operator) tells nothing.
    tc::historyv1::HistoryEvent terminated;
    terminated.set_event_type(tc::enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_TERMINATED);
    EXPECT_TRUE(NotificationsOf(tc::wsv1::DescribeWorkflowExecutionResponse{}, &terminated).empty());
}

// What a run's own history says of its notice: the first attempts' marker,
// the child it started (another run's child, or a moment's, is not it).
TEST(RunNotifications, FromTheRunsHistory) {
    tc::testing::HistoryBuilder b("DrelkJobWorkflow");
    b.Started(std::vector<std::string>{"job"}).Task();
    auto none = NoticeOf(b.Poll().history(), "run-1");
    EXPECT_FALSE(none.firstDone);
    EXPECT_FALSE(none.child);

    // This child has the same workflow type and an id that begins with the run's own child id, so
    // a prefix match would wrongly take it.
    b.ChildInitiated("drelk-notify-run-1-late", "DrelkNotifyWorkflow");
    EXPECT_FALSE(NoticeOf(b.Poll().history(), "run-1").child);
    b.PatchRecorded("deliver-in-run")
        .SideEffectRecorded("DeliverDrelkNotification", std::string(R"({"ops":{"state":"delivered"},"gone":{"state":"gave_up","error":"answered HTTP 410"}})"))
        .ChildInitiated("drelk-notify-run-1", "DrelkNotifyWorkflow");
    auto told = NoticeOf(b.Poll().history(), "run-1");
    EXPECT_TRUE(told.child);
    // Must stop the test when there is no marker, because the next check dereferences the
    // optional.
    ASSERT_TRUE(told.firstDone);
    EXPECT_EQ(RecordsOf(*told.firstDone),
              (std::vector<NotificationRecord>{{.Target = "ops", .State = "delivered"},
                                               {.Target = "gone", .State = "gave_up", .Error = "answered HTTP 410"}}));
    // The same history asked about another run finds no child, since the id must fit the run
    // given.
    EXPECT_FALSE(NoticeOf(b.Poll().history(), "run-2").child);
    EXPECT_TRUE(RecordsOf("not json").empty());
}

}  // namespace
}  // namespace drelk::history
