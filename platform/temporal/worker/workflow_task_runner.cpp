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

// The deadline counts from this call, so the options are built right at the Call they serve.
// Within the 60 s total one attempt may take 10 s and the pause between attempts grows to 2 s at
// most; firing `stop` ends the retries early.
CallOptions answerOptions(const std::stop_token& stop) {
    return CallOptions{.deadline = after(kAnswerDeadline),
                       .retry = true,
                       .stop = stop,
                       .attemptTimeout = kReportAttemptTimeout,
                       .maxBackoff = kReportMaxBackoff};
}

void logUnanswered(const log::Logger& log, const Error& error, const char* what) {
    // A task the server no longer knows is logged under its own message, so `what` is used only
    // for the other errors.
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
    // Moves the commands out, so whatever is needed from them has to be read before this call.
    // Their order is kept.
    for (auto& c : commands) *req.add_commands() = std::move(c);
    req.set_identity(s.client->Identity());
    req.set_namespace_(s.client->Namespace());
    // Attached queries are keyed by id, and each answer goes under the same id. All are refused,
    // for example a query of type "status" with "unknown queryType status".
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
        // A cancel command carries only the number of the scheduled event. With scheduled_event_id
        // 5, event 5 is looked up and its activity_id taken; if no such event is in the history,
        // or it is of another kind, the command adds no id. The lookup therefore needs the
        // complete history, after FetchHistory.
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
                return DataLossError(fmt::format("history page holds event {} beyond the task's started event {}",
                                                 e.event_id(), task.started_event_id()));
            }
            *task.mutable_history()->add_events() = e;
        }
        token = r->next_page_token();
    }
    return {};
}

void StartActivity(const std::shared_ptr<WorkerShared>& s, SlotPool::Permit permit,
                   wsv1::PollActivityTaskQueueResponse task) {
    s->attempts.Begin();
    std::move(permit).Run([s, task = std::move(task)] { RunActivityTask(s, task); });
}

namespace {

// A task's commands, or the failure to answer instead, with the activity
// slots reserved for its eager starts. Blocks only to fetch history pages.
struct Prepared {
    std::vector<SlotPool::Permit> reserved;
    WorkflowTaskResult result;
};

Prepared prepare(const std::shared_ptr<WorkerShared>& s, wsv1::PollWorkflowTaskQueueResponse& task,
                 const std::stop_token& stop, bool mayBlock) {
    Prepared p;
    if (auto fetched = FetchHistory(*s, task, stop); !fetched) {
        p.result = std::unexpected(WorkflowTaskFailure{
            enumsv1::WORKFLOW_TASK_FAILED_CAUSE_WORKFLOW_WORKER_UNHANDLED_FAILURE, fetched.error(), false});
        return p;
    }
    WorkflowTaskEnv env{.taskQueue = s->taskQueue, .logger = s->logger, .reserveEagerSlot = [&] {
                            if (s->polling.stop_requested()) return false;
                            auto permit = s->activitySlots.TryAcquire();
                            if (!permit) return false;
                            p.reserved.push_back(std::move(*permit));
                            return true;
                        }, .mayBlock = mayBlock};
    p.result = ProcessWorkflowTask(task, s->registry, env);
    return p;
}

log::Logger taskLogger(const WorkerShared& s, const wsv1::PollWorkflowTaskQueueResponse& task) {
    return s.logger.with({{"WorkflowType", task.workflow_type().name()},
                          {"WorkflowID", task.workflow_execution().workflow_id()},
                          {"RunID", task.workflow_execution().run_id()}});
}

// The eager activity tasks of an accepted answer that cannot run here.
struct Refusal {
    wsv1::PollActivityTaskQueueResponse task;
    Error why;
};

// What follows an accepted answer: an attempt of the cancelled activities
// running here hears of it now rather than at its next heartbeat, and the
// eager activity tasks start on the slots reserved for them. Eager tasks are
// never queued on the server, so one without a slot, or one that comes back
// after polling stopped, must be handed back at once: returned, for a thread
// that may block. Does not block.
std::vector<Refusal> answered(const std::shared_ptr<WorkerShared>& s, const wsv1::PollWorkflowTaskQueueResponse& task,
                              const std::vector<std::string>& cancelled, std::vector<SlotPool::Permit>& reserved,
                              wsv1::RespondWorkflowTaskCompletedResponse& response) {
    for (const std::string& id : cancelled) {
        s->heartbeats.CancelLocally(task.workflow_execution().workflow_id(), task.workflow_execution().run_id(), id);
    }
    std::vector<Refusal> refused;
    for (auto& a : *response.mutable_activity_tasks()) {
        if (s->polling.stop_requested()) {
            refused.push_back({std::move(a), Error("worker is stopping", StatusCode::kUnavailable)});
            continue;
        }
        std::optional<SlotPool::Permit> permit;
        if (!reserved.empty()) {
            permit.emplace(std::move(reserved.back()));
            reserved.pop_back();
        } else if (auto extra = s->activitySlots.TryAcquire()) {
            permit.emplace(std::move(*extra));
        } else {
            refused.push_back({std::move(a), extra.error()});
            continue;
        }
        StartActivity(s, std::move(*permit), std::move(a));
    }
    return refused;
}

void refuse(const std::shared_ptr<WorkerShared>& s, const std::vector<Refusal>& refused) {
    for (const Refusal& r : refused) RefuseActivityTask(s, r.task, r.why);
}

// The answer as a blocking call, retried through an outage, and what follows
// it. On a thread that may block.
void answerBlocking(const std::shared_ptr<WorkerShared>& s, const wsv1::PollWorkflowTaskQueueResponse& task,
                    const std::vector<std::string>& cancelled, std::vector<SlotPool::Permit>& reserved,
                    const wsv1::RespondWorkflowTaskCompletedRequest& request) {
    const std::stop_token stop = s->stop.get_token();
    auto r = s->client->Call(&Stub::AsyncRespondWorkflowTaskCompleted, request, answerOptions(stop));
    if (!r) {
        if (!stop.stop_requested()) logUnanswered(taskLogger(*s, task), r.error(), "Failed to complete workflow task.");
        return;
    }
    refuse(s, answered(s, task, cancelled, reserved, *r));
}

// A workflow task's answer under way on the client's completion thread. It
// holds the task's workflow slot, and the slot's secured thread takes over
// what may block: a retry of the answer after a failed attempt, refusals of
// eager tasks. Stop cancels it, and waits for its end (WorkerShared).
class Answer final : public Completion {
public:
    Answer(WorkerShared& s, SlotPool::Permit permit, wsv1::PollWorkflowTaskQueueResponse task, Prepared prepared)
        : s_(s), permit_(std::move(permit)), task_(std::move(task)), reserved_(std::move(prepared.reserved)) {
        cancelled_ = cancelledActivities(task_, *prepared.result);
        request_ = completion(s_, task_, std::move(*prepared.result));
    }

    // Starts the first attempt; false when the client is closed (nothing
    // started). The answer may end, and delete itself, before this returns.
    bool Start() {
        // Before the start: a context cancelled before its call begins cancels the call.
        cancelOnStop_.emplace(s_.stop.get_token(), Canceller{&call_.context});
        return s_.client->StartAsync(&Stub::AsyncRespondWorkflowTaskCompleted, request_,
                                     std::min(after(kAnswerDeadline), after(kReportAttemptTimeout)), &call_, this);
    }

    void Done() override {
        WorkerShared& s = s_;
        try {
            finish();
        } catch (const std::exception& e) {
            s.logger.error("Worker thread failed; restarting it.", {{"Thread", "workflow task answer"}, {"Error", e.what()}});
        }
        delete this;
        s.answers.End();  // the last touch of the worker's state
    }

private:
    struct Canceller {
        grpc::ClientContext* context;
        void operator()() const { context->TryCancel(); }
    };

    void finish() {
        s_.client->EndAsync(call_);
        cancelOnStop_.reset();
        const std::shared_ptr<WorkerShared> s = s_.shared_from_this();
        const std::stop_token stop = s_.stop.get_token();
        if (call_.status.ok()) {
            std::vector<Refusal> refused = answered(s, task_, cancelled_, reserved_, call_.response);
            if (!refused.empty()) {
                std::move(permit_).Run([s, refused = std::move(refused)] { refuse(s, refused); });
            }
            return;
        }
        const Error error =
            RpcFailure(call_.status.error_code(), call_.status.error_message(), call_.status.error_details());
        const bool again = (IsTransient(error) || error.Is(StatusCode::kDeadlineExceeded)) && !stop.stop_requested();
        if (!again) {
            if (!stop.stop_requested()) logUnanswered(taskLogger(s_, task_), error, "Failed to complete workflow task.");
            return;
        }
        // Retried with the same request on the slot's thread, as a blocking
        // answer would be (shared: a task function is copyable, the slots are not).
        struct Retry {
            wsv1::PollWorkflowTaskQueueResponse task;
            std::vector<std::string> cancelled;
            std::vector<SlotPool::Permit> reserved;
            wsv1::RespondWorkflowTaskCompletedRequest request;
        };
        auto retry = std::make_shared<Retry>(
            Retry{std::move(task_), std::move(cancelled_), std::move(reserved_), std::move(request_)});
        std::move(permit_).Run(
            [s, retry] { answerBlocking(s, retry->task, retry->cancelled, retry->reserved, retry->request); });
    }

    WorkerShared& s_;
    SlotPool::Permit permit_;
    wsv1::PollWorkflowTaskQueueResponse task_;
    std::vector<SlotPool::Permit> reserved_;
    std::vector<std::string> cancelled_;
    wsv1::RespondWorkflowTaskCompletedRequest request_;
    AsyncCall<wsv1::RespondWorkflowTaskCompletedResponse> call_;
    std::optional<std::stop_callback<Canceller>> cancelOnStop_;
};

void answerAsync(const std::shared_ptr<WorkerShared>& s, SlotPool::Permit permit, wsv1::PollWorkflowTaskQueueResponse task,
                 Prepared p) {
    s->answers.Begin();
    auto answer = std::make_unique<Answer>(*s, std::move(permit), std::move(task), std::move(p));
    if (!answer->Start()) {
        answer.reset();
        s->answers.End();
        return;  // the client is closed: the server times the task out
    }
    answer.release();  // deletes itself once its call has ended
}

// A task whose code has a side effect to run, on a slot's thread: it runs
// here, and the answer goes out as any other, under a slot of its own, without
// this thread waiting for it; with no slot free, this thread answers.
void runDeferred(const std::shared_ptr<WorkerShared>& s, wsv1::PollWorkflowTaskQueueResponse task) {
    auto permit = s->workflowSlots.TryAcquire();
    if (!permit) return RunWorkflowTask(s, std::move(task));
    const std::stop_token stop = s->stop.get_token();
    Prepared p = prepare(s, task, stop, true);
    if (!p.result) return respondFailed(*s, task, p.result.error(), taskLogger(*s, task), stop);
    answerAsync(s, std::move(*permit), std::move(task), std::move(p));
}

}  // namespace

void RunWorkflowTask(const std::shared_ptr<WorkerShared>& s, wsv1::PollWorkflowTaskQueueResponse task) {
    const std::stop_token stop = s->stop.get_token();
    if (task.has_query()) return refuseQuery(*s, task, stop);
    Prepared p = prepare(s, task, stop, true);
    if (!p.result) return respondFailed(*s, task, p.result.error(), taskLogger(*s, task), stop);
    const std::vector<std::string> cancelled = cancelledActivities(task, *p.result);
    answerBlocking(s, task, cancelled, p.reserved, completion(*s, task, std::move(*p.result)));
}

void AnswerWorkflowTask(const std::shared_ptr<WorkerShared>& s, SlotPool::Permit permit,
                        wsv1::PollWorkflowTaskQueueResponse task) {
    // A query or history still to fetch: blocking calls, on the slot's thread.
    if (task.has_query() || !task.next_page_token().empty()) {
        std::move(permit).Run([s, task = std::move(task)]() mutable { RunWorkflowTask(s, std::move(task)); });
        return;
    }
    Prepared p = prepare(s, task, s->stop.get_token(), false);
    if (!p.result && p.result.error().deferred) {
        // Its code has a side effect to run (a delivery): not here, where
        // every call's answer waits, but on the slot's thread; counted among
        // the answers under way, which Stop waits for.
        s->answers.Begin();
        std::move(permit).Run([s, task = std::move(task)]() mutable {
            runDeferred(s, std::move(task));
            s->answers.End();
        });
        return;
    }
    if (!p.result) {
        // Not run again: the runtime decides the same way on the same history.
        std::move(permit).Run([s, task = std::move(task), failure = std::move(p.result.error())] {
            respondFailed(*s, task, failure, taskLogger(*s, task), s->stop.get_token());
        });
        return;
    }
    answerAsync(s, std::move(permit), std::move(task), std::move(p));
}

}  // namespace platform::temporal::detail
