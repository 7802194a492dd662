#include "platform/temporal/worker/workflow_task_runner.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/temporal/client/call.h"
#include "platform/temporal/runtime/failure.h"
#include "platform/temporal/runtime/workflow_task.h"
#include "platform/temporal/worker/activity_runner.h"

namespace platform::temporal::detail {
namespace {

using namespace std::chrono_literals;

// A workflow task times out on the server after 10 s by default and is then
// scheduled again; answering past a minute is of no use.
constexpr auto kAnswerDeadline = 60s;

CallOptions answerOptions(const std::stop_token& stop) {
    return CallOptions{.deadline = after(kAnswerDeadline),
                       .retry = true,
                       .stop = stop,
                       .attemptTimeout = kReportAttemptTimeout,
                       .maxBackoff = kReportMaxBackoff};
}

void logUnanswered(const log::Logger& log, const Error& error, const char* what) {
    if (error.NotFound()) {
        log.warn("Workflow task is gone on the server; not answered.", {{"Error", error}});
    } else {
        log.warn(what, {{"Error", error}});
    }
}

void respondFailed(const WorkerShared& s, const wsv1::PollWorkflowTaskQueueResponse& task,
                   const WorkflowTaskFailure& failure, const log::Logger& log, const std::stop_token& stop) {
    log.warn("Failed to process workflow task.",
             {{"Error", failure.error}, {"Cause", enumsv1::WorkflowTaskFailedCause_Name(failure.cause)},
              {"TaskAttempt", task.attempt()}});
    if (task.attempt() > 1) return;  // later attempts are left to time out, so a broken task does not spin
    wsv1::RespondWorkflowTaskFailedRequest req;
    req.set_task_token(task.task_token());
    req.set_cause(failure.cause);
    *req.mutable_failure() = ToFailure(failure.error);
    req.set_identity(s.client->Identity());
    req.set_namespace_(s.client->Namespace());
    auto r = s.client->Call(&Stub::AsyncRespondWorkflowTaskFailed, req, answerOptions(stop));
    if (!r && !stop.stop_requested()) logUnanswered(log, r.error(), "Failed to report workflow task failure.");
}

// This runtime answers no queries; saying so at once spares the caller the query's timeout.
void refuseQuery(const WorkerShared& s, const wsv1::PollWorkflowTaskQueueResponse& task, const std::stop_token& stop) {
    wsv1::RespondQueryTaskCompletedRequest req;
    req.set_task_token(task.task_token());
    req.set_completed_type(enumsv1::QUERY_RESULT_TYPE_FAILED);
    req.set_error_message("unknown queryType " + task.query().query_type());
    req.set_namespace_(s.client->Namespace());
    (void)s.client->Call(&Stub::AsyncRespondQueryTaskCompleted, req,
                         {.deadline = after(kCallDeadline), .retry = true, .stop = stop});
}

wsv1::RespondWorkflowTaskCompletedRequest completion(const WorkerShared& s,
                                                     const wsv1::PollWorkflowTaskQueueResponse& task,
                                                     std::vector<commandv1::Command> commands) {
    wsv1::RespondWorkflowTaskCompletedRequest req;
    req.set_task_token(task.task_token());
    for (auto& c : commands) *req.add_commands() = std::move(c);
    req.set_identity(s.client->Identity());
    req.set_namespace_(s.client->Namespace());
    for (const auto& [id, query] : task.queries()) {
        auto& answer = (*req.mutable_query_results())[id];
        answer.set_result_type(enumsv1::QUERY_RESULT_TYPE_FAILED);
        answer.set_error_message("unknown queryType " + query.query_type());
    }
    return req;
}

// The activities whose cancellation `commands` ask for, by activity id: the
// history names the activity each cancel's scheduled event belongs to.
std::vector<std::string> cancelledActivities(const wsv1::PollWorkflowTaskQueueResponse& task,
                                             const std::vector<commandv1::Command>& commands) {
    std::vector<std::string> ids;
    for (const auto& c : commands) {
        if (c.command_type() != enumsv1::COMMAND_TYPE_REQUEST_CANCEL_ACTIVITY_TASK) continue;
        const std::int64_t scheduled = c.request_cancel_activity_task_command_attributes().scheduled_event_id();
        const auto& events = task.history().events();
        const auto it = std::ranges::find_if(events, [&](const auto& e) { return e.event_id() == scheduled; });
        if (it != events.end() && it->has_activity_task_scheduled_event_attributes()) {
            ids.push_back(it->activity_task_scheduled_event_attributes().activity_id());
        }
    }
    return ids;
}

}  // namespace

Result<void> FetchHistory(const WorkerShared& s, wsv1::PollWorkflowTaskQueueResponse& task,
                          const std::stop_token& stop) {
    std::string token = task.next_page_token();
    while (!token.empty()) {
        wsv1::GetWorkflowExecutionHistoryRequest req;
        req.set_namespace_(s.client->Namespace());
        *req.mutable_execution() = task.workflow_execution();
        req.set_next_page_token(token);
        auto r = s.client->Call(&Stub::AsyncGetWorkflowExecutionHistory, req,
                                {.deadline = after(kCallDeadline), .retry = true, .stop = stop});
        if (!r) return fail(Error::wrap("failed to fetch workflow history", r.error()));
        for (const auto& e : r->history().events()) {
            if (e.event_id() > task.started_event_id()) {
                return fail(Error(fmt::format("history page holds event {} beyond the task's started event {}",
                                              e.event_id(), task.started_event_id())));
            }
            *task.mutable_history()->add_events() = e;
        }
        token = r->next_page_token();
    }
    return {};
}

void StartActivity(const std::shared_ptr<WorkerShared>& s, SlotPool::Permit permit,
                   wsv1::PollActivityTaskQueueResponse task) {
    s->beginAttempt();
    std::move(permit).Run([s, task = std::move(task)] { RunActivityTask(s, task); });
}

void RunWorkflowTask(const std::shared_ptr<WorkerShared>& s, wsv1::PollWorkflowTaskQueueResponse task) {
    const std::stop_token stop = s->stop.get_token();
    if (task.has_query()) return refuseQuery(*s, task, stop);
    const log::Logger log = s->logger.with({{"WorkflowType", task.workflow_type().name()},
                                            {"WorkflowID", task.workflow_execution().workflow_id()},
                                            {"RunID", task.workflow_execution().run_id()}});
    std::vector<SlotPool::Permit> reserved;  // activity slots held for eager starts
    WorkflowTaskResult result;
    if (auto fetched = FetchHistory(*s, task, stop); !fetched) {
        result = std::unexpected(WorkflowTaskFailure{enumsv1::WORKFLOW_TASK_FAILED_CAUSE_WORKFLOW_WORKER_UNHANDLED_FAILURE,
                                                     fetched.error()});
    } else {
        WorkflowTaskEnv env{.taskQueue = s->taskQueue, .logger = s->logger, .reserveEagerSlot = [&] {
                                if (s->polling.stop_requested()) return false;
                                auto permit = s->activitySlots.TryAcquire();
                                if (!permit) return false;
                                reserved.push_back(std::move(*permit));
                                return true;
                            }};
        result = ProcessWorkflowTask(task, s->registry, env);
    }
    if (!result) return respondFailed(*s, task, result.error(), log, stop);

    const std::vector<std::string> cancelled = cancelledActivities(task, *result);
    auto r = s->client->Call(&Stub::AsyncRespondWorkflowTaskCompleted, completion(*s, task, std::move(*result)),
                             answerOptions(stop));
    if (!r) {
        if (!stop.stop_requested()) logUnanswered(log, r.error(), "Failed to complete workflow task.");
        return;
    }
    // The server has recorded the cancellations: an attempt of them running
    // here hears of it now rather than at its next heartbeat.
    for (const std::string& id : cancelled) {
        s->heartbeats.CancelLocally(task.workflow_execution().workflow_id(), task.workflow_execution().run_id(), id);
    }
    // Eager activity tasks are never queued on the server: run them here, on
    // the reserved slots; one without a slot, or one that comes back after
    // polling stopped, is handed back at once.
    for (auto& a : *r->mutable_activity_tasks()) {
        std::optional<SlotPool::Permit> permit;
        if (s->polling.stop_requested()) {
            RefuseActivityTask(s, a, Error("worker is stopping"));
            continue;
        }
        if (!reserved.empty()) {
            permit.emplace(std::move(reserved.back()));
            reserved.pop_back();
        } else if (auto extra = s->activitySlots.TryAcquire()) {
            permit.emplace(std::move(*extra));
        } else {
            RefuseActivityTask(s, a, extra.error());
            continue;
        }
        StartActivity(s, std::move(*permit), std::move(a));
    }
}

}  // namespace platform::temporal::detail
