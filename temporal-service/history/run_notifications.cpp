/*
 * Fills in what a page of run records says about notifications, in two independent passes over the
 * caller's vector. AddNotifications works run by run: it reads the run's history, lets NoticeOf
 * pick out the first attempts' answer and the child's start, and merges the records from that
 * answer with those from the child. AddMoments instead asks visibility once for the late and slow
 * children of all the records and matches them back by workflow id. Both share one deadline over
 * all their calls and stop at the first error other than a tolerated NotFound, leaving records
 * already filled as they are.
 */
#include "temporal-service/history/run_notifications.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/json/escape.h"

#include "platform/temporal/client/workflows.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/runtime/workflow_task.h"
#include "temporal-service/notify/notify_workflow.h"
#include "temporal/api/history/v1/message.pb.h"
#include "temporal/api/workflow/v1/message.pb.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::history {

namespace tc = platform::temporal;
namespace bj = boost::json;

namespace {

// The child's result: {"ops":{"state":"delivered"},"chat":{"state":"gave_up","error":"..."}}.
std::vector<api::NotificationRecord> fromResult(const tc::historyv1::HistoryEvent& close) {
    // A child that closed in any other way, such as by failing or being terminated, carries no
    // result and so yields no records.
    if (!close.has_workflow_execution_completed_event_attributes()) return {};
    auto texts = tc::DecodeTexts(close.workflow_execution_completed_event_attributes().result(), 1);
    if (!texts) return {};
    return RecordsOf((*texts)[0]);
}

// What the run's notification child tells (none when it is gone).
platform::Result<std::vector<api::NotificationRecord>> childNotifications(tc::Client& client, const std::string& runId,
                                                                          tc::Deadline deadline);

}  // namespace

// Lenient by design of its checks: text that is not a JSON object gives an empty list, and a
// member that is not an object is skipped. From {"ops":{"state":"delivered"},"x":1} comes one
// record, for ops. A missing or non-string state or error leaves that field at its default.
std::vector<api::NotificationRecord> RecordsOf(std::string_view summaryJson) {
    std::vector<api::NotificationRecord> out;
    bj::error_code ec;
    // This overload reports bad JSON through ec; the one without it would throw.
    bj::value v = bj::parse(bj::string_view(summaryJson.data(), summaryJson.size()), ec);
    if (ec || !v.is_object()) return out;
    for (const auto& [target, end] : v.get_object()) {
        if (!end.is_object()) continue;
        api::NotificationRecord n{.Target = std::string(target)};
        if (const bj::value* s = end.get_object().if_contains("state"); s != nullptr && s->is_string()) {
            n.State = std::string(s->get_string());
        }
        if (const bj::value* e = end.get_object().if_contains("error"); e != nullptr && e->is_string()) {
            n.Error = std::string(e->get_string());
        }
        out.push_back(std::move(n));
    }
    return out;
}

RunNotice NoticeOf(const tc::historyv1::History& run, std::string_view runId) {
    RunNotice notice;
    // The empty type selects the child for the run's outcome, not a late or slow one.
    // childNotifications looks it up with the bare run id, so both ways of building the id must
    // agree.
    const std::string childId = notify::NotifyWorkflowId(notify::NoticeKey(runId, {}));
    // Reads to the end of the history without stopping early, so if several matching markers
    // decode, the last one counts. A marker that does not decode changes nothing.
    for (const auto& e : run.events()) {
        if (e.has_marker_recorded_event_attributes() &&
            e.marker_recorded_event_attributes().marker_name() == notify::kDeliverActivityType) {
            auto done = tc::SideEffectOutcome(e.marker_recorded_event_attributes());
            if (done) notice.firstDone = std::move(*done);
        } else if (e.has_start_child_workflow_execution_initiated_event_attributes() &&
                   e.start_child_workflow_execution_initiated_event_attributes().workflow_id() == childId) {
            notice.child = true;
        }
    }
    return notice;
}

// The close event decides which source is used: when it is given, the description's pending
// activities are ignored.
std::vector<api::NotificationRecord> NotificationsOf(const tc::wsv1::DescribeWorkflowExecutionResponse& child,
                                                     const tc::historyv1::HistoryEvent* closeEvent) {
    if (closeEvent != nullptr) return fromResult(*closeEvent);
    std::vector<api::NotificationRecord> out;
    for (const auto& pending : child.pending_activities()) {
        api::NotificationRecord n{.Target = pending.activity_id(), .State = "pending"};
        // Attempt 1 without a failure stays pending. Attempt 2, or a recorded failure on attempt
        // 1, makes it failing; the error is set only when a last failure is present.
        if (pending.attempt() > 1 || pending.has_last_failure()) {
            n.State = "failing";
            if (pending.has_last_failure()) n.Error = pending.last_failure().message();
        }
        out.push_back(std::move(n));
    }
    return out;
}

platform::Result<void> AddNotifications(tc::Client& client, std::vector<api::RunRecord>& records,
                                        tc::Deadline deadline) {
    for (api::RunRecord& r : records) {
        if (!r.ClosedAt) continue;
        tc::commonv1::WorkflowExecution execution;
        execution.set_workflow_id(r.WorkflowID);
        execution.set_run_id(r.RunID);
        auto run = tc::RunHistory(client, execution, deadline);
        // A run whose history is gone is passed over, so one vanished run does not cost the whole
        // page its answer.
        if (!run && run.error().NotFound()) continue;
        if (!run) return platform::fail(run.error());
        const RunNotice notice = NoticeOf(*run, r.RunID);
        // Leaves Notifications untouched for a run that told nobody. A run whose child has since
        // vanished goes on and may get an empty list instead.
        if (!notice.firstDone && !notice.child) continue;
        std::vector<api::NotificationRecord> told = notice.firstDone ? RecordsOf(*notice.firstDone)
                                                                     : std::vector<api::NotificationRecord>{};
        if (notice.child) {
            auto child = childNotifications(client, r.RunID, deadline);
            if (!child) return platform::fail(child.error());
            told.insert(told.end(), child->begin(), child->end());
        }
        // The two sources are appended one after the other; sorting by target gives an order that
        // does not depend on which of them told it.
        std::sort(told.begin(), told.end(), [](const auto& a, const auto& b) { return a.Target < b.Target; });
        r.Notifications = std::move(told);
    }
    return {};
}

namespace {

platform::Result<std::vector<api::NotificationRecord>> childNotifications(tc::Client& client, const std::string& runId,
                                                                          tc::Deadline deadline) {
    auto child = tc::DescribeWorkflow(client, notify::NotifyWorkflowId(runId), "", deadline);
    if (!child && child.error().NotFound()) return std::vector<api::NotificationRecord>{};
    if (!child) return platform::fail(child.error());
    const auto& info = child->workflow_execution_info();
    if (info.status() == tc::enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING) return NotificationsOf(*child, nullptr);
    // Uses the execution from the description, so the close event belongs to the same run whose
    // status was just checked.
    auto close = tc::CloseEvent(client, info.execution(), deadline);
    // The child can disappear between the two calls, and that counts the same as not finding it at
    // first.
    if (!close && close.error().NotFound()) return std::vector<api::NotificationRecord>{};
    if (!close) return platform::fail(close.error());
    return NotificationsOf(*child, &*close);
}

}  // namespace

// Lists two ids per record, so 20 records give 40. The records must not be empty, or the list
// would read IN (); AddMoments returns before that can happen.
std::string MomentsQuery(const std::vector<api::RunRecord>& records) {
    std::string ids;
    for (const api::RunRecord& r : records) {
        for (std::string_view type : {notify::kRunLate, notify::kRunSlow}) {
            if (!ids.empty()) ids.append(", ");
            platform::json::AppendJsonString(ids, notify::NotifyWorkflowId(notify::NoticeKey(r.RunID, type)));
        }
    }
    return fmt::format("WorkflowType = {:?} AND WorkflowId IN ({})", notify::kNotifyWorkflowType, ids);
}

platform::Result<void> AddMoments(tc::Client& client, std::vector<api::RunRecord>& records, tc::Deadline deadline) {
    if (records.empty()) return {};
    const std::string query = MomentsQuery(records);
    std::string token;
    do {
        // The page size equals the number of ids asked for, so one page normally suffices; the
        // loop still follows the token in case the server splits the answer.
        auto page = tc::ListWorkflowsPage(client, query, static_cast<int>(2 * records.size()), token, deadline);
        if (!page) return platform::fail(page.error());
        for (const auto& e : page->executions()) {
            const std::string& id = e.execution().workflow_id();
            for (api::RunRecord& r : records) {
                // Flags are only ever raised, so a child listed twice does no harm and a run
                // without one keeps the value it came with.
                if (id == notify::NotifyWorkflowId(notify::NoticeKey(r.RunID, notify::kRunLate))) r.Late = true;
                if (id == notify::NotifyWorkflowId(notify::NoticeKey(r.RunID, notify::kRunSlow))) r.Slow = true;
            }
        }
        token = page->next_page_token();
    } while (!token.empty());
    return {};
}

}  // namespace drelk::history
