// One small state machine per kind of workflow command (internal to the
// workflow runtime).
//
// A machine is made when the workflow code asks for something; its command is
// sent when the code did so live, or matched against the event the server
// recorded for it when the code did so on replay (`Recorded`). Machines that
// wait for an answer (activities) then follow the events that answer them.
// New kinds (signals, ...) add a machine here and a route in the runtime.
//
// Threads: the machines of a run belong to the workflow task that drives it, one
// task of a run at a time.
#pragma once

#include <coroutine>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/proto/api.h"
#include "temporal/api/command/v1/message.pb.h"
#include "temporal/api/history/v1/message.pb.h"
#include "platform/temporal/runtime/workflow.h"

namespace platform::temporal::detail {

class CommandMachine {
public:
    virtual ~CommandMachine() = default;
    virtual commandv1::Command Command() const = 0;
    // The server's event for this command; a mismatch is a non-determinism error.
    virtual Result<void> Recorded(const historyv1::HistoryEvent& event) = 0;
};

// What the machines of one run share with the runtime.
struct RunState {
    std::deque<std::coroutine_handle<>> ready;      // waiters to resume, in wake-up order
    std::vector<failurev1::Failure> knownFailures;  // activity failures handed to the code

    // Queues `waiter` to be resumed, once: a wait on the first of several
    // (FirstOf) is woken by each of them that resolves in the same task.
    void Wake(std::coroutine_handle<> waiter);
};

class RequestCancelActivityMachine : public CommandMachine {
public:
    explicit RequestCancelActivityMachine(std::int64_t scheduledEventId) : scheduledEventId_(scheduledEventId) {}
    commandv1::Command Command() const override;
    Result<void> Recorded(const historyv1::HistoryEvent& event) override;
    std::int64_t ScheduledEventId() const { return scheduledEventId_; }

private:
    std::int64_t scheduledEventId_;
};

class ActivityMachine : public CommandMachine, public ActivityFuture::Source {
public:
    enum class State { Created, Scheduled, Started, Closed };

    ActivityMachine(RunState& run, commandv1::ScheduleActivityTaskCommandAttributes attributes)
        : run_(run), attributes_(std::move(attributes)) {}

    commandv1::Command Command() const override;
    Result<void> Recorded(const historyv1::HistoryEvent& event) override;

    // Events that answer the activity; an error fails the workflow task.
    void OnStarted(const historyv1::HistoryEvent& event);
    Result<void> OnClosed(const historyv1::HistoryEvent& event);

    // The run was cancelled: the wait ends now with a cancellation; returns the
    // cancel request to send, if the activity is still open on the server.
    std::optional<std::int64_t> Cancel();

    State state() const { return state_; }
    std::int64_t ScheduledEventId() const { return scheduledEventId_; }

    bool Ready() const override { return outcome_.has_value(); }
    void Await(std::coroutine_handle<> waiter) override { waiter_ = waiter; }
    Result<std::string> Take() override { return std::move(*outcome_); }
    int Attempt() const override { return attempt_; }
    bool TimedOut() const override { return timedOut_; }
    bool TimedOutWaiting() const override { return timedOutWaiting_; }
    bool NoAttemptStarted() const override { return attempt_ == 0 && !earlierFailure_; }

private:
    void resolve(Result<std::string> outcome);
    Error failureOf(const failurev1::Failure& cause, std::int64_t startedEventId, const std::string& identity,
                    enumsv1::RetryState retryState);

    RunState& run_;
    commandv1::ScheduleActivityTaskCommandAttributes attributes_;
    State state_ = State::Created;
    std::int64_t scheduledEventId_ = 0;
    std::int64_t startedEventId_ = 0;
    int attempt_ = 0;        // of the last ActivityTaskStarted
    bool timedOut_ = false;  // closed by ActivityTaskTimedOut
    bool timedOutWaiting_ = false;  // ... of schedule-to-start
    bool earlierFailure_ = false;   // the time-out carried an earlier attempt's failure
    std::optional<Result<std::string>> outcome_;  // empty until the activity resolves
    std::coroutine_handle<> waiter_;
};

// Starting a child workflow: StartChildWorkflowExecution, recorded as
// StartChildWorkflowExecutionInitiated (same workflow id and type), answered
// by ChildWorkflowExecutionStarted (the wait ends with the child's run id) or
// StartChildWorkflowExecutionFailed (it ends with an error). The child's own
// close events, which reach a parent still open, are followed and ignored.
class ChildWorkflowMachine : public CommandMachine, public ChildStartFuture::Source {
public:
    enum class State { Created, Initiated, Started, StartFailed, Closed };

    ChildWorkflowMachine(RunState& run, commandv1::StartChildWorkflowExecutionCommandAttributes attributes);
    ~ChildWorkflowMachine() override;

    commandv1::Command Command() const override;
    Result<void> Recorded(const historyv1::HistoryEvent& event) override;
    // An event naming this child's initiated event id.
    Result<void> OnEvent(const historyv1::HistoryEvent& event);

    State state() const { return state_; }

    bool Ready() const override { return outcome_.has_value(); }
    void Await(std::coroutine_handle<> waiter) override { waiter_ = waiter; }
    Result<std::string> Take() override { return std::move(*outcome_); }

private:
    void resolve(Result<std::string> outcome);

    RunState& run_;
    std::unique_ptr<commandv1::StartChildWorkflowExecutionCommandAttributes> attributes_;
    State state_ = State::Created;
    std::optional<Result<std::string>> outcome_;
    std::coroutine_handle<> waiter_;
};

// A timer: StartTimer, recorded as TimerStarted (same timer id), answered by
// TimerFired (the wait ends with success). Cancelled before it fires, the
// wait ends with a cancellation; a timer the server knows of is then
// cancelled there too (CancelTimerMachine), one it does not know of (made in
// the task being run) is never sent.
class TimerMachine : public CommandMachine, public TimerFuture::Source {
public:
    enum class State { Created, Started, Fired, Canceled };

    TimerMachine(RunState& run, std::string timerId, std::chrono::milliseconds after);

    commandv1::Command Command() const override;
    Result<void> Recorded(const historyv1::HistoryEvent& event) override;
    void OnFired();
    // A timer of no duration: fired at once, without a command.
    void FireNow();

    State state() const { return state_; }
    const std::string& TimerId() const { return timerId_; }
    // Set by the runtime: what cancelling the timer does there (send the
    // cancel, or drop the unsent start).
    void OnCancel(std::function<void(TimerMachine&)> onCancel) { onCancel_ = std::move(onCancel); }

    bool Ready() const override { return outcome_.has_value(); }
    void Await(std::coroutine_handle<> waiter) override { waiter_ = waiter; }
    Result<void> Take() override { return *outcome_; }
    void Cancel() override;
    bool Fired() const override { return state_ == State::Fired; }

private:
    void resolve(Result<void> outcome);

    RunState& run_;
    std::string timerId_;
    std::chrono::milliseconds after_;
    State state_ = State::Created;
    std::optional<Result<void>> outcome_;
    std::coroutine_handle<> waiter_;
    std::function<void(TimerMachine&)> onCancel_;
};

// One wait for the next signal of a name (no command: signals are events).
class SignalReceiver : public SignalFuture::Source {
public:
    explicit SignalReceiver(RunState& run) : run_(run) {}
    void Resolve(Result<std::vector<std::string>> outcome);

    bool Ready() const override { return outcome_.has_value(); }
    void Await(std::coroutine_handle<> waiter) override { waiter_ = waiter; }
    Result<std::vector<std::string>> Take() override { return *outcome_; }

private:
    RunState& run_;
    std::optional<Result<std::vector<std::string>>> outcome_;
    std::coroutine_handle<> waiter_;
};

// The signals of one name: those not taken yet, and the waits not answered
// yet, each in order.
struct SignalChannel {
    std::deque<std::vector<std::string>> unread;
    std::deque<SignalReceiver*> waiting;
};

class CancelTimerMachine : public CommandMachine {
public:
    explicit CancelTimerMachine(std::string timerId) : timerId_(std::move(timerId)) {}
    commandv1::Command Command() const override;
    Result<void> Recorded(const historyv1::HistoryEvent& event) override;

private:
    std::string timerId_;
};

// A marker: RecordMarker, recorded as MarkerRecorded with the same name. It
// carries what the run must not compute again on replay (a side effect's
// outcome, a patch taken); the runtime reads it back from the history before
// the code asks (MarkerOutcome), so the machine only sends and matches.
class MarkerMachine : public CommandMachine {
public:
    explicit MarkerMachine(commandv1::RecordMarkerCommandAttributes attributes);
    ~MarkerMachine() override;
    commandv1::Command Command() const override;
    Result<void> Recorded(const historyv1::HistoryEvent& event) override;

private:
    std::unique_ptr<commandv1::RecordMarkerCommandAttributes> attributes_;
};

// The marker of a side effect named `name` with `outcome` (its text, or its
// failure), and the outcome a recorded one carries.
commandv1::RecordMarkerCommandAttributes SideEffectMarker(std::string_view name, const Result<std::string>& outcome);
Result<std::string> MarkerOutcome(const historyv1::MarkerRecordedEventAttributes& marker);

// The marker of a patch taken (name kPatchMarkerName, detail "patch_id").
inline constexpr std::string_view kPatchMarkerName = "core_patch";
commandv1::RecordMarkerCommandAttributes PatchMarker(std::string_view patchId);
// The patch id of a recorded patch marker, or empty for another marker.
std::string PatchIdOf(const historyv1::MarkerRecordedEventAttributes& marker);

// Completing, failing or cancelling the run: sent once, recorded as the
// matching WorkflowExecution* event.
class CloseWorkflowMachine : public CommandMachine {
public:
    explicit CloseWorkflowMachine(commandv1::Command command) : command_(std::move(command)) {}
    commandv1::Command Command() const override { return command_; }
    Result<void> Recorded(const historyv1::HistoryEvent& event) override;

private:
    commandv1::Command command_;
};

// The initiated event id a child workflow event answers, or 0.
std::int64_t AnsweredChild(const historyv1::HistoryEvent& event);

commandv1::Command CompleteWorkflowCommand(const std::string& result);
commandv1::Command FailWorkflowCommand(const failurev1::Failure& failure);
commandv1::Command CancelWorkflowCommand();
commandv1::Command ContinueAsNewCommand(const std::string& workflowType, const std::string& taskQueue,
                                        const std::vector<std::string>& args);

// A short description of an event for non-determinism messages.
std::string Describe(const historyv1::HistoryEvent& event);
std::string Describe(const commandv1::Command& command);

}  // namespace platform::temporal::detail
