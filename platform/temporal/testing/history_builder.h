// Builds workflow histories and polled workflow tasks for replay tests (and the
// fuzz seeds), and a workflow they replay: two texts in, one retried activity
// run with them, its result out.
//
// Threads: a builder belongs to the test that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/temporal/proto/api.h"
#include <google/protobuf/util/time_util.h>
#include "temporal/api/history/v1/message.pb.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/runtime/workflow.h"

namespace platform::temporal::testing {

// Builds a workflow history in memory, event by event, and wraps it as a polled workflow task.
// Events are only ever appended, so ids run 1, 2, 3 in call order and a caller finds the id of an
// earlier event by counting. Later steps take such an id to point back at what they answer, and
// nothing checks that it names an event of the right kind. A few steps append nothing and edit the
// last event instead, so they must directly follow the step they complete. The steps return the
// builder for chaining; Poll copies what has been built so far. A workflow at the end, with a
// ready-made history, gives replays something to run.
class HistoryBuilder {
public:
    // The type goes both into the started event and into the polled task, so the two agree. The
    // default is the name the workflow below is registered under.
    explicit HistoryBuilder(std::string workflowType = "OneActivityWorkflow") : workflowType_(std::move(workflowType)) {}

    // Takes payloads as they are, for input that is not a plain list of texts; the overload for
    // texts encodes them and ends up here.
    HistoryBuilder& Started(const commonv1::Payloads& input) {
        auto& a = *add(enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_STARTED).mutable_workflow_execution_started_event_attributes();
        a.mutable_workflow_type()->set_name(workflowType_);
        a.mutable_task_queue()->set_name("queue");
        *a.mutable_input() = input;
        a.set_attempt(1);
        return *this;
    }
    // Started with what a schedule hands a run about the run before it.
    HistoryBuilder& StartedAfter(const std::vector<std::string>& args, const std::optional<std::string>& lastResult,
                                 const std::optional<std::string>& lastFailure) {
        // Appends the started event first, so the last event edited below is that one.
        Started(args);
        auto& a = *history_.mutable_events(history_.events_size() - 1)->mutable_workflow_execution_started_event_attributes();
        // An absent optional leaves the field unset, while a present but empty text still sets it:
        // the two read differently through the message's has_ accessor.
        if (lastResult) *a.mutable_last_completion_result() = EncodeTexts({*lastResult});
        if (lastFailure) a.mutable_continued_failure()->set_message(*lastFailure);
        return *this;
    }
    HistoryBuilder& Started(const std::vector<std::string>& args) { return Started(EncodeTexts(args)); }
    // The started event (the last event) as a schedule writes it: the
    // nominal time in the search attribute TemporalScheduledStartTime.
    HistoryBuilder& ScheduledFor(std::int64_t unixSeconds) {
        // Must come straight after Started or StartedAfter. The attributes of an event are a
        // protobuf oneof, so asking for the started attributes of another kind of event would
        // replace the ones it has.
        auto& a = *history_.mutable_events(history_.events_size() - 1)->mutable_workflow_execution_started_event_attributes();
        google::protobuf::Timestamp t;
        t.set_seconds(unixSeconds);
        commonv1::Payload p;
        (*p.mutable_metadata())["encoding"] = "json/plain";
        (*p.mutable_metadata())["type"] = "Datetime";
        // The payload is marked json/plain, so the time has to be a JSON string with its quotes: 0
        // becomes "1970-01-01T00:00:00Z", quotes included.
        p.set_data("\"" + google::protobuf::util::TimeUtil::ToString(t) + "\"");
        (*a.mutable_search_attributes()->mutable_indexed_fields())["TemporalScheduledStartTime"] = p;
        return *this;
    }

    // Scheduled + Started: the started event id of a task.
    HistoryBuilder& TaskStarted() {
        // Appends two events, so the ids that follow move by two. A following At stamps the second
        // one, which is also the one Poll looks for.
        add(enumsv1::EVENT_TYPE_WORKFLOW_TASK_SCHEDULED);
        add(enumsv1::EVENT_TYPE_WORKFLOW_TASK_STARTED);
        return *this;
    }
    HistoryBuilder& TaskCompleted() { return just(enumsv1::EVENT_TYPE_WORKFLOW_TASK_COMPLETED); }
    HistoryBuilder& TaskTimedOut() { return just(enumsv1::EVENT_TYPE_WORKFLOW_TASK_TIMED_OUT); }
    HistoryBuilder& TaskFailed() { return just(enumsv1::EVENT_TYPE_WORKFLOW_TASK_FAILED); }
    // Scheduled, Started and Completed in one go.
    HistoryBuilder& Task() { return TaskStarted().TaskCompleted(); }

    // The id is the activity's own name for itself and is separate from the event id. The steps
    // that start or close the activity take the event id, so a caller must know at which position
    // this event landed.
    HistoryBuilder& ActivityScheduled(const std::string& id, const std::string& type) {
        auto& a = *add(enumsv1::EVENT_TYPE_ACTIVITY_TASK_SCHEDULED).mutable_activity_task_scheduled_event_attributes();
        a.set_activity_id(id);
        a.mutable_activity_type()->set_name(type);
        return *this;
    }
    HistoryBuilder& ActivityStarted(std::int64_t scheduled) {
        add(enumsv1::EVENT_TYPE_ACTIVITY_TASK_STARTED)
            .mutable_activity_task_started_event_attributes()
            ->set_scheduled_event_id(scheduled);
        return *this;
    }
    HistoryBuilder& ActivityCompleted(std::int64_t scheduled, const std::string& result) {
        auto& a = *add(enumsv1::EVENT_TYPE_ACTIVITY_TASK_COMPLETED).mutable_activity_task_completed_event_attributes();
        a.set_scheduled_event_id(scheduled);
        // Assumes that ActivityStarted came directly after the schedule: scheduled 5 gives started
        // 6. With other events in between, this id would name one of those. The failed, timed out
        // and canceled steps count the same way.
        a.set_started_event_id(scheduled + 1);
        *a.mutable_result() = EncodeTexts({result});
        return *this;
    }
    HistoryBuilder& ActivityFailed(std::int64_t scheduled, const failurev1::Failure& failure) {
        auto& a = *add(enumsv1::EVENT_TYPE_ACTIVITY_TASK_FAILED).mutable_activity_task_failed_event_attributes();
        a.set_scheduled_event_id(scheduled);
        a.set_started_event_id(scheduled + 1);
        a.set_identity("7@worker@");
        // Marks the failure as final, whatever the given failure says about itself.
        a.set_retry_state(enumsv1::RETRY_STATE_NON_RETRYABLE_FAILURE);
        *a.mutable_failure() = failure;
        return *this;
    }
    HistoryBuilder& Signaled(const std::string& name, const std::vector<std::string>& input) {
        auto& a = *add(enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_SIGNALED).mutable_workflow_execution_signaled_event_attributes();
        a.set_signal_name(name);
        *a.mutable_input() = EncodeTexts(input);
        return *this;
    }
    HistoryBuilder& ActivityTimedOut(std::int64_t scheduled) {
        auto& a = *add(enumsv1::EVENT_TYPE_ACTIVITY_TASK_TIMED_OUT).mutable_activity_task_timed_out_event_attributes();
        a.set_scheduled_event_id(scheduled);
        a.set_started_event_id(scheduled + 1);
        a.set_retry_state(enumsv1::RETRY_STATE_TIMEOUT);
        a.mutable_failure()->set_message("activity StartToClose timeout");
        a.mutable_failure()->mutable_timeout_failure_info()->set_timeout_type(enumsv1::TIMEOUT_TYPE_START_TO_CLOSE);
        return *this;
    }
    // The schedule-to-start time-out: no attempt started in time, or (with
    // `lastFailure`) a retry after a failed attempt waited too long.
    HistoryBuilder& ActivityTimedOutWaiting(std::int64_t scheduled, const std::optional<std::string>& lastFailure = std::nullopt) {
        auto& a = *add(enumsv1::EVENT_TYPE_ACTIVITY_TASK_TIMED_OUT).mutable_activity_task_timed_out_event_attributes();
        // The started event id stays 0, unlike in ActivityTimedOut, because this time-out has no
        // started attempt to point at.
        a.set_scheduled_event_id(scheduled);
        a.set_retry_state(enumsv1::RETRY_STATE_TIMEOUT);  // as the dev server writes it: never retried
        a.mutable_failure()->set_message("activity ScheduleToStart timeout");
        a.mutable_failure()->mutable_timeout_failure_info()->set_timeout_type(enumsv1::TIMEOUT_TYPE_SCHEDULE_TO_START);
        // The earlier attempt's failure is nested as the cause, so the time-out itself remains the
        // outer failure.
        if (lastFailure) a.mutable_failure()->mutable_cause()->set_message(*lastFailure);
        return *this;
    }
    HistoryBuilder& CancelRequested() { return just(enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_CANCEL_REQUESTED); }
    HistoryBuilder& ActivityCancelRequested(std::int64_t scheduled) {
        add(enumsv1::EVENT_TYPE_ACTIVITY_TASK_CANCEL_REQUESTED)
            .mutable_activity_task_cancel_requested_event_attributes()
            ->set_scheduled_event_id(scheduled);
        return *this;
    }
    HistoryBuilder& ActivityCanceled(std::int64_t scheduled) {
        auto& a = *add(enumsv1::EVENT_TYPE_ACTIVITY_TASK_CANCELED).mutable_activity_task_canceled_event_attributes();
        a.set_scheduled_event_id(scheduled);
        a.set_started_event_id(scheduled + 1);
        return *this;
    }
    // The event id of this step is the `initiated` that the other child steps take. With the
    // abandon policy the child keeps running when its parent closes.
    HistoryBuilder& ChildInitiated(const std::string& workflowId, const std::string& type) {
        auto& a = *add(enumsv1::EVENT_TYPE_START_CHILD_WORKFLOW_EXECUTION_INITIATED)
                       .mutable_start_child_workflow_execution_initiated_event_attributes();
        a.set_workflow_id(workflowId);
        a.mutable_workflow_type()->set_name(type);
        a.set_parent_close_policy(enumsv1::PARENT_CLOSE_POLICY_ABANDON);
        return *this;
    }
    HistoryBuilder& ChildStarted(std::int64_t initiated, const std::string& runId) {
        auto& a = *add(enumsv1::EVENT_TYPE_CHILD_WORKFLOW_EXECUTION_STARTED)
                       .mutable_child_workflow_execution_started_event_attributes();
        a.set_initiated_event_id(initiated);
        a.mutable_workflow_execution()->set_run_id(runId);
        return *this;
    }
    HistoryBuilder& ChildStartFailed(std::int64_t initiated) {
        auto& a = *add(enumsv1::EVENT_TYPE_START_CHILD_WORKFLOW_EXECUTION_FAILED)
                       .mutable_start_child_workflow_execution_failed_event_attributes();
        a.set_initiated_event_id(initiated);
        a.set_cause(enumsv1::START_CHILD_WORKFLOW_EXECUTION_FAILED_CAUSE_WORKFLOW_ALREADY_EXISTS);
        return *this;
    }
    HistoryBuilder& ChildCompleted(std::int64_t initiated) {
        add(enumsv1::EVENT_TYPE_CHILD_WORKFLOW_EXECUTION_COMPLETED)
            .mutable_child_workflow_execution_completed_event_attributes()
            ->set_initiated_event_id(initiated);
        return *this;
    }
    // A marker recorded by the last completed task: a side effect's result
    // (or failure), or a patch taken.
    HistoryBuilder& SideEffectRecorded(const std::string& name, const Result<std::string>& outcome) {
        auto& a = *add(enumsv1::EVENT_TYPE_MARKER_RECORDED).mutable_marker_recorded_event_attributes();
        a.set_marker_name(name);
        // The marker belongs to the task that produced it, so a Task or TaskCompleted must come
        // earlier. After Started and Task the completed event is 4, and a marker appended as event
        // 5 points to 4.
        a.set_workflow_task_completed_event_id(lastCompleted());
        if (outcome) {
            *(*a.mutable_details())["result"].add_payloads() = EncodeText(*outcome);
        } else {
            // Only the message of the error is kept. No "result" entry is made in the details, so
            // a failed side effect can be told from one that returned an empty text.
            a.mutable_failure()->set_message(outcome.error().message);
        }
        return *this;
    }
    HistoryBuilder& PatchRecorded(const std::string& patchId) {
        auto& a = *add(enumsv1::EVENT_TYPE_MARKER_RECORDED).mutable_marker_recorded_event_attributes();
        // A patch is the same kind of event as a side effect; the marker name and the key of its
        // details tell them apart.
        a.set_marker_name("core_patch");
        a.set_workflow_task_completed_event_id(lastCompleted());
        *(*a.mutable_details())["patch_id"].add_payloads() = EncodeText(patchId);
        return *this;
    }
    // The server's clock on the last event.
    HistoryBuilder& At(std::int64_t unixSeconds) {
        // Needs at least one event, and stamps only the last: after Task() that is the completed
        // event, while the scheduled and started ones keep no time.
        history_.mutable_events(history_.events_size() - 1)->mutable_event_time()->set_seconds(unixSeconds);
        return *this;
    }
    HistoryBuilder& WorkflowCanceled() { return just(enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_CANCELED); }
    HistoryBuilder& WorkflowCompleted() { return just(enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_COMPLETED); }
    HistoryBuilder& TimerStarted(const std::string& id = "") {
        add(enumsv1::EVENT_TYPE_TIMER_STARTED).mutable_timer_started_event_attributes()->set_timer_id(id);
        return *this;
    }
    // `started` is the event id of the TimerStarted step and `id` the timer's own id. Both are
    // given by the caller and have to match that step.
    HistoryBuilder& TimerFired(std::int64_t started, const std::string& id) {
        auto& a = *add(enumsv1::EVENT_TYPE_TIMER_FIRED).mutable_timer_fired_event_attributes();
        a.set_started_event_id(started);
        a.set_timer_id(id);
        return *this;
    }
    HistoryBuilder& TimerCanceled(std::int64_t started, const std::string& id) {
        auto& a = *add(enumsv1::EVENT_TYPE_TIMER_CANCELED).mutable_timer_canceled_event_attributes();
        a.set_started_event_id(started);
        a.set_timer_id(id);
        return *this;
    }

    // The polled task whose started event is the last WorkflowTaskStarted.
    wsv1::PollWorkflowTaskQueueResponse Poll(int attempt = 1) const {
        wsv1::PollWorkflowTaskQueueResponse t;
        t.set_task_token("token");
        t.mutable_workflow_type()->set_name(workflowType_);
        t.mutable_workflow_execution()->set_workflow_id("wf-1");
        t.mutable_workflow_execution()->set_run_id("run-1");
        t.set_attempt(attempt);
        *t.mutable_history() = history_;
        // Later matches overwrite earlier ones, so the last started task wins. With Started, Task
        // and TaskStarted the events are 1, 2 to 4, and 5 to 6, which gives 6 rather than 3.
        // Without any started task the field stays 0.
        for (const auto& e : history_.events()) {
            if (e.event_type() == enumsv1::EVENT_TYPE_WORKFLOW_TASK_STARTED) t.set_started_event_id(e.event_id());
        }
        return t;
    }

private:
    historyv1::HistoryEvent& add(enumsv1::EventType type) {
        historyv1::HistoryEvent& e = *history_.add_events();
        // Read after the append, so the size is already the new event's position counted from 1.
        e.set_event_id(history_.events_size());
        e.set_event_type(type);
        return e;
    }
    std::int64_t lastCompleted() const {
        // Searches backwards, so that after several tasks the newest completed one is found; 0
        // means there is none yet.
        for (int i = history_.events_size() - 1; i >= 0; --i) {
            if (history_.events(i).event_type() == enumsv1::EVENT_TYPE_WORKFLOW_TASK_COMPLETED) return history_.events(i).event_id();
        }
        return 0;
    }
    HistoryBuilder& just(enumsv1::EventType type) {
        add(type);
        return *this;
    }

    std::string workflowType_;
    historyv1::History history_;
};

// Up to three attempts, the first included, with waits of 1 s and then 2 s between them; the 60 s
// cap is not reached with so few. The two hours limit a single attempt, not all of them together.
// An error of type "PermanentError" ends the retries at once.
inline ActivityOptions RetryingOptions() {
    using namespace std::chrono_literals;
    return {.startToCloseTimeout = 2h,
            .retryPolicy = RetryPolicy{.initialInterval = 1s,
                                       .backoffCoefficient = 2.0,
                                       .maximumInterval = 60s,
                                       .maximumAttempts = 3,
                                       .nonRetryableErrorTypes = {"PermanentError"}}};
}

// Registered as "OneActivityWorkflow"; runs the activity "DoWork" once.
inline Workflow<std::string> OneActivityWorkflow(WorkflowContext& ctx, std::string name, std::string input) {
    // The two texts are taken by value, so the coroutine frame owns them across the suspension
    // below. `ctx` is a reference and has to outlive the coroutine.
    auto log = ctx.Logger();
    log.info("Starting workflow", {{"name", name}, {"input", input}});
    // The single command of this workflow. Replay matches commands against the recorded events, so
    // another activity type here, or a further command before it, would no longer fit the
    // histories built by ActivityRunning.
    Result<std::string> r = co_await ctx.ExecuteActivity("DoWork", RetryingOptions(), name, input);
    if (!r) {
        log.error("Workflow failed", {{"name", name}, {"error", r.error()}});
        // The activity's error is passed on unchanged as the workflow's own outcome.
        co_return std::unexpected(r.error());
    }
    log.info("Workflow completed", {{"name", name}, {"result", *r}});
    co_return *r;
}

// The history most replays share: a run of OneActivityWorkflow ("job", "/r.yaml") up
// to the start of its activity "5"; chain what follows onto it.
inline HistoryBuilder ActivityRunning() {
    HistoryBuilder b;
    // Started is event 1, Task 2 to 4, the schedule 5 and the activity's start 6. The 5 passed to
    // ActivityStarted is that event id; the activity id "5" merely has the same digit. What is
    // chained on also takes 5, as in ActivityCompleted(5, "ok"). The steps return a reference, so
    // a chain begun on the returned temporary must be copied into a builder, or polled, within the
    // same expression.
    b.Started({"job", "/r.yaml"}).Task().ActivityScheduled("5", "DoWork").ActivityStarted(5);
    return b;
}

}  // namespace platform::temporal::testing
