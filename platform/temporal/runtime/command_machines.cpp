/*
 * Turns what workflow code asks for into Temporal commands and checks them against the events the
 * server recorded. Each machine builds its command in Command(), and Recorded() compares an event
 * with it on type and, where there is one, an identifying id or name; a mismatch returns a
 * kFailedPrecondition error. Activities, timers, children and signal waits also hold one outcome:
 * the first to arrive is stored, and the waiting coroutine is queued through RunState::Wake, not
 * resumed on the spot. For activities and children, Recorded() must come before the events that
 * answer them, because it moves the state on from Created and, for an activity, stores the
 * scheduled event id.
 */
#include "platform/temporal/runtime/command_machines.h"

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include "platform/temporal/runtime/failure.h"
#include "platform/temporal/runtime/payload.h"

namespace platform::temporal::detail {

namespace {

using enumsv1::EventType;

// The expected side comes in as text, so a caller can pass Describe() of its own command and the
// message shows both sides in the same style.
Error nondeterministic(const historyv1::HistoryEvent& event, const std::string& expected) {
    return Error(fmt::format("history mismatch: event {} is {}, but the workflow code made {}", event.event_id(),
                             Describe(event), expected),
                 StatusCode::kFailedPrecondition);
}

}  // namespace

// The linear scan keeps the place of the first wake-up, so the resume order depends on which
// machine resolved first. With h1 and h2 queued, waking h1 again leaves the queue as h1, h2. A
// handle that has left the queue can be queued again for a later wait.
void RunState::Wake(std::coroutine_handle<> waiter) {
    for (std::coroutine_handle<> queued : ready) {
        if (queued == waiter) return;
    }
    ready.push_back(waiter);
}

// The branch is picked by which attributes are set, not by command_type(), so a command must have
// its attributes filled in to be described with its id or name.
std::string Describe(const commandv1::Command& command) {
    if (command.has_start_timer_command_attributes()) {
        return fmt::format("StartTimer (id {})", command.start_timer_command_attributes().timer_id());
    }
    if (command.has_cancel_timer_command_attributes()) {
        return fmt::format("CancelTimer (id {})", command.cancel_timer_command_attributes().timer_id());
    }
    if (command.has_start_child_workflow_execution_command_attributes()) {
        const auto& a = command.start_child_workflow_execution_command_attributes();
        return fmt::format("StartChildWorkflowExecution (id {}, type {})", a.workflow_id(), a.workflow_type().name());
    }
    if (command.has_record_marker_command_attributes()) {
        return fmt::format("RecordMarker (name {})", command.record_marker_command_attributes().marker_name());
    }
    if (command.has_schedule_activity_task_command_attributes()) {
        const auto& a = command.schedule_activity_task_command_attributes();
        return fmt::format("ScheduleActivityTask (id {}, type {})", a.activity_id(), a.activity_type().name());
    }
    // Commands without a branch above give just their enum name, such as
    // COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION.
    return enumsv1::CommandType_Name(command.command_type());
}

// Mirrors the command overload: the same fields in the same order, so that a mismatch such as
// "TimerStarted (id 3)" against "StartTimer (id 4)" shows at once which part differs. A kind added
// to one overload belongs in the other too.
std::string Describe(const historyv1::HistoryEvent& event) {
    if (event.has_timer_started_event_attributes()) {
        return fmt::format("TimerStarted (id {})", event.timer_started_event_attributes().timer_id());
    }
    if (event.has_timer_canceled_event_attributes()) {
        return fmt::format("TimerCanceled (id {})", event.timer_canceled_event_attributes().timer_id());
    }
    if (event.has_start_child_workflow_execution_initiated_event_attributes()) {
        const auto& a = event.start_child_workflow_execution_initiated_event_attributes();
        return fmt::format("StartChildWorkflowExecutionInitiated (id {}, type {})", a.workflow_id(),
                           a.workflow_type().name());
    }
    if (event.has_marker_recorded_event_attributes()) {
        return fmt::format("MarkerRecorded (name {})", event.marker_recorded_event_attributes().marker_name());
    }
    if (event.has_activity_task_scheduled_event_attributes()) {
        const auto& a = event.activity_task_scheduled_event_attributes();
        return fmt::format("ActivityTaskScheduled (id {}, type {})", a.activity_id(), a.activity_type().name());
    }
    return enumsv1::EventType_Name(event.event_type());
}

// The server finds the activity by the id of its scheduled event, not by its activity id, so this
// command can be built only for an activity whose schedule event has been recorded.
// ActivityMachine::Cancel hands out that id.
commandv1::Command RequestCancelActivityMachine::Command() const {
    commandv1::Command c;
    c.set_command_type(enumsv1::COMMAND_TYPE_REQUEST_CANCEL_ACTIVITY_TASK);
    c.mutable_request_cancel_activity_task_command_attributes()->set_scheduled_event_id(scheduledEventId_);
    return c;
}

Result<void> RequestCancelActivityMachine::Recorded(const historyv1::HistoryEvent& event) {
    if (event.event_type() != enumsv1::EVENT_TYPE_ACTIVITY_TASK_CANCEL_REQUESTED ||
        event.activity_task_cancel_requested_event_attributes().scheduled_event_id() != scheduledEventId_) {
        return fail(nondeterministic(event, Describe(Command())));
    }
    return {};
}

commandv1::Command ActivityMachine::Command() const {
    commandv1::Command c;
    c.set_command_type(enumsv1::COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK);
    *c.mutable_schedule_activity_task_command_attributes() = attributes_;
    return c;
}

Result<void> ActivityMachine::Recorded(const historyv1::HistoryEvent& event) {
    // Reading the attributes before the type is checked is harmless: for an event of another kind
    // protobuf returns an empty default message, and the type check below rejects it.
    const auto& a = event.activity_task_scheduled_event_attributes();
    // Only the activity id and type are compared. Input, timeouts and the other attributes may
    // differ from what was recorded without failing the replay.
    if (event.event_type() != enumsv1::EVENT_TYPE_ACTIVITY_TASK_SCHEDULED ||
        a.activity_id() != attributes_.activity_id() ||
        a.activity_type().name() != attributes_.activity_type().name()) {
        return fail(nondeterministic(event, Describe(Command())));
    }
    // Later requests refer to the activity by this event id, and the failures built in failureOf
    // carry it.
    scheduledEventId_ = event.event_id();
    // Moves forward from Created only, so a machine already in a later state is not set back.
    if (state_ == State::Created) state_ = State::Scheduled;
    return {};
}

// A later started event overwrites the attempt number, so Attempt() reports the last one seen. It
// stays 0 until the first such event, which NoAttemptStarted() relies on.
void ActivityMachine::OnStarted(const historyv1::HistoryEvent& event) {
    startedEventId_ = event.event_id();
    attempt_ = event.activity_task_started_event_attributes().attempt();
    if (state_ == State::Scheduled) state_ = State::Started;
}

// Wraps the server's cause in an activity failure naming the activity and its events, keeps that
// message in the run's knownFailures, and returns it converted to an Error. It runs before
// resolve() decides whether the outcome still counts, so a failure that arrives after a
// cancellation is recorded as well. The started event id comes from the closing event, not from
// startedEventId_.
Error ActivityMachine::failureOf(const failurev1::Failure& cause, std::int64_t startedEventId,
                                 const std::string& identity, enumsv1::RetryState retryState) {
    failurev1::Failure f = ActivityFailure(attributes_.activity_type().name(), attributes_.activity_id(),
                                           scheduledEventId_, startedEventId, identity, retryState, cause);
    run_.knownFailures.push_back(f);
    return FromFailure(f);
}

// Two kinds of failure part ways here. An activity that failed, timed out or was canceled is an
// outcome for the waiting code, and the method still returns success. A result that cannot be
// decoded is returned as an error to the caller; the state is then Closed, but no outcome is set
// and no waiter is woken.
Result<void> ActivityMachine::OnClosed(const historyv1::HistoryEvent& event) {
    state_ = State::Closed;
    switch (event.event_type()) {
        case enumsv1::EVENT_TYPE_ACTIVITY_TASK_COMPLETED: {
            auto texts = DecodeTexts(event.activity_task_completed_event_attributes().result(), 1);
            if (!texts) return fail(Error::wrap("cannot decode the result of activity " + attributes_.activity_id(),
                                                texts.error()));
            resolve(std::move((*texts)[0]));
            break;
        }
        case enumsv1::EVENT_TYPE_ACTIVITY_TASK_FAILED: {
            const auto& a = event.activity_task_failed_event_attributes();
            resolve(std::unexpected(failureOf(a.failure(), a.started_event_id(), a.identity(), a.retry_state())));
            break;
        }
        case enumsv1::EVENT_TYPE_ACTIVITY_TASK_TIMED_OUT: {
            const auto& a = event.activity_task_timed_out_event_attributes();
            // These three flags let the code tell time-outs apart. A time-out with no started
            // event leaves attempt_ at 0: without a cause NoAttemptStarted() is true, while a
            // cause means that an earlier attempt ran and failed, so it is false.
            timedOut_ = true;
            timedOutWaiting_ = a.failure().timeout_failure_info().timeout_type() == enumsv1::TIMEOUT_TYPE_SCHEDULE_TO_START;
            earlierFailure_ = a.failure().has_cause();
            resolve(std::unexpected(failureOf(a.failure(), a.started_event_id(), "", a.retry_state())));
            break;
        }
        // Every type not listed above lands here and is read as a cancellation, so the caller must
        // pass only events that close this activity.
        default: {  // canceled
            const auto& a = event.activity_task_canceled_event_attributes();
            // The canceled event carries no failure of its own, so one is built here. The waiter
            // then gets an error of the same shape as for a failed or timed-out activity.
            failurev1::Failure cause;
            cause.set_message("canceled");
            cause.set_source(kFailureSource);
            cause.mutable_canceled_failure_info()->set_identity(a.identity());
            resolve(std::unexpected(failureOf(cause, a.started_event_id(), a.identity(),
                                              enumsv1::RETRY_STATE_CANCEL_REQUESTED)));
            break;
        }
    }
    return {};
}

// Ends the wait without waiting for the server. For an activity scheduled by event 7 and still
// open it returns 7, the id to put in a RequestCancelActivityMachine. It returns nothing when the
// outcome is already set, or when the schedule event has not been recorded and there is no id to
// name.
std::optional<std::int64_t> ActivityMachine::Cancel() {
    if (outcome_) return std::nullopt;
    Error canceled("canceled", StatusCode::kCancelled);
    canceled.type = std::string(kCanceledErrorType);
    resolve(std::unexpected(std::move(canceled)));
    // The state stays as it is, because the activity remains open on the server until its closing
    // event arrives. OnClosed then sets Closed, and resolve() ignores the late outcome.
    if (state_ == State::Scheduled || state_ == State::Started) return scheduledEventId_;
    return std::nullopt;
}

// Take() moves the value out but leaves outcome_ engaged, so an outcome that arrives after the
// code took the first one is still ignored.
void ActivityMachine::resolve(Result<std::string> outcome) {
    if (outcome_) return;  // the first outcome counts (a cancellation ends the wait early)
    outcome_ = std::move(outcome);
    // With no waiter yet, the stored outcome is enough: Ready() turns true. Clearing the handle as
    // it is queued keeps this machine from holding on to a coroutine that may be gone later.
    if (waiter_) run_.Wake(std::exchange(waiter_, nullptr));
}

TimerMachine::TimerMachine(RunState& run, std::string timerId, std::chrono::milliseconds after)
    : run_(run), timerId_(std::move(timerId)), after_(after) {}

commandv1::Command TimerMachine::Command() const {
    commandv1::Command c;
    c.set_command_type(enumsv1::COMMAND_TYPE_START_TIMER);
    // The duration is split into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
    auto& a = *c.mutable_start_timer_command_attributes();
    a.set_timer_id(timerId_);
    *a.mutable_start_to_fire_timeout() = google::protobuf::util::TimeUtil::MillisecondsToDuration(after_.count());
    return c;
}

// The timer id alone identifies the timer. A changed duration is not noticed on replay, and the
// recorded timer keeps the one it was started with.
Result<void> TimerMachine::Recorded(const historyv1::HistoryEvent& event) {
    if (event.event_type() != enumsv1::EVENT_TYPE_TIMER_STARTED ||
        event.timer_started_event_attributes().timer_id() != timerId_) {
        return fail(nondeterministic(event, Describe(Command())));
    }
    // A timer canceled before its start event is matched stays Canceled here, so a later OnFired
    // cannot turn it into a fired one.
    if (state_ == State::Created) state_ = State::Started;
    return {};
}

// A fired event can still follow a cancellation in the history. It is dropped, so that Fired()
// stays false and agrees with the canceled outcome the code saw.
void TimerMachine::OnFired() {
    if (state_ != State::Started) return;
    state_ = State::Fired;
    resolve({});
}

// Skips Started, since no start event will come. The outcome is set before the code waits, so a
// wait finds the timer ready.
void TimerMachine::FireNow() {
    state_ = State::Fired;
    resolve({});
}

// Does nothing once the timer has an outcome, so canceling twice or after firing has no effect.
void TimerMachine::Cancel() {
    if (outcome_) return;
    Error canceled("timer canceled", StatusCode::kCancelled);
    canceled.type = std::string(kCanceledErrorType);
    resolve(std::unexpected(std::move(canceled)));
    // Runs before the state changes, so the callback can still see whether the timer is Created,
    // with its start not recorded, or Started and known to the server. The outcome is already set,
    // so a nested Cancel() returns at once. The machine must outlive the callback, because state_
    // is written after it.
    if (onCancel_) onCancel_(*this);
    state_ = State::Canceled;
}

void TimerMachine::resolve(Result<void> outcome) {
    if (outcome_) return;
    outcome_ = std::move(outcome);
    if (waiter_) run_.Wake(std::exchange(waiter_, nullptr));
}

// Only the first call counts; a second set of arguments would be dropped here, so a signal must be
// given to a receiver that has no outcome yet.
void SignalReceiver::Resolve(Result<std::vector<std::string>> outcome) {
    if (outcome_) return;
    outcome_ = std::move(outcome);
    if (waiter_) run_.Wake(std::exchange(waiter_, nullptr));
}

commandv1::Command CancelTimerMachine::Command() const {
    commandv1::Command c;
    c.set_command_type(enumsv1::COMMAND_TYPE_CANCEL_TIMER);
    c.mutable_cancel_timer_command_attributes()->set_timer_id(timerId_);
    return c;
}

// The timer id is compared as well as the type, since several timers of a run may be canceled in
// one task.
Result<void> CancelTimerMachine::Recorded(const historyv1::HistoryEvent& event) {
    if (event.event_type() != enumsv1::EVENT_TYPE_TIMER_CANCELED ||
        event.timer_canceled_event_attributes().timer_id() != timerId_) {
        return fail(nondeterministic(event, Describe(Command())));
    }
    return {};
}

MarkerMachine::MarkerMachine(commandv1::RecordMarkerCommandAttributes attributes)
    : attributes_(std::make_unique<commandv1::RecordMarkerCommandAttributes>(std::move(attributes))) {}

MarkerMachine::~MarkerMachine() = default;

commandv1::Command MarkerMachine::Command() const {
    commandv1::Command c;
    c.set_command_type(enumsv1::COMMAND_TYPE_RECORD_MARKER);
    *c.mutable_record_marker_command_attributes() = *attributes_;
    return c;
}

// Only the marker name is compared. The details may differ, as a side effect's value need not come
// out the same twice; what counts on replay is the recorded one.
Result<void> MarkerMachine::Recorded(const historyv1::HistoryEvent& event) {
    if (event.event_type() != enumsv1::EVENT_TYPE_MARKER_RECORDED ||
        event.marker_recorded_event_attributes().marker_name() != attributes_->marker_name()) {
        return fail(nondeterministic(event, Describe(Command())));
    }
    return {};
}

namespace {
// These keys are stored in workflow histories. If one is renamed, markers recorded earlier can no
// longer be read: MarkerOutcome returns an error for them and PatchIdOf an empty id.
constexpr std::string_view kResultDetail = "result";
constexpr std::string_view kPatchIdDetail = "patch_id";
}  // namespace

// A success goes into the details as exactly one payload, the count MarkerOutcome insists on. A
// failure goes into the marker's failure field, and the details stay empty.
commandv1::RecordMarkerCommandAttributes SideEffectMarker(std::string_view name, const Result<std::string>& outcome) {
    commandv1::RecordMarkerCommandAttributes a;
    a.set_marker_name(std::string(name));
    if (outcome) {
        *(*a.mutable_details())[std::string(kResultDetail)].add_payloads() = EncodeText(*outcome);
    } else {
        *a.mutable_failure() = ToFailure(outcome.error());
    }
    return a;
}

// The failure is looked at first because a failed side effect has no "result" detail. An error
// returned here is therefore either the recorded failure, to be given to the code again, or a sign
// that the marker has no single result payload.
Result<std::string> MarkerOutcome(const historyv1::MarkerRecordedEventAttributes& marker) {
    if (marker.has_failure()) return fail(FromFailure(marker.failure()));
    const auto it = marker.details().find(std::string(kResultDetail));
    if (it == marker.details().end() || it->second.payloads_size() != 1) {
        return fail(Error(fmt::format("marker {} holds no result", marker.marker_name())));
    }
    return DecodeText(it->second.payloads(0));
}

// All patches share one marker name, so the id has to travel in the details.
commandv1::RecordMarkerCommandAttributes PatchMarker(std::string_view patchId) {
    commandv1::RecordMarkerCommandAttributes a;
    a.set_marker_name(std::string(kPatchMarkerName));
    *(*a.mutable_details())[std::string(kPatchIdDetail)].add_payloads() = EncodeText(patchId);
    return a;
}

// Empty also stands for a patch marker whose id is missing, is not a single payload or cannot be
// decoded, so callers must not take an empty id for a patch.
std::string PatchIdOf(const historyv1::MarkerRecordedEventAttributes& marker) {
    if (marker.marker_name() != kPatchMarkerName) return {};
    const auto it = marker.details().find(std::string(kPatchIdDetail));
    if (it == marker.details().end() || it->second.payloads_size() != 1) return {};
    return DecodeText(it->second.payloads(0)).value_or(std::string{});
}

ChildWorkflowMachine::ChildWorkflowMachine(RunState& run,
                                           commandv1::StartChildWorkflowExecutionCommandAttributes attributes)
    : run_(run),
      attributes_(std::make_unique<commandv1::StartChildWorkflowExecutionCommandAttributes>(std::move(attributes))) {}

ChildWorkflowMachine::~ChildWorkflowMachine() = default;

commandv1::Command ChildWorkflowMachine::Command() const {
    commandv1::Command c;
    c.set_command_type(enumsv1::COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION);
    *c.mutable_start_child_workflow_execution_command_attributes() = *attributes_;
    return c;
}

// The workflow id and type must match; the child's input and options are not compared.
Result<void> ChildWorkflowMachine::Recorded(const historyv1::HistoryEvent& event) {
    const auto& a = event.start_child_workflow_execution_initiated_event_attributes();
    if (event.event_type() != enumsv1::EVENT_TYPE_START_CHILD_WORKFLOW_EXECUTION_INITIATED ||
        a.workflow_id() != attributes_->workflow_id() || a.workflow_type().name() != attributes_->workflow_type().name()) {
        return fail(nondeterministic(event, Describe(Command())));
    }
    if (state_ == State::Created) state_ = State::Initiated;
    return {};
}

// Each event is accepted in one state only: the two answers to the start in Initiated, a close in
// Started. A case that does not fit breaks out of the switch to the mismatch error at the end,
// while an accepted one returns from inside it. A second started event, for instance, finds the
// state already Started and is refused.
Result<void> ChildWorkflowMachine::OnEvent(const historyv1::HistoryEvent& event) {
    switch (event.event_type()) {
        case enumsv1::EVENT_TYPE_CHILD_WORKFLOW_EXECUTION_STARTED:
            if (state_ != State::Initiated) break;
            state_ = State::Started;
            resolve(event.child_workflow_execution_started_event_attributes().workflow_execution().run_id());
            return {};
        // A refused start is an answer for the waiting code, not an error of the workflow task, so
        // it goes to resolve() and the method returns success.
        case enumsv1::EVENT_TYPE_START_CHILD_WORKFLOW_EXECUTION_FAILED: {
            if (state_ != State::Initiated) break;
            state_ = State::StartFailed;
            const auto& a = event.start_child_workflow_execution_failed_event_attributes();
            // The two causes that code may want to handle get their own status, so an existing
            // workflow id can be told apart by kAlreadyExists without parsing the message. Other
            // causes become kUnknown, with their name in the text.
            Error e(fmt::format("cannot start child workflow {}: {}", a.workflow_id(),
                                enumsv1::StartChildWorkflowExecutionFailedCause_Name(a.cause())),
                    a.cause() == enumsv1::START_CHILD_WORKFLOW_EXECUTION_FAILED_CAUSE_WORKFLOW_ALREADY_EXISTS
                        ? StatusCode::kAlreadyExists
                    : a.cause() == enumsv1::START_CHILD_WORKFLOW_EXECUTION_FAILED_CAUSE_NAMESPACE_NOT_FOUND
                        ? StatusCode::kNotFound
                        : StatusCode::kUnknown);
            e.type = "StartChildWorkflowExecutionFailed";
            resolve(std::unexpected(std::move(e)));
            return {};
        }
        // No outcome is set, since the wait ended with the run id when the child started. Any type
        // not named above is taken for a close, so the caller must route only events of this child
        // here.
        default:  // the child closed while the parent was still open
            if (state_ != State::Started) break;
            state_ = State::Closed;
            return {};
    }
    return FailedPreconditionError(fmt::format("history mismatch: event {} is {}, which child workflow {} cannot take now",
                                               event.event_id(), Describe(event), attributes_->workflow_id()));
}

void ChildWorkflowMachine::resolve(Result<std::string> outcome) {
    if (outcome_) return;
    outcome_ = std::move(outcome);
    if (waiter_) run_.Wake(std::exchange(waiter_, nullptr));
}

// Child events point back to the initiated event of their child, for instance 12, which is how a
// machine is found for OnEvent. The field sits in a different message for each type, hence the
// switch. Event ids start at 1, so 0 cannot name a child.
std::int64_t AnsweredChild(const historyv1::HistoryEvent& e) {
    switch (e.event_type()) {
        case enumsv1::EVENT_TYPE_CHILD_WORKFLOW_EXECUTION_STARTED:
            return e.child_workflow_execution_started_event_attributes().initiated_event_id();
        case enumsv1::EVENT_TYPE_START_CHILD_WORKFLOW_EXECUTION_FAILED:
            return e.start_child_workflow_execution_failed_event_attributes().initiated_event_id();
        case enumsv1::EVENT_TYPE_CHILD_WORKFLOW_EXECUTION_COMPLETED:
            return e.child_workflow_execution_completed_event_attributes().initiated_event_id();
        case enumsv1::EVENT_TYPE_CHILD_WORKFLOW_EXECUTION_FAILED:
            return e.child_workflow_execution_failed_event_attributes().initiated_event_id();
        case enumsv1::EVENT_TYPE_CHILD_WORKFLOW_EXECUTION_CANCELED:
            return e.child_workflow_execution_canceled_event_attributes().initiated_event_id();
        case enumsv1::EVENT_TYPE_CHILD_WORKFLOW_EXECUTION_TIMED_OUT:
            return e.child_workflow_execution_timed_out_event_attributes().initiated_event_id();
        case enumsv1::EVENT_TYPE_CHILD_WORKFLOW_EXECUTION_TERMINATED:
            return e.child_workflow_execution_terminated_event_attributes().initiated_event_id();
        default:
            return 0;
    }
}

// Only the kind of ending is compared, not the result or failure it carries. A command type not
// listed expects the canceled event, so a new way to close a run needs its own case.
Result<void> CloseWorkflowMachine::Recorded(const historyv1::HistoryEvent& event) {
    EventType expected = enumsv1::EVENT_TYPE_UNSPECIFIED;
    switch (command_.command_type()) {
        case enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION:
            expected = enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_COMPLETED;
            break;
        case enumsv1::COMMAND_TYPE_FAIL_WORKFLOW_EXECUTION:
            expected = enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_FAILED;
            break;
        case enumsv1::COMMAND_TYPE_CONTINUE_AS_NEW_WORKFLOW_EXECUTION:
            expected = enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_CONTINUED_AS_NEW;
            break;
        default:
            expected = enumsv1::EVENT_TYPE_WORKFLOW_EXECUTION_CANCELED;
            break;
    }
    if (event.event_type() != expected) return fail(nondeterministic(event, Describe(command_)));
    return {};
}

commandv1::Command CompleteWorkflowCommand(const std::string& result) {
    commandv1::Command c;
    c.set_command_type(enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION);
    *c.mutable_complete_workflow_execution_command_attributes()->mutable_result() = EncodeTexts({result});
    return c;
}

commandv1::Command FailWorkflowCommand(const failurev1::Failure& failure) {
    commandv1::Command c;
    c.set_command_type(enumsv1::COMMAND_TYPE_FAIL_WORKFLOW_EXECUTION);
    *c.mutable_fail_workflow_execution_command_attributes()->mutable_failure() = failure;
    return c;
}

// The new run gets just the type, task queue and input given here; no timeouts or other options
// are set on the command.
commandv1::Command ContinueAsNewCommand(const std::string& workflowType, const std::string& taskQueue,
                                        const std::vector<std::string>& args) {
    commandv1::Command c;
    c.set_command_type(enumsv1::COMMAND_TYPE_CONTINUE_AS_NEW_WORKFLOW_EXECUTION);
    auto& a = *c.mutable_continue_as_new_workflow_execution_command_attributes();
    a.mutable_workflow_type()->set_name(workflowType);
    a.mutable_task_queue()->set_name(taskQueue);
    a.mutable_task_queue()->set_kind(enumsv1::TASK_QUEUE_KIND_NORMAL);
    *a.mutable_input() = EncodeTexts(args);
    return c;
}

commandv1::Command CancelWorkflowCommand() {
    commandv1::Command c;
    c.set_command_type(enumsv1::COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION);
    // Nothing needs filling in, but the mutable call selects this member of the attributes oneof,
    // so the command is sent with its attributes present, though empty.
    c.mutable_cancel_workflow_execution_command_attributes();
    return c;
}

}  // namespace platform::temporal::detail
