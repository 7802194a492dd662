#include "temporal-service/history/run_notifications.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/json/escape.h"

#include "platform/temporal/client/workflows.h"
#include "platform/temporal/runtime/payload.h"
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
    std::vector<api::NotificationRecord> out;
    if (!close.has_workflow_execution_completed_event_attributes()) return out;
    auto texts = tc::DecodeTexts(close.workflow_execution_completed_event_attributes().result(), 1);
    if (!texts) return out;
    bj::error_code ec;
    bj::value v = bj::parse((*texts)[0], ec);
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

}  // namespace

std::vector<api::NotificationRecord> NotificationsOf(const tc::wsv1::DescribeWorkflowExecutionResponse& child,
                                                     const tc::historyv1::HistoryEvent* closeEvent) {
    if (closeEvent != nullptr) return fromResult(*closeEvent);
    std::vector<api::NotificationRecord> out;
    for (const auto& pending : child.pending_activities()) {
        api::NotificationRecord n{.Target = pending.activity_id(), .State = "pending"};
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
        auto child = tc::DescribeWorkflow(client, notify::NotifyWorkflowId(r.RunID), "", deadline);
        if (!child && child.error().NotFound()) continue;
        if (!child) return platform::fail(child.error());
        const auto& info = child->workflow_execution_info();
        if (info.status() == tc::enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING) {
            r.Notifications = NotificationsOf(*child, nullptr);
            continue;
        }
        auto close = tc::CloseEvent(client, info.execution(), deadline);
        if (!close && close.error().NotFound()) continue;
        if (!close) return platform::fail(close.error());
        r.Notifications = NotificationsOf(*child, &*close);
    }
    return {};
}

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
        auto page = tc::ListWorkflowsPage(client, query, static_cast<int>(2 * records.size()), token, deadline);
        if (!page) return platform::fail(page.error());
        for (const auto& e : page->executions()) {
            const std::string& id = e.execution().workflow_id();
            for (api::RunRecord& r : records) {
                if (id == notify::NotifyWorkflowId(notify::NoticeKey(r.RunID, notify::kRunLate))) r.Late = true;
                if (id == notify::NotifyWorkflowId(notify::NoticeKey(r.RunID, notify::kRunSlow))) r.Slow = true;
            }
        }
        token = page->next_page_token();
    } while (!token.empty());
    return {};
}

}  // namespace drelk::history
