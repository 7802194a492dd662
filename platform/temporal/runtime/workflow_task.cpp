/*
 * Carries out one workflow task: it replays the history from its first event, rebuilds the state
 * of the workflow coroutine and answers with the commands the current task makes, or with the
 * reason the task fails. Process() walks the events in order; a WorkflowTaskStarted event lets the
 * coroutine run, and the events between tasks answer the activities, timers, children and signals
 * it waits for. What the code asks for becomes a machine queued in unmatched_, and a later command
 * event in the history must match the front of that queue. Commands still queued at the end are
 * the result. The code must therefore make the same commands in the same order on each replay.
 */
#include "platform/temporal/runtime/workflow_task.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>
#include "temporal/api/workflowservice/v1/request_response.pb.h"

#include "platform/temporal/runtime/command_machines.h"
#include "platform/temporal/runtime/failure.h"
#include "platform/temporal/runtime/payload.h"

namespace platform::temporal {

namespace {

using detail::ActivityMachine;
using detail::CommandMachine;
using google::protobuf::util::TimeUtil;

// A step of the run through its history: done, or why the task fails.
using StepResult = std::expected<void, WorkflowTaskFailure>;

// The task fails, not the workflow run: no close command is made. The trailing false marks a
// failure that is not the deferral Process() reports with true.
std::unexpected<WorkflowTaskFailure> unhandled(Error e) {
    return std::unexpected(
        WorkflowTaskFailure{enumsv1::WORKFLOW_TASK_FAILED_CAUSE_WORKFLOW_WORKER_UNHANDLED_FAILURE, std::move(e), false});
}
std::unexpected<WorkflowTaskFailure> nondeterministic(Error e) {
    return std::unexpected(WorkflowTaskFailure{enumsv1::WORKFLOW_TASK_FAILED_CAUSE_NON_DETERMINISTIC_ERROR, std::move(e), false});
}

// Events that record a command sent by an earlier task. Process() hands each of them to
// matchCommand(), so a type listed here needs a queued command to match, or the task fails as
// non-deterministic.
bool isCommandEvent(enumsv1::EventType t) {
    switch (t) {
        case enumsv1::EVENT_TYPE_ACTIVITY_TASK_SCHEDULED:
        case enumsv1::EVENT_TYPE_ACTIVITY_TASK_CANCEL_REQUESTED:
        case enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_COMPLETED:
        case enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_FAILED:
        case enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_CANCELED:
        case enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_CONTINUED_AS_NEW:
        case enumsv1::EVENT_TYPE_TIMER_STARTED:
        case enumsv1::EVENT_TYPE_TIMER_CANCELED:
        case enumsv1::EVENT_TYPE_MARKER_RECORDED:
        case enumsv1::EVENT_TYPE_START_CHILD_WORKFLOW_EXECUTION_INITIATED:
        case enumsv1::EVENT_TYPE_REQUEST_CANCEL_EXTERNAL_WORKFLOW_EXECUTION_INITIATED:
        case enumsv1::EVENT_TYPE_SIGNAL_EXTERNAL_WORKFLOW_EXECUTION_INITIATED:
        case enumsv1::EVENT_TYPE_UPSERT_WORKFLOW_SEARCH_ATTRIBUTES:
        case enumsv1::EVENT_TYPE_WORKFLOW_PROPERTIES_MODIFIED:
        case enumsv1::EVENT_TYPE_NEXUS_OPERATION_SCHEDULED:
        case enumsv1::EVENT_TYPE_NEXUS_OPERATION_CANCEL_REQUESTED:
            return true;
        default:
            return false;
    }
}

// The scheduling event an activity result event answers, or 0.
std::int64_t answeredActivity(const historyv1::HistoryEvent& e) {
    switch (e.event_type()) {
        case enumsv1::EVENT_TYPE_ACTIVITY_TASK_STARTED:
            return e.activity_task_started_event_attributes().scheduled_event_id();
        case enumsv1::EVENT_TYPE_ACTIVITY_TASK_COMPLETED:
            return e.activity_task_completed_event_attributes().scheduled_event_id();
        case enumsv1::EVENT_TYPE_ACTIVITY_TASK_FAILED:
            return e.activity_task_failed_event_attributes().scheduled_event_id();
        case enumsv1::EVENT_TYPE_ACTIVITY_TASK_TIMED_OUT:
            return e.activity_task_timed_out_event_attributes().scheduled_event_id();
        case enumsv1::EVENT_TYPE_ACTIVITY_TASK_CANCELED:
            return e.activity_task_canceled_event_attributes().scheduled_event_id();
        default:
            // Zero can stand for "none" because history event ids start at 1.
            return 0;
    }
}

commonv1::RetryPolicy toProto(const RetryPolicy& p) {
    commonv1::RetryPolicy r;
    *r.mutable_initial_interval() = TimeUtil::MillisecondsToDuration(p.initialInterval.count());
    r.set_backoff_coefficient(p.backoffCoefficient);
    *r.mutable_maximum_interval() = TimeUtil::MillisecondsToDuration(p.maximumInterval.count());
    r.set_maximum_attempts(p.maximumAttempts);
    for (const auto& t : p.nonRetryableErrorTypes) r.add_non_retryable_error_types(t);
    return r;
}

// One run being driven over one task's history.
class Run final : public WorkflowContext {
public:
    // Both arguments are kept by reference, so the registry and the environment must outlive the
    // run.
    Run(const Registry& registry, const WorkflowTaskEnv& env) : registry_(registry), env_(env) {}
    // Members are destroyed in reverse order of declaration, which would take machines_,
    // receivers_ and state_ before workflow_. The explicit reset turns that round.
    ~Run() override { workflow_.reset(); }  // the frame refers to the machines: destroy it first

    [[nodiscard]] WorkflowTaskResult Process(const wsv1::PollWorkflowTaskQueueResponse& task);

    const WorkflowInfo& Info() const override { return info_; }
    // Takes the address of replaying_ rather than its value, so one logger follows the run from
    // replay to live. That address is good only while this Run exists.
    WorkflowLogger Logger() const override { return WorkflowLogger(logger_, &replaying_); }
    bool IsReplaying() const override { return replaying_; }
    ActivityFuture ExecuteActivity(std::string_view activityType, const ActivityOptions& options,
                                   std::vector<std::string> args) override;
    // The time of the WorkflowTaskStarted event, not the wall clock: it stands still while a
    // task's code runs and is the same on each replay.
    std::chrono::system_clock::time_point Now() const override { return now_; }
    ChildStartFuture StartChildWorkflow(std::string_view workflowType, const ChildWorkflowOptions& options,
                                        std::vector<std::string> args) override;
    TimerFuture StartTimer(std::chrono::milliseconds after) override;
    SignalFuture NextSignal(std::string_view name) override;
    // Looks up with find() so that asking about a signal creates no channel. The transparent
    // std::less<> on the map lets a string_view be searched without building a string.
    bool HasUnreadSignal(std::string_view name) const override {
        auto it = signals_.find(name);
        return it != signals_.end() && !it->second.unread.empty();
    }
    std::unexpected<Error> ContinueAsNew(std::vector<std::string> args) override;
    Result<std::string> SideEffect(std::string_view name, const std::function<Result<std::string>()>& fn) override;
    bool Patched(std::string_view patchId) override;

private:
    void indexMarkers(const wsv1::PollWorkflowTaskQueueResponse& task);
    // The next marker named `name` among those the replayed task recorded.
    const historyv1::MarkerRecordedEventAttributes* nextMarker(std::string_view name);
    [[nodiscard]] StepResult start(const wsv1::PollWorkflowTaskQueueResponse& task,
                                             const historyv1::HistoryEvent& event);
    [[nodiscard]] StepResult step();
    [[nodiscard]] StepResult close();
    [[nodiscard]] StepResult matchCommand(const historyv1::HistoryEvent& event);
    [[nodiscard]] StepResult answerActivity(const historyv1::HistoryEvent& event);
    [[nodiscard]] StepResult answerChild(const historyv1::HistoryEvent& event);
    [[nodiscard]] StepResult answerTimer(const historyv1::HistoryEvent& event);
    void cancelTimer(detail::TimerMachine& timer);
    [[nodiscard]] StepResult deliverSignal(const historyv1::HistoryEvent& event);
    void cancelRun();
    void add(std::unique_ptr<CommandMachine> machine);

    const Registry& registry_;
    const WorkflowTaskEnv& env_;
    WorkflowInfo info_;
    log::Logger logger_;        // worker pairs + run pairs
    bool replaying_ = true;     // read by the loggers handed to the code
    std::int64_t taskStartedId_ = 0;  // WorkflowTaskStarted of the task being executed
    std::chrono::system_clock::time_point now_{};  // its time
    std::optional<Workflow<std::string>> workflow_;
    bool begun_ = false;        // the function has been resumed once
    bool closed_ = false;       // a close command exists
    bool cancelRequested_ = false;

    // Shared with the activity, child and timer machines and the signal receivers, which are built
    // on it. step() takes the coroutines to resume from its ready queue, and close() reads its
    // known failures.
    detail::RunState state_;
    // Owns the machines and drops none before the run ends, so the raw pointers in unmatched_,
    // activities_, children_, timers_, openTimers_ and the futures stay good.
    std::vector<std::unique_ptr<CommandMachine>> machines_;  // every machine of the run
    std::deque<CommandMachine*> unmatched_;  // commands not yet seen in history, in order made
    // Never exceeds unmatched_.size(): matching lowers both, and removals of unsent commands look
    // only behind this prefix. With three entries and mustMatch_ at 2, only the third may still be
    // withdrawn.
    std::size_t mustMatch_ = 0;  // leading unmatched_ entries a replayed task has sent
    std::map<std::int64_t, ActivityMachine*> activities_;  // by scheduling event id
    std::map<std::int64_t, detail::ChildWorkflowMachine*> children_;  // by initiated event id
    std::map<std::int64_t, detail::TimerMachine*> timers_;  // by started event id
    // Timers stay listed after they fire or are cancelled. Those that ended on creation are not
    // added.
    std::vector<detail::TimerMachine*> openTimers_;  // every timer made, for the run's cancellation
    std::map<std::string, detail::SignalChannel, std::less<>> signals_;  // by signal name
    // Held by pointer so that a receiver keeps its address when the vector grows; channels and
    // futures refer to it.
    std::vector<std::unique_ptr<detail::SignalReceiver>> receivers_;     // every wait for a signal
    std::optional<std::vector<std::string>> continueAsNew_;  // the next run's arguments, once asked
    // Markers of the history by the WorkflowTaskCompleted of the task that
    // recorded them, in order, and how many of the replayed task's the code
    // has read back.
    std::map<std::int64_t, std::vector<const historyv1::MarkerRecordedEventAttributes*>> markers_;
    // A position within the markers of the task being replayed, shared by side effects and patches
    // and set back to 0 before each task's code runs.
    std::size_t markersRead_ = 0;
    std::map<std::string, bool, std::less<>> patches_;  // each patch's answer, once asked
    bool deferred_ = false;  // a side effect was reached live where it may not run
};

// The cast truncates to the clock's own tick: on a clock counting microseconds, 1,500 ns becomes 1
// µs.
std::chrono::system_clock::time_point timeOf(const google::protobuf::Timestamp& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(
            TimeUtil::TimestampToNanoseconds(t))));
}

WorkflowTaskResult Run::Process(const wsv1::PollWorkflowTaskQueueResponse& task) {
    const auto& events = task.history().events();
    const std::int64_t current = task.started_event_id();
    bool ranCurrent = false;
    // Must come before the walk: the code runs at WorkflowTaskStarted, while the markers that task
    // recorded stand later in the history.
    indexMarkers(task);
    for (int i = 0; i < events.size(); ++i) {
        const historyv1::HistoryEvent& e = events[i];
        // Events past the current task's start are not this task's to see; acting on them would
        // give the code answers too early.
        if (current > 0 && e.event_id() > current) break;
        StepResult outcome;
        enumsv1::EventType type = e.event_type();
        if (type == enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_STARTED) {
            outcome = start(task, e);
        } else if (type == enumsv1::EVENT_TYPE_WORKFLOW_TASK_STARTED) {
            // Only a task that completed sent commands, and its completion directly follows its
            // start. For example, a start at 3 followed by a completion at 4 is replayed, while a
            // start followed by a failure or timeout is passed over, unless it is the current one.
            bool completed = i + 1 < events.size() &&
                             events[i + 1].event_type() == enumsv1::EVENT_TYPE_WORKFLOW_TASK_COMPLETED;
            bool isCurrent = e.event_id() == current;
            if (!completed && !isCurrent) continue;  // a failed or timed-out task changed nothing
            // The previous replayed task's commands should all have met their events by now.
            // Anything left over means the code asked for something it did not ask for the first
            // time. Checking before step() also ensures mustMatch_ is 0 while workflow code runs,
            // which the ids worked out from unmatched_.size() need.
            if (mustMatch_ > 0) {
                return nondeterministic(Error(fmt::format(
                    "history mismatch: the workflow code made {} that the history does not hold",
                    detail::Describe(unmatched_.front()->Command())), StatusCode::kFailedPrecondition));
            }
            // Set before step(), since the code reads all of these while it runs: the mode, the
            // base for ids, the history length, the time and the marker position.
            replaying_ = !isCurrent;
            taskStartedId_ = e.event_id();
            info_.historyLength = e.event_id();
            now_ = timeOf(e.event_time());
            markersRead_ = 0;
            outcome = step();
            ranCurrent = ranCurrent || isCurrent;
        } else if (type == enumsv1::EVENT_TYPE_WORKFLOW_TASK_COMPLETED) {
            // Everything queued so far went out with this completion, so the events that follow
            // must account for all of it. Commands queued later belong to the next task.
            mustMatch_ = unmatched_.size();
        } else if (isCommandEvent(type)) {
            outcome = matchCommand(e);
        } else if (answeredActivity(e) != 0) {
            outcome = answerActivity(e);
        } else if (detail::AnsweredChild(e) != 0) {
            outcome = answerChild(e);
        } else if (type == enumsv1::EVENT_TYPE_TIMER_FIRED) {
            outcome = answerTimer(e);
        } else if (type == enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_SIGNALED) {
            outcome = deliverSignal(e);
        } else if (type == enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_CANCEL_REQUESTED) {
            // Acts at the event's place in the history, so on replay the cancellation falls
            // between the same two tasks.
            cancelRun();
        }
        // Branches that set no outcome, and events no branch handles, leave the default, which is
        // success.
        if (!outcome) return std::unexpected(std::move(outcome.error()));
    }
    if (deferred_) {
        return std::unexpected(WorkflowTaskFailure{enumsv1::WORKFLOW_TASK_FAILED_CAUSE_UNSPECIFIED,
                                                   Error("a side effect must run where the task may block",
                                                         StatusCode::kFailedPrecondition),
                                                   true});
    }
    if (!workflow_) return unhandled(Error("history holds no workflow execution started event", StatusCode::kDataLoss));
    // Without this check a history cut short would yield the commands of an older task, or none,
    // as if they were the answer.
    if (!ranCurrent) {
        return unhandled(Error(fmt::format("history ends before the task's started event {}", current), StatusCode::kDataLoss));
    }
    // The events up to the current start have taken their commands off the queue, so what remains
    // is new. Order matters, because the resulting events are later matched in this order.
    std::vector<commandv1::Command> commands;
    commands.reserve(unmatched_.size());
    for (CommandMachine* m : unmatched_) commands.push_back(m->Command());
    return commands;
}

namespace {

// TemporalScheduledStartTime of a start, a json/plain RFC 3339 text.
std::optional<std::chrono::system_clock::time_point> scheduledStartOf(
    const historyv1::WorkflowExecutionStartedEventAttributes& a) {
    const auto& fields = a.search_attributes().indexed_fields();
    const auto it = fields.find("TemporalScheduledStartTime");
    // A missing or malformed attribute gives no value rather than a failed task, as not every run
    // has a scheduled start.
    if (it == fields.end()) return std::nullopt;
    const std::string& data = it->second.data();
    // The size test comes first because a lone quote is both front and back, and size - 2 would
    // then wrap round. A quoted text of 22 characters yields the 20 inside.
    if (data.size() < 2 || data.front() != '"' || data.back() != '"') return std::nullopt;
    google::protobuf::Timestamp t;
    if (!TimeUtil::FromString(data.substr(1, data.size() - 2), &t)) return std::nullopt;
    return timeOf(t);
}

}  // namespace

StepResult Run::start(const wsv1::PollWorkflowTaskQueueResponse& task,
                                              const historyv1::HistoryEvent& event) {
    // A second started event is ignored; replacing the coroutine would lose the state built so
    // far.
    if (workflow_) return {};
    const auto& a = event.workflow_execution_started_event_attributes();
    // The type named by the task wins, and the event's is the fallback. The queue is taken from
    // the event first and from the environment if that is empty.
    info_.workflowType = task.workflow_type().name();
    if (info_.workflowType.empty()) info_.workflowType = a.workflow_type().name();
    info_.workflowId = task.workflow_execution().workflow_id();
    info_.runId = task.workflow_execution().run_id();
    info_.taskQueue = a.task_queue().name().empty() ? env_.taskQueue : a.task_queue().name();
    // An unset attempt reads as 0 in the message; attempts count from 1.
    info_.attempt = a.attempt() > 0 ? a.attempt() : 1;
    info_.startTime = timeOf(event.event_time());
    info_.scheduledStartTime = scheduledStartOf(a);
    info_.hasLastCompletionResult = a.has_last_completion_result() && a.last_completion_result().payloads_size() > 0;
    if (a.has_continued_failure()) info_.previousFailure = FailureText(a.continued_failure());
    logger_ = env_.logger.with({{"WorkflowType", info_.workflowType},
                                {"WorkflowID", info_.workflowId},
                                {"RunID", info_.runId},
                                {"Attempt", info_.attempt}});

    const Registry::WorkflowEntry* entry = registry_.FindWorkflow(info_.workflowType);
    if (entry == nullptr) {
        return unhandled(Error(fmt::format("unable to find workflow type: {}", info_.workflowType), StatusCode::kNotFound));
    }
    auto args = DecodeTexts(a.input(), entry->arity);
    if (!args) return unhandled(Error::wrap("cannot decode the workflow's arguments", args.error()));
    // Makes the coroutine, which refers to this Run; step() resumes it for the first time at a
    // WorkflowTaskStarted event, once the task's id and time are set.
    workflow_.emplace(entry->fn(*this, std::move(*args)));
    return {};
}

// Lets the code run until it can get no further. The first call starts it, and later calls resume
// what the events since the last task made ready.
StepResult Run::step() {
    if (!workflow_ || closed_) return {};
    if (!begun_) {
        begun_ = true;
        workflow_->Handle().resume();
    }
    // Handles are resumed first in, first out, which keeps the order the same on replay. Each is
    // popped before it is resumed, as the code it runs may queue more; those are taken in the same
    // task. The loop stops once the workflow function is done, even if handles remain.
    while (!state_.ready.empty() && !workflow_->Done()) {
        std::coroutine_handle<> h = state_.ready.front();
        state_.ready.pop_front();
        h.resume();
    }
    if (!workflow_->Done()) return {};
    return close();
}

StepResult Run::close() {
    // Leaves before closed_ is set or a command is made: the task fails and the run stays open.
    if (workflow_->Threw()) return unhandled(workflow_->TakeResult().error());
    Result<std::string> result = workflow_->TakeResult();
    closed_ = true;
    // Needs both the stored arguments and an error result. Code that calls ContinueAsNew() but
    // then returns a value completes normally.
    if (continueAsNew_ && !result) {
        add(std::make_unique<detail::CloseWorkflowMachine>(
            detail::ContinueAsNewCommand(info_.workflowType, info_.taskQueue, *continueAsNew_)));
    } else if (result) {
        add(std::make_unique<detail::CloseWorkflowMachine>(detail::CompleteWorkflowCommand(*result)));
    } else if (cancelRequested_ && IsCanceledError(result.error())) {
        add(std::make_unique<detail::CloseWorkflowMachine>(detail::CancelWorkflowCommand()));
    } else {
        add(std::make_unique<detail::CloseWorkflowMachine>(
            detail::FailWorkflowCommand(ToFailure(result.error(), state_.knownFailures))));
    }
    return {};
}

// Turns the call into a machine whose command waits in unmatched_, and hands back a future on it.
// matchCommand() later files the machine under its scheduling event so that answerActivity() can
// find it.
ActivityFuture Run::ExecuteActivity(std::string_view activityType, const ActivityOptions& options,
                                    std::vector<std::string> args) {
    using google::protobuf::util::TimeUtil;
    commandv1::ScheduleActivityTaskCommandAttributes a;
    // The id is the event id the scheduling event will get: the task's
    // WorkflowTaskCompleted takes started + 1, its commands follow in order.
    std::string id = options.activityId.empty()
                         ? std::to_string(taskStartedId_ + 2 + static_cast<std::int64_t>(unmatched_.size()))
                         : options.activityId;
    // For a task started at 3 the completion is 4, so with nothing queued the first id is 3 + 2 +
    // 0 = "5" and the next command's is "6". Replay arrives at the same ids, as they come from the
    // history and the queue alone.
    a.set_activity_id(id);
    a.mutable_activity_type()->set_name(std::string(activityType));
    std::string queue = options.taskQueue.empty() ? info_.taskQueue : options.taskQueue;
    a.mutable_task_queue()->set_name(queue);
    a.mutable_task_queue()->set_kind(enumsv1::TASK_QUEUE_KIND_NORMAL);
    *a.mutable_input() = EncodeTexts(args);
    *a.mutable_schedule_to_close_timeout() = TimeUtil::MillisecondsToDuration(options.scheduleToCloseTimeout.count());
    *a.mutable_schedule_to_start_timeout() = TimeUtil::MillisecondsToDuration(options.scheduleToStartTimeout.count());
    *a.mutable_start_to_close_timeout() = TimeUtil::MillisecondsToDuration(options.startToCloseTimeout.count());
    *a.mutable_heartbeat_timeout() = TimeUtil::MillisecondsToDuration(options.heartbeatTimeout.count());
    // An absent policy is left out of the command rather than sent as an empty one.
    if (options.retryPolicy) *a.mutable_retry_policy() = toProto(*options.retryPolicy);
    // The slot is asked for last: a replay, an opt-out or another task queue stops the chain
    // before any slot is taken. The function may be unset, hence the test before the call.
    bool eager = !replaying_ && !options.disableEagerExecution && queue == env_.taskQueue &&
                 env_.reserveEagerSlot && env_.reserveEagerSlot();
    a.set_request_eager_execution(eager);

    auto machine = std::make_unique<ActivityMachine>(state_, std::move(a));
    // Taken before the unique_ptr is moved away; the heap object itself does not move.
    ActivityMachine* m = machine.get();
    // The flag is set from an event in the history, so replay takes the same branch.
    if (cancelRequested_) {
        // A cancelled run schedules nothing more; the wait ends at once.
        m->Cancel();
        // Owned but not queued in unmatched_, so no command is sent and no event is expected.
        machines_.push_back(std::move(machine));
        return ActivityFuture(m);
    }
    if (!replaying_) logger_.debug("ExecuteActivity", {{"ActivityID", id}, {"ActivityType", activityType}});
    add(std::move(machine));
    return ActivityFuture(m);
}

ChildStartFuture Run::StartChildWorkflow(std::string_view workflowType, const ChildWorkflowOptions& options,
                                         std::vector<std::string> args) {
    commandv1::StartChildWorkflowExecutionCommandAttributes a;
    a.set_workflow_id(options.workflowId);
    a.mutable_workflow_type()->set_name(std::string(workflowType));
    a.mutable_task_queue()->set_name(options.taskQueue.empty() ? info_.taskQueue : options.taskQueue);
    a.mutable_task_queue()->set_kind(enumsv1::TASK_QUEUE_KIND_NORMAL);
    *a.mutable_input() = EncodeTexts(args);
    switch (options.parentClose) {
        case ParentClose::Terminate: a.set_parent_close_policy(enumsv1::PARENT_CLOSE_POLICY_TERMINATE); break;
        case ParentClose::Abandon: a.set_parent_close_policy(enumsv1::PARENT_CLOSE_POLICY_ABANDON); break;
        case ParentClose::RequestCancel: a.set_parent_close_policy(enumsv1::PARENT_CLOSE_POLICY_REQUEST_CANCEL); break;
    }
    if (!replaying_) {
        logger_.debug("StartChildWorkflow", {{"ChildWorkflowID", options.workflowId}, {"ChildWorkflowType", workflowType}});
    }
    auto machine = std::make_unique<detail::ChildWorkflowMachine>(state_, std::move(a));
    detail::ChildWorkflowMachine* m = machine.get();
    // The child's command must match an initiated event, whose id then becomes the key
    // answerChild() looks up.
    add(std::move(machine));
    return ChildStartFuture(m);
}

StepResult Run::answerChild(const historyv1::HistoryEvent& event) {
    // children_ is filled when the initiated event is matched, so an id not found there belongs to
    // a child this code never asked for.
    auto it = children_.find(detail::AnsweredChild(event));
    if (it == children_.end()) {
        return nondeterministic(Error(fmt::format("history mismatch: event {} ({}) answers a child workflow the "
                                                  "workflow code did not start", event.event_id(), detail::Describe(event)), StatusCode::kFailedPrecondition));
    }
    if (auto r = it->second->OnEvent(event); !r) return nondeterministic(r.error());
    return {};
}

TimerFuture Run::StartTimer(std::chrono::milliseconds after) {
    // The id is the event id the started event will get, as for activities.
    std::string id = std::to_string(taskStartedId_ + 2 + static_cast<std::int64_t>(unmatched_.size()));
    auto machine = std::make_unique<detail::TimerMachine>(state_, id, after);
    detail::TimerMachine* m = machine.get();
    // A zero or negative wait is over at once and leaves no command or event. It is tested before
    // the cancellation, so such a timer fires even in a cancelled run.
    if (after <= std::chrono::milliseconds::zero()) {
        m->FireNow();
        machines_.push_back(std::move(machine));
        return TimerFuture(m);
    }
    if (cancelRequested_) {
        // A cancelled run starts nothing more; the wait ends at once.
        m->Cancel();
        machines_.push_back(std::move(machine));
        return TimerFuture(m);
    }
    // Set only on timers that get a command, as only those have something to withdraw. Capturing
    // this is sound because the run owns the machine.
    m->OnCancel([this](detail::TimerMachine& t) { cancelTimer(t); });
    openTimers_.push_back(m);
    if (!replaying_) logger_.debug("NewTimer", {{"TimerID", id}, {"Duration", fmt::format("{}ms", after.count())}});
    add(std::move(machine));
    return TimerFuture(m);
}

// A timer the server knows of is cancelled there; one whose start is still
// unsent (made in this task) is dropped from the commands.
void Run::cancelTimer(detail::TimerMachine& timer) {
    // The start is already in the history, so it cannot be taken back; a cancel command of its own
    // is queued instead.
    if (timer.state() == detail::TimerMachine::State::Started) {
        add(std::make_unique<detail::CancelTimerMachine>(timer.TimerId()));
        return;
    }
    // The search skips the first mustMatch_ entries, which a replayed task has sent and whose
    // events are still to come; removing one would break the matching. The cast is needed because
    // the queue holds base pointers.
    auto unsent = std::find(unmatched_.begin() + static_cast<std::ptrdiff_t>(mustMatch_), unmatched_.end(),
                            static_cast<CommandMachine*>(&timer));
    if (unsent != unmatched_.end()) unmatched_.erase(unsent);
}

SignalFuture Run::NextSignal(std::string_view name) {
    auto it = signals_.find(name);
    if (it == signals_.end()) it = signals_.emplace(std::string(name), detail::SignalChannel{}).first;
    detail::SignalChannel& channel = it->second;
    receivers_.push_back(std::make_unique<detail::SignalReceiver>(state_));
    detail::SignalReceiver* receiver = receivers_.back().get();
    // Signals already received go first, oldest first, even after a cancellation, so none is lost.
    // Only an empty channel makes a cancelled run's wait end with the canceled error.
    if (!channel.unread.empty()) {
        receiver->Resolve(std::move(channel.unread.front()));
        channel.unread.pop_front();
    } else if (cancelRequested_) {
        Error canceled("canceled", StatusCode::kCancelled);
        canceled.type = std::string(kCanceledErrorType);
        receiver->Resolve(std::unexpected(std::move(canceled)));
    } else {
        // Reached only when unread is empty, while deliverSignal() fills unread only when no one
        // waits. So a channel never holds both signals and waits.
        channel.waiting.push_back(receiver);
    }
    return SignalFuture(receiver);
}

// Only notes the arguments and returns an error for the workflow code to pass on as its result;
// close() makes the command. A second call replaces the arguments.
std::unexpected<Error> Run::ContinueAsNew(std::vector<std::string> args) {
    continueAsNew_ = std::move(args);
    Error e("continued as new");  // not a failure: the run's end, told by its type (kUnknown as no code fits)
    e.type = "ContinueAsNew";
    return std::unexpected(std::move(e));
}

// Groups the markers by the completion event that recorded them. The pointers lead into the task's
// history, so the task must outlive their use.
void Run::indexMarkers(const wsv1::PollWorkflowTaskQueueResponse& task) {
    for (const historyv1::HistoryEvent& e : task.history().events()) {
        if (e.event_type() != enumsv1::EVENT_TYPE_MARKER_RECORDED) continue;
        const auto& a = e.marker_recorded_event_attributes();
        markers_[a.workflow_task_completed_event_id()].push_back(&a);
    }
}

const historyv1::MarkerRecordedEventAttributes* Run::nextMarker(std::string_view name) {
    // The completion takes the id right after the start: for a task started at 3 the markers are
    // filed under 4.
    auto it = markers_.find(taskStartedId_ + 1);
    if (it == markers_.end()) return nullptr;
    // Markers are matched in the order made, as every command: the next one
    // unread must be of this name.
    const auto& recorded = it->second;
    // The position moves only on a match, so a marker of another name stays unread.
    if (markersRead_ >= recorded.size() || recorded[markersRead_]->marker_name() != name) return nullptr;
    return recorded[markersRead_++];
}

Result<std::string> Run::SideEffect(std::string_view name, const std::function<Result<std::string>()>& fn) {
    Result<std::string> outcome = std::unexpected(Error("not run"));
    // On replay the recorded outcome is returned and fn is not called, so the code sees the same
    // value as the first time, even if fn would now give another.
    if (replaying_) {
        const historyv1::MarkerRecordedEventAttributes* marker = nextMarker(name);
        // A replayed task that made no such marker: the command below cannot
        // match, and the task fails as non-deterministic.
        outcome = marker != nullptr ? detail::MarkerOutcome(*marker)
                                    : std::unexpected(Error(fmt::format("no {} marker in the history", name)));
    } else if (!env_.mayBlock) {
        // The task is processed again where it may block; the rest of this
        // pass is silent, as a replay (its commands are dropped).
        deferred_ = true;
        // Besides silencing the logs, this keeps activities started later in the pass from
        // reserving eager slots and further side effects from running.
        replaying_ = true;
        return std::unexpected(Error("deferred"));
    } else {
        outcome = fn();
    }
    // Queued on replay too, since the marker event in the history needs a command to match. A
    // failed outcome is recorded as well as a good one.
    add(std::make_unique<detail::MarkerMachine>(detail::SideEffectMarker(name, outcome)));
    return outcome;
}

bool Run::Patched(std::string_view patchId) {
    // The first answer holds for the whole run. If replay answered false, a later call made live
    // still gets false, so the code does not change path halfway.
    if (auto it = patches_.find(patchId); it != patches_.end()) return it->second;
    bool taken = !replaying_;
    if (replaying_) {
        auto it = markers_.find(taskStartedId_ + 1);
        // Only looks at the next unread marker and uses it up if it is this patch's. Any other
        // marker is left for the call that made it, and the answer is false: the history was
        // recorded without the patch at this point.
        if (it != markers_.end() && markersRead_ < it->second.size() &&
            detail::PatchIdOf(*it->second[markersRead_]) == patchId) {
            taken = true;
            ++markersRead_;
        }
    }
    patches_.emplace(std::string(patchId), taken);
    // A marker is queued only when the patch is taken; after a false answer the history has no
    // event for it to match.
    if (taken) add(std::make_unique<detail::MarkerMachine>(detail::PatchMarker(patchId)));
    return taken;
}

// A signal goes to the oldest wait for its name, or waits for one.
StepResult Run::deliverSignal(const historyv1::HistoryEvent& event) {
    const auto& a = event.workflow_execution_signaled_event_attributes();
    // Signals have no declared arity here, so as many texts are decoded as there are payloads.
    auto texts = DecodeTexts(a.input(), static_cast<std::size_t>(a.input().payloads_size()));
    if (!texts) return unhandled(Error::wrap("cannot decode signal " + a.signal_name(), texts.error()));
    // Creates the channel if need be, so a signal that arrives before the code asks for it is
    // kept.
    detail::SignalChannel& channel = signals_[a.signal_name()];
    if (!channel.waiting.empty()) {
        channel.waiting.front()->Resolve(std::move(*texts));
        channel.waiting.pop_front();
    } else {
        channel.unread.push_back(std::move(*texts));
    }
    return {};
}

StepResult Run::answerTimer(const historyv1::HistoryEvent& event) {
    // Timers are filed by the id of their started event, not by the timer id in the command.
    auto it = timers_.find(event.timer_fired_event_attributes().started_event_id());
    if (it == timers_.end()) {
        return nondeterministic(Error(fmt::format("history mismatch: event {} ({}) fires a timer the workflow code "
                                                  "did not start", event.event_id(), detail::Describe(event)), StatusCode::kFailedPrecondition));
    }
    it->second->OnFired();
    return {};
}

// Queues the command last and takes ownership. The raw pointer must be read before the move, which
// empties the argument.
void Run::add(std::unique_ptr<CommandMachine> machine) {
    unmatched_.push_back(machine.get());
    machines_.push_back(std::move(machine));
}

// Matching is strictly first in, first out: the event is compared with the front command alone,
// and no later one is tried.
StepResult Run::matchCommand(const historyv1::HistoryEvent& event) {
    if (unmatched_.empty()) {
        return nondeterministic(Error(fmt::format("history mismatch: event {} is {}, which the workflow code did not make",
                                                  event.event_id(), detail::Describe(event)), StatusCode::kFailedPrecondition));
    }
    CommandMachine* m = unmatched_.front();
    if (auto r = m->Recorded(event); !r) return nondeterministic(r.error());
    unmatched_.pop_front();
    // Guards the unsigned count against wrapping below 0.
    if (mustMatch_ > 0) --mustMatch_;
    if (event.event_type() == enumsv1::EVENT_TYPE_ACTIVITY_TASK_SCHEDULED) {
        // The event's id becomes the key under which later events find the machine. These
        // static_casts rely on Recorded() refusing an event of another kind.
        activities_[event.event_id()] = static_cast<ActivityMachine*>(m);
    } else if (event.event_type() == enumsv1::EVENT_TYPE_START_CHILD_WORKFLOW_EXECUTION_INITIATED) {
        children_[event.event_id()] = static_cast<detail::ChildWorkflowMachine*>(m);
    } else if (event.event_type() == enumsv1::EVENT_TYPE_TIMER_STARTED) {
        timers_[event.event_id()] = static_cast<detail::TimerMachine*>(m);
    }
    return {};
}

StepResult Run::answerActivity(const historyv1::HistoryEvent& event) {
    auto it = activities_.find(answeredActivity(event));
    if (it == activities_.end()) {
        return nondeterministic(Error(fmt::format("history mismatch: event {} ({}) answers an activity the workflow "
                                                  "code did not schedule", event.event_id(), detail::Describe(event)), StatusCode::kFailedPrecondition));
    }
    ActivityMachine* m = it->second;
    // A start does not close the activity, so a pending cancel request stays queued.
    if (event.event_type() == enumsv1::EVENT_TYPE_ACTIVITY_TASK_STARTED) {
        m->OnStarted(event);
        return {};
    }
    if (auto r = m->OnClosed(event); !r) return unhandled(r.error());
    // A cancel request not sent yet is moot once the activity has closed.
    auto pending = std::find_if(unmatched_.begin() + static_cast<std::ptrdiff_t>(mustMatch_), unmatched_.end(),
                                [&](CommandMachine* c) {
                                    // The queue mixes kinds of command, and the cast gives null
                                    // for the others. For example, if a cancellation queued a
                                    // request for activity 5 and 5 then completes before the next
                                    // task, that request is dropped. Replay drops it at the same
                                    // event, so the queue still agrees with the history.
                                    auto* cancel = dynamic_cast<detail::RequestCancelActivityMachine*>(c);
                                    return cancel != nullptr && cancel->ScheduledEventId() == it->first;
                                });
    if (pending != unmatched_.end()) unmatched_.erase(pending);
    return {};
}

void Run::cancelRun() {
    // A repeated request changes nothing; without this, cancel commands could be queued twice.
    if (cancelRequested_) return;
    cancelRequested_ = true;
    for (auto& [scheduledId, activity] : activities_) {
        // Cancel() gives an id only where the server has to be asked. The map is walked in order
        // of event id, so replay queues the requests in the same order.
        if (auto id = activity->Cancel()) add(std::make_unique<detail::RequestCancelActivityMachine>(*id));
    }
    // Cancelling can call back into cancelTimer(), which changes unmatched_ but not openTimers_,
    // so this loop's iterators stay valid.
    for (detail::TimerMachine* timer : openTimers_) timer->Cancel();
    for (auto& [name, channel] : signals_) {
        for (detail::SignalReceiver* receiver : channel.waiting) {
            Error canceled("canceled", StatusCode::kCancelled);
            canceled.type = std::string(kCanceledErrorType);
            receiver->Resolve(std::unexpected(std::move(canceled)));
        }
        // The receivers are resolved now; left in the list, one would swallow the next signal of
        // that name instead of it being kept as unread.
        channel.waiting.clear();
    }
}

}  // namespace

Result<std::string> SideEffectOutcome(const historyv1::MarkerRecordedEventAttributes& marker) {
    return detail::MarkerOutcome(marker);
}

WorkflowTaskResult ProcessWorkflowTask(const wsv1::PollWorkflowTaskQueueResponse& task, const Registry& registry,
                                       const WorkflowTaskEnv& env) {
    // A fresh Run for each call: nothing carries over between tasks, so the task must bring its
    // history from the first event.
    Run run(registry, env);
    return run.Process(task);
}

}  // namespace platform::temporal
