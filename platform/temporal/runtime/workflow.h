// Workflows as C++20 coroutines.
//
//   Workflow<std::string> Greet(WorkflowContext& ctx, std::vector<std::string> args) {
//       auto log = ctx.Logger();                       // silent while replaying
//       log.info("Starting", {{"who", args[0]}});
//       Result<std::string> r = co_await ctx.ExecuteActivity("Hello", options, args[0]);
//       if (!r) co_return std::unexpected(r.error());
//       co_return *r;
//   }
//
// A workflow function runs only under the workflow runtime (workflow_task.h),
// which resumes it deterministically from the run's history: it must not read
// clocks, do input or output, or wait on anything but what its context offers.
// Every argument and result is a text. The coroutine starts suspended; the
// runtime owns and destroys it. An exception escaping the body is caught by the
// promise and fails the workflow task, never the thread.
//
// Only the workflow function itself may `co_await` (activities, timers, the
// first of several); helper coroutines that await would need a nested
// awaitable and are not offered.
//
//   auto work = ctx.ExecuteActivity("Work", options, input);
//   auto late = ctx.StartTimer(std::chrono::minutes(10));
//   if (co_await FirstOf(work, late) == 1) { ... still running after 10 min ... }
//   late.Cancel();                                 // moot once it has fired
//   Result<std::string> r = co_await work;
#pragma once

#include <chrono>
#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/log.h"

namespace platform::temporal {

// Retry policy of an activity; zero values leave the server's defaults.
struct RetryPolicy {
    std::chrono::milliseconds initialInterval{0};
    double backoffCoefficient = 0;
    std::chrono::milliseconds maximumInterval{0};
    int maximumAttempts = 0;  // 0: unlimited
    std::vector<std::string> nonRetryableErrorTypes{};
};

struct ActivityOptions {
    std::chrono::milliseconds startToCloseTimeout{0};
    std::chrono::milliseconds scheduleToCloseTimeout{0};
    std::chrono::milliseconds scheduleToStartTimeout{0};
    std::chrono::milliseconds heartbeatTimeout{0};
    std::optional<RetryPolicy> retryPolicy{};
    std::string taskQueue{};  // empty: the run's own task queue
    bool disableEagerExecution = false;
    // Empty: the event id the scheduling event will get. Else this id, which
    // must be unique among the run's activities (the server refuses a repeat).
    std::string activityId{};
};

// Facts about the run a workflow function executes.
struct WorkflowInfo {
    std::string workflowType;
    std::string workflowId;
    std::string runId;
    std::string taskQueue;
    int attempt = 1;
    // When the server started the run (its clock).
    std::chrono::system_clock::time_point startTime{};
    // The time a schedule meant the run for (the search attribute
    // TemporalScheduledStartTime of its start); none for a run no schedule
    // started, or a start that carries an unreadable time.
    std::optional<std::chrono::system_clock::time_point> scheduledStartTime{};
    // What the server handed over from the run before this one (a schedule
    // hands each run its previous run's outcome): the last completion's result
    // was there / the previous run's failure, as text.
    bool hasLastCompletionResult = false;
    std::optional<std::string> previousFailure{};
    // Events in the run's history up to the task being run: a run that waits
    // for signals without end continues as new before it grows too long.
    std::int64_t historyLength = 0;
};

// How a child workflow outlives its parent, as the server's ParentClosePolicy.
enum class ParentClose { Terminate, Abandon, RequestCancel };

struct ChildWorkflowOptions {
    std::string workflowId;   // required
    std::string taskQueue{};  // empty: the run's own task queue
    ParentClose parentClose = ParentClose::Terminate;
};

// Type of the Error a wait ends with when the run is cancelled from outside.
inline constexpr std::string_view kCanceledErrorType = "CanceledError";

// True when `e` or an error it wraps is the cancellation of the run.
bool IsCanceledError(const Error& e);

// A logger that writes nothing while the runtime replays recorded history.
class WorkflowLogger {
public:
    WorkflowLogger(log::Logger inner, const bool* replaying) : inner_(std::move(inner)), replaying_(replaying) {}
    void debug(std::string_view m, std::initializer_list<log::Field> f = {}) const { write(log::Level::Debug, m, f); }
    void info(std::string_view m, std::initializer_list<log::Field> f = {}) const { write(log::Level::Info, m, f); }
    void warn(std::string_view m, std::initializer_list<log::Field> f = {}) const { write(log::Level::Warn, m, f); }
    void error(std::string_view m, std::initializer_list<log::Field> f = {}) const { write(log::Level::Error, m, f); }

private:
    void write(log::Level level, std::string_view m, std::initializer_list<log::Field> f) const {
        if (!*replaying_) inner_.log(level, m, f);
    }
    log::Logger inner_;
    const bool* replaying_;  // owned by the run, which outlives every logger it hands out
};

// What the workflow code may wait for, as the runtime sees it: whether it has
// its outcome, and the one coroutine to resume once it has (a null handle
// withdraws the one set before).
class Waitable {
public:
    virtual ~Waitable() = default;
    virtual bool Ready() const = 0;
    virtual void Await(std::coroutine_handle<> waiter) = 0;
};

// What `co_await ctx.ExecuteActivity(...)` waits on: the activity's final
// outcome (its result text, or the activity failure / cancellation).
class ActivityFuture {
public:
    // The runtime's view of one scheduled activity.
    class Source : public Waitable {
    public:
        virtual Result<std::string> Take() = 0;
        virtual int Attempt() const = 0;
        virtual bool TimedOut() const = 0;
        virtual bool TimedOutWaiting() const = 0;
        virtual bool NoAttemptStarted() const = 0;
    };

    explicit ActivityFuture(Source* source) : source_(source) {}
    bool await_ready() const { return source_->Ready(); }
    void await_suspend(std::coroutine_handle<> h) { source_->Await(h); }
    Result<std::string> await_resume() { return source_->Take(); }
    // Once resolved: the attempt that ended it (0 when none started), and
    // whether its end was a time-out (ActivityTaskTimedOut).
    int Attempt() const { return source_->Attempt(); }
    bool TimedOut() const { return source_->TimedOut(); }
    // Whether it has its outcome (awaiting it would not wait).
    bool Ready() const { return source_->Ready(); }
    // Whether its end was the schedule-to-start time-out (an attempt waited
    // in the queue for longer), and whether no attempt had started then: none
    // recorded, and the time-out carries no earlier attempt's failure (a retry
    // that waited too long has its first attempt's).
    bool TimedOutWaiting() const { return source_->TimedOutWaiting(); }
    bool NoAttemptStarted() const { return source_->NoAttemptStarted(); }
    Waitable& AsWaitable() const { return *source_; }

private:
    Source* source_;  // owned by the run
};

// What `co_await ctx.StartTimer(...)` waits on: the timer's firing (success),
// or its cancellation (an error of type kCanceledErrorType), by Cancel() or
// by the run's cancellation.
class TimerFuture {
public:
    class Source : public Waitable {
    public:
        virtual Result<void> Take() = 0;
        virtual void Cancel() = 0;
        virtual bool Fired() const = 0;
    };

    explicit TimerFuture(Source* source) : source_(source) {}
    bool await_ready() const { return source_->Ready(); }
    void await_suspend(std::coroutine_handle<> h) { source_->Await(h); }
    Result<void> await_resume() { return source_->Take(); }
    // Cancels a timer that has not fired (the server is told, when it knows
    // of the timer); nothing once it has fired or was cancelled.
    void Cancel() { source_->Cancel(); }
    // Whether it fired (not cancelled): the outcome's kind, without taking it.
    bool Fired() const { return source_->Fired(); }
    // Whether it fired or was cancelled (awaiting it would not wait).
    bool Ready() const { return source_->Ready(); }
    Waitable& AsWaitable() const { return *source_; }

private:
    Source* source_;  // owned by the run
};

// What `co_await ctx.NextSignal(name)` waits on: the next signal of that
// name sent to the run, as its input texts. Signals are taken in the order
// the server recorded them, each by one wait; one that came before the wait
// began is answered at once. The run's cancellation ends a wait still open
// with a cancellation (kCanceledErrorType).
class SignalFuture {
public:
    class Source : public Waitable {
    public:
        virtual Result<std::vector<std::string>> Take() = 0;
    };

    explicit SignalFuture(Source* source) : source_(source) {}
    bool await_ready() const { return source_->Ready(); }
    void await_suspend(std::coroutine_handle<> h) { source_->Await(h); }
    Result<std::vector<std::string>> await_resume() { return source_->Take(); }
    Waitable& AsWaitable() const { return *source_; }

private:
    Source* source_;  // owned by the run
};

// `co_await FirstOf(a, b, ...)`: waits until one of the futures has its
// outcome and answers the index of the first one that has (in argument order
// when several have); their outcomes stay to be awaited or ignored.
class FirstOf {
public:
    template <class... Futures>
    explicit FirstOf(const Futures&... futures) : waitables_{&futures.AsWaitable()...} {}

    bool await_ready() const {
        for (const Waitable* w : waitables_) {
            if (w->Ready()) return true;
        }
        return false;
    }
    void await_suspend(std::coroutine_handle<> h) {
        for (Waitable* w : waitables_) w->Await(h);
    }
    std::size_t await_resume() {
        for (Waitable* w : waitables_) w->Await(nullptr);
        for (std::size_t i = 0; i < waitables_.size(); ++i) {
            if (waitables_[i]->Ready()) return i;
        }
        return waitables_.size();  // not reached: the runtime resumes only a ready wait
    }

private:
    std::vector<Waitable*> waitables_;
};

// What `co_await ctx.StartChildWorkflow(...)` waits on: the child's start (its
// run id), or the server's refusal to start it. Its close is not awaited.
class ChildStartFuture {
public:
    class Source : public Waitable {
    public:
        virtual Result<std::string> Take() = 0;
    };

    explicit ChildStartFuture(Source* source) : source_(source) {}
    bool await_ready() const { return source_->Ready(); }
    void await_suspend(std::coroutine_handle<> h) { source_->Await(h); }
    Result<std::string> await_resume() { return source_->Take(); }
    Waitable& AsWaitable() const { return *source_; }

private:
    Source* source_;  // owned by the run
};

// The run as its workflow function sees it. Implemented by the runtime.
class WorkflowContext {
public:
    virtual ~WorkflowContext() = default;
    virtual const WorkflowInfo& Info() const = 0;
    // The workflow's logger: worker and run context pairs, silent on replay.
    virtual WorkflowLogger Logger() const = 0;
    virtual bool IsReplaying() const = 0;
    // The workflow's clock: when the workflow task being run started (the
    // server's time, recorded in history, the same on replay).
    virtual std::chrono::system_clock::time_point Now() const = 0;
    // Starts a child workflow now, even in a run being cancelled; awaiting
    // its start is optional (a parent that closes before the child started may
    // leave it unstarted: await it when the child must outlive the parent).
    virtual ChildStartFuture StartChildWorkflow(std::string_view workflowType, const ChildWorkflowOptions& options,
                                                std::vector<std::string> args) = 0;
    // The next signal named `name`; see SignalFuture. A wait that is
    // abandoned (FirstOf chose another) still takes the next signal.
    virtual SignalFuture NextSignal(std::string_view name) = 0;
    // Whether a signal named `name` came that no wait has taken yet.
    virtual bool HasUnreadSignal(std::string_view name) const = 0;
    // Ends the run and starts a new run of the same workflow, on the same
    // task queue, with `args` and a history of its own:
    //   co_return ctx.ContinueAsNew({state});
    // A run that takes signals reads every one first (HasUnreadSignal):
    // signals left unread stay with the old run. One that arrives while the
    // task runs makes the server refuse the continuation and run the task
    // again with it in the history.
    [[nodiscard]] virtual std::unexpected<Error> ContinueAsNew(std::vector<std::string> args) = 0;
    // Starts a timer that fires `after` from now (the server's clock); one of
    // zero or less has fired already. Awaiting it is optional.
    virtual TimerFuture StartTimer(std::chrono::milliseconds after) = 0;
    // Runs `fn` once for the run, in the workflow task that first reaches this
    // call, and records its outcome in the history (a marker named `name`);
    // on replay the recorded outcome comes back and `fn` is not called. It is
    // how a run does short work outside the workflow's rules (a quick delivery)
    // without an activity's round trips: `fn` runs on the workflow-task thread,
    // so it must end well within the task's time-out (10 s by default). A task
    // that fails after `fn` ran runs it again: make it safe to repeat.
    virtual Result<std::string> SideEffect(std::string_view name, const std::function<Result<std::string>()>& fn) = 0;
    // Whether this run takes the code path of `patchId`: true for a run that
    // first asks in a task run live (the answer is recorded), false for one
    // whose history was made by code before the patch (no patch marker among
    // the commands of the task that asks). The first answer holds for the run.
    //   if (ctx.Patched("deliver-in-run")) { new way } else { old way }
    virtual bool Patched(std::string_view patchId) = 0;
    // Schedules an activity now; awaiting the result is optional.
    virtual ActivityFuture ExecuteActivity(std::string_view activityType, const ActivityOptions& options,
                                           std::vector<std::string> args) = 0;
    // The same with the texts listed: ExecuteActivity("Act", options, a, b). Prefer
    // it inside `co_await`: g++ 12 miscompiles a braced argument list there.
    template <class... Texts>
        requires(std::convertible_to<Texts, std::string> && ...)
    ActivityFuture ExecuteActivity(std::string_view activityType, const ActivityOptions& options, Texts&&... args) {
        std::vector<std::string> list;
        list.reserve(sizeof...(Texts));
        (list.emplace_back(std::forward<Texts>(args)), ...);
        return ExecuteActivity(activityType, options, std::move(list));
    }
};

// The coroutine type of a workflow function.
template <class T = std::string>
class Workflow {
public:
    struct promise_type {
        std::optional<Result<T>> result;  // empty while the workflow runs; then its outcome
        std::exception_ptr thrown;

        Workflow get_return_object() { return Workflow(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Result<T> r) { result.emplace(std::move(r)); }
        void unhandled_exception() noexcept { thrown = std::current_exception(); }
    };

    Workflow(Workflow&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Workflow& operator=(Workflow&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Workflow(const Workflow&) = delete;
    Workflow& operator=(const Workflow&) = delete;
    ~Workflow() { reset(); }

    std::coroutine_handle<> Handle() const { return handle_; }
    bool Done() const { return handle_ && handle_.done(); }
    // After Done(): the result, or an error for an escaped exception.
    Result<T> TakeResult() {
        auto& p = handle_.promise();
        if (p.result) return std::move(*p.result);
        if (!p.thrown) return InternalError("workflow ended without a result");
        try {
            std::rethrow_exception(p.thrown);
        } catch (const std::exception& e) {
            return InternalError(std::string("workflow code threw: ") + e.what());
        } catch (...) {
        }
        return InternalError("workflow code threw an exception");
    }
    bool Threw() const { return handle_ && handle_.promise().thrown != nullptr; }

private:
    explicit Workflow(std::coroutine_handle<promise_type> h) : handle_(h) {}
    void reset() {
        if (handle_) handle_.destroy();
        handle_ = nullptr;
    }
    std::coroutine_handle<promise_type> handle_;
};

}  // namespace platform::temporal
