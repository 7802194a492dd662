// Replay tests: recorded histories in, commands (or a task failure) out.
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/temporal/runtime/failure.h"
#include "platform/temporal/testing/history_builder.h"
#include "platform/temporal/runtime/workflow_task.h"

namespace platform::temporal {
namespace {

using testing::HistoryBuilder;
using testing::OneActivityWorkflow;
using testing::ActivityRunning;
using namespace std::chrono_literals;

// The co_return after the throw is unreachable, but it makes this function a coroutine. The
// exception therefore arises inside the coroutine body, as it would in real workflow code, and not
// in a plain function call that builds the Workflow.
Workflow<std::string> Throwing(WorkflowContext&) {
    throw std::runtime_error("boom");
    co_return "";
}

// Runs the activity, then starts an abandoned child "Notify" with the
// outcome and waits for its start before closing, as a workflow that tells of its outcome does.
Workflow<std::string> Notifying(WorkflowContext& ctx, std::string name) {
    // The future is kept in a variable instead of being awaited in place, because Attempt() and
    // TimedOut() are read from it after the result has arrived.
    auto future = ctx.ExecuteActivity("DoWork", testing::RetryingOptions(), name);
    Result<std::string> r = co_await future;
    // The text puts what the context and the future report into one string that a test can compare
    // whole. An activity completed with no recorded attempt, in a task started at 1042 of a run
    // started at 1000, gives "ok 0 now 1042 started 1000". The optional words carry their own
    // leading space, so an absent one leaves no gap.
    std::string facts = (r ? "ok " : "failed ") + std::to_string(future.Attempt()) + (future.TimedOut() ? " timeout" : "") +
                        (ctx.Info().previousFailure ? " after-failure" : "") +
                        (ctx.Info().hasLastCompletionResult ? " after-success" : "") + " now " +
                        std::to_string(std::chrono::system_clock::to_time_t(ctx.Now())) + " started " +
                        std::to_string(std::chrono::system_clock::to_time_t(ctx.Info().startTime));
    // The id is built from the run id, so a replay arrives at the same id and matches the recorded
    // child. For run "run-1" it is "notify-run-1". A random or clock-based id would differ on the
    // next replay and fail the task.
    ChildWorkflowOptions options{.workflowId = "notify-" + ctx.Info().runId, .parentClose = ParentClose::Abandon};
    std::vector<std::string> args(1, facts);
    // The await ends when the child has started or could not start, not when it closes. Closing
    // the run before this point would leave the start unconfirmed.
    Result<std::string> child = co_await ctx.StartChildWorkflow("Notify", options, std::move(args));
    // A child that could not start decides the run's outcome first: even when the activity
    // succeeded, the run fails with the child's error.
    if (!child) co_return std::unexpected(child.error());
    // The activity's own failure is returned only now, so that a failed run has sent its
    // notification before it closes.
    if (!r) co_return std::unexpected(r.error());
    co_return *r;
}

// Runs the activity and a 30-s timer beside it: "slow;" before the result
// when the timer fired first; the timer cancelled once the wait is over.
Workflow<std::string> Racing(WorkflowContext& ctx, std::string name) {
    // The activity and the timer are both started before the first await, so their commands leave
    // in the same workflow task. The order of these calls fixes their ids: in the tests' histories
    // the activity is "5" and the timer "6".
    auto work = ctx.ExecuteActivity("DoWork", testing::RetryingOptions(), name);
    auto slow = ctx.StartTimer(30s);
    // A timer of zero length has fired as soon as it is made and sends no command. The first task
    // therefore holds just one start-timer command, and "unfired;" appears in no expected result.
    auto none = ctx.StartTimer(0s);
    std::string marks = none.Fired() ? "" : "unfired;";
    // FirstOf gives the position of the finished argument, 0 for the activity and 1 for the timer.
    // When both have finished by the time the code is resumed, the first named wins, so the
    // activity's result is not marked "slow;".
    if (co_await FirstOf(work, slow) == 1) marks += "slow;";
    // For a timer still running this makes a cancel-timer command. For one that has fired it makes
    // none, which is why the call needs no condition around it.
    slow.Cancel();
    // If the activity won the race, its result is already there and this does not suspend. If the
    // timer won, the run goes on waiting here for the activity.
    Result<std::string> r = co_await work;
    if (!r) co_return std::unexpected(r.error());
    co_return marks + *r;
}

// Takes two "go" signals, then closes with what it carried and their inputs;
// continues as new instead once its history is long.
Workflow<std::string> Gate(WorkflowContext& ctx, std::string carried) {
    // Starting from the carried text lets a continued run go on where the last one stopped: the
    // input "c:" with the signals "a" and "b" closes with "c:a,b,".
    std::string seen = carried;
    for (int i = 0; i < 2; ++i) {
        // Signals are kept by name until they are asked for, so one that arrived before the first
        // task, or while the code waited elsewhere, is not lost. A cancelled run ends this wait
        // with an error, which the next line passes on.
        Result<std::vector<std::string>> signal = co_await ctx.NextSignal("go");
        if (!signal) co_return std::unexpected(signal.error());
        // A signal may carry no input at all. The "?" keeps it visible in the result and avoids
        // indexing an empty list.
        seen += signal->empty() ? "?" : (*signal)[0];
        seen += ",";
    }
    // This only looks and does not consume: a third "go" stays unread and merely leaves "more," in
    // the text.
    if (ctx.HasUnreadSignal("go")) seen += "more,";
    // The bound is exclusive. The history with one signal per task is 12 events long when it
    // closes, so it completes normally; the long one reaches 16 and continues as new, with the
    // text so far as the next run's input.
    if (ctx.Info().historyLength > 12) co_return ctx.ContinueAsNew({seen});
    co_return seen;
}

// Runs the activity; a run on the patched path then "sends" its result
// through a side effect (counted in sideEffectCalls) and closes with what it
// answered a second later, a run on the old path sends it by an activity of
// its own.
int sideEffectCalls = 0;
// Both branches have to stay in the code for as long as runs from either side of the patch may be
// replayed: the recorded history, not the current code, decides which one a run takes.
Workflow<std::string> Patching(WorkflowContext& ctx, std::string name) {
    Result<std::string> r = co_await ctx.ExecuteActivity("DoWork", testing::RetryingOptions(), name);
    if (!r) co_return std::unexpected(r.error());
    // Live, this answers true and records a marker. On replay it answers true only if that marker
    // is in the history, so a run that passed this point before the patch existed keeps to the old
    // branch and still matches its OldSend activity.
    if (!ctx.Patched("send-in-run")) {
        Result<std::string> sent = co_await ctx.ExecuteActivity("OldSend", testing::RetryingOptions(), *r);
        co_return "old:" + sent.value_or("?");
    }
    const std::string result = *r;
    // The lambda runs inside this call and there is no await, so capturing local variables by
    // reference is sound. On replay it is not run at all, and the recorded outcome is returned
    // instead.
    Result<std::string> sent = ctx.SideEffect("Send", [&]() -> Result<std::string> {
        ++sideEffectCalls;
        // The activity result "refused" selects the failing outcome, so a test chooses it through
        // the history alone. The failure is a value returned to the workflow, not an exception,
        // and it does not fail the run by itself.
        if (result == "refused") return fail(Error("receiver down"));
        return "sent " + result;
    });
    co_await ctx.StartTimer(1s);  // so that the side effect's task is replayed by the next
    // Both outcomes complete the run, and the prefix tells them apart: "new:sent s" for the result
    // "s", "new-failed:receiver down" for "refused".
    co_return sent ? "new:" + *sent : "new-failed:" + sent.error().message;
}

// Runs tasks against a registry holding OneActivityWorkflow, with the structured log
// captured in a temporary file.
class WorkflowTaskTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a workflow that a test registers for
    // itself, such as NamedActivities, does not reach the others.
    void SetUp() override {
        registry_.RegisterWorkflow("OneActivityWorkflow", OneActivityWorkflow);
        registry_.RegisterWorkflow("Throwing", Throwing);
        registry_.RegisterWorkflow("Notifying", Notifying);
        registry_.RegisterWorkflow("Racing", Racing);
        registry_.RegisterWorkflow("Gate", Gate);
        registry_.RegisterWorkflow("Patching", Patching);
    }
    // A file from tmpfile is removed by the system once it is closed, so the captured log must be
    // read before the test body ends.
    void TearDown() override { std::fclose(file_); }

    // Runs one task as a worker would, with mayBlock left at its default of true. slotFree is the
    // answer to the question whether an activity may start eagerly on this worker. A test that
    // needs another environment calls ProcessWorkflowTask itself.
    WorkflowTaskResult Process(const wsv1::PollWorkflowTaskQueueResponse& task, bool slotFree = true) {
        WorkflowTaskEnv env{.taskQueue = "queue",
                            .logger = log::Logger(sink_).with({{"Namespace", "default"}}),
                            .reserveEagerSlot = [slotFree] { return slotFree; }};
        return ProcessWorkflowTask(task, registry_, env);
    }
    // Returns what has been logged since the test began, over all its Process calls, up to 64 KiB.
    // Expected counts must therefore cover the whole test and not just the last task.
    std::string Log() const {
        std::string out(64 * 1024, '\0');
        // pread reads from offset 0 and leaves the file position where it was, so looking at the
        // log does not change where the next line is written.
        ssize_t n = pread(fileno(file_), out.data(), out.size(), 0);
        // A failed read gives -1, which becomes an empty text here instead of a huge size after
        // the cast.
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    static int Count(const std::string& haystack, const std::string& needle) {
        int n = 0;
        // The search resumes one character after the last hit, so overlapping matches count too:
        // "aa" occurs twice in "aaa".
        for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
        return n;
    }

    Registry registry_;
    // Must be declared before sink_: members are initialised in declaration order, and the sink
    // takes this file's descriptor.
    std::FILE* file_ = std::tmpfile();
    log::LineSink sink_{fileno(file_)};
};

// Both answers about the eager slot are tried, and they may differ only in the
// request_eager_execution flag of the command.
TEST_F(WorkflowTaskTest, FirstTaskSchedulesTheActivity) {
    for (bool slotFree : {true, false}) {
        SCOPED_TRACE(slotFree);
        // The history is the start (1) and the first workflow task (2 scheduled, 3 started). Its
        // last event is the task's own started event, so the function runs live from its first
        // statement.
        auto result = Process(HistoryBuilder().Started({"job<1>", "/r.yaml"}).TaskStarted().Poll(), slotFree);
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        const commandv1::Command& c = (*result)[0];
        EXPECT_EQ(c.command_type(), enumsv1::COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK);

        commandv1::ScheduleActivityTaskCommandAttributes want;
        // The default activity id is the id its scheduled event will get: after the started event
        // 3 comes 4, the task's completion, and then 5.
        want.set_activity_id("5");
        want.mutable_activity_type()->set_name("DoWork");
        want.mutable_task_queue()->set_name("queue");
        want.mutable_task_queue()->set_kind(enumsv1::TASK_QUEUE_KIND_NORMAL);
        *want.mutable_input() = EncodeTexts({"job<1>", "/r.yaml"});
        // Calling mutable_ with nothing set still makes the sub-message present. DebugString
        // prints a present but empty message and omits an absent one, so the unset timeouts have
        // to be created here to match.
        want.mutable_schedule_to_close_timeout();
        want.mutable_schedule_to_start_timeout();
        want.mutable_start_to_close_timeout()->set_seconds(7200);
        want.mutable_heartbeat_timeout();
        auto* retry = want.mutable_retry_policy();
        retry->mutable_initial_interval()->set_seconds(1);
        retry->set_backoff_coefficient(2.0);
        retry->mutable_maximum_interval()->set_seconds(60);
        retry->set_maximum_attempts(3);
        retry->add_non_retryable_error_types("PermanentError");
        want.set_request_eager_execution(slotFree);
        // Comparing the printed form covers the fields not named here as well: an unexpected extra
        // field in the command fails the test and shows up in the message.
        EXPECT_EQ(c.schedule_activity_task_command_attributes().DebugString(), want.DebugString());
        // The raw payload is checked as well, because the comparison above uses EncodeTexts on
        // both sides and would not notice a change of the encoding. The angle brackets are written
        // as JSON escapes.
        EXPECT_EQ(c.schedule_activity_task_command_attributes().input().payloads(0).data(), R"("job\u003c1\u003e")");
    }
    std::string log = Log();
    // Two, because the loop ran the live first task twice into the same log. The log line keeps
    // the angle brackets as they are, unlike the payload.
    EXPECT_EQ(Count(log, "INFO  Starting workflow Namespace default WorkflowType OneActivityWorkflow WorkflowID wf-1 "
                         "RunID run-1 Attempt 1 name job<1> input /r.yaml\n"),
              2);
    EXPECT_EQ(Count(log, "ExecuteActivity"), 2);
}

TEST_F(WorkflowTaskTest, CompletionTaskReplaysAndCompletes) {
    auto task = ActivityRunning().ActivityCompleted(5, "session-42").TaskStarted().Poll();
    // Events 1 to 6 are the start, the first task, and the activity scheduled (5) and started (6).
    // Then 7 is its completion, and 8 and 9 are the task to answer. The check guards the event
    // numbers that the builder calls above rely on.
    ASSERT_EQ(task.started_event_id(), 9);
    auto result = Process(task);
    ASSERT_TRUE(result) << result.error().error.text();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].command_type(), enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION);
    EXPECT_EQ((*result)[0].complete_workflow_execution_command_attributes().result().DebugString(),
              EncodeTexts({"session-42"}).DebugString());
    std::string log = Log();
    // The start and the scheduling are replayed from the task at 2-4, so their lines were logged
    // then and must not appear again. Only what happens after the started event 9 is logged.
    EXPECT_EQ(Count(log, "Starting workflow"), 0);
    EXPECT_EQ(Count(log, "ExecuteActivity"), 0);
    EXPECT_EQ(Count(log, "INFO  Workflow completed"), 1);
    EXPECT_EQ(Count(log, "result session-42\n"), 1);
}

TEST_F(WorkflowTaskTest, ReplayAfterRestartSkipsTimedOutTask) {
    // The worker died while holding the task at 8-9; its successor replays.
    auto task = ActivityRunning()
                    .ActivityCompleted(5, "s")
                    .TaskStarted()
                    .TaskTimedOut()
                    .TaskStarted()
                    .Poll(1);
    // The task at 8-9 ended in the time-out at 10, and the one to answer is 11-12. The lost task
    // has no completion, so no commands are expected after it, and the result at 7 is handled live
    // in the last task.
    ASSERT_EQ(task.started_event_id(), 12);
    auto result = Process(task);
    ASSERT_TRUE(result) << result.error().error.text();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].command_type(), enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION);
    // Still silent: the first task at 2-4 did complete, so the beginning of the function is a
    // replay.
    EXPECT_EQ(Count(Log(), "Starting workflow"), 0);
}

TEST_F(WorkflowTaskTest, ActivityFailureFailsTheRunWithActivityFailure) {
    // The failure as the activity reported it. It has to come back unchanged as the cause inside
    // the run's own failure.
    failurev1::Failure cause;
    cause.set_message("recipe file not found: /r.yaml");
    cause.mutable_application_failure_info()->set_type("PermanentError");
    cause.mutable_application_failure_info()->set_non_retryable(true);
    auto result = Process(ActivityRunning().ActivityFailed(5, cause).TaskStarted().Poll());
    ASSERT_TRUE(result) << result.error().error.text();
    ASSERT_EQ(result->size(), 1u);
    ASSERT_EQ((*result)[0].command_type(), enumsv1::COMMAND_TYPE_FAIL_WORKFLOW_EXECUTION);
    const failurev1::Failure& f = (*result)[0].fail_workflow_execution_command_attributes().failure();
    // The run's failure is a wrapper that says which activity failed, and the reported failure
    // sits beneath it as its cause. The ids in the wrapper come from the history: scheduled at 5,
    // started at 6.
    ASSERT_TRUE(f.has_activity_failure_info());
    const auto& info = f.activity_failure_info();
    EXPECT_EQ(info.activity_type().name(), "DoWork");
    EXPECT_EQ(info.activity_id(), "5");
    EXPECT_EQ(info.scheduled_event_id(), 5);
    EXPECT_EQ(info.started_event_id(), 6);
    EXPECT_EQ(info.identity(), "7@worker@");
    EXPECT_EQ(info.retry_state(), enumsv1::RETRY_STATE_NON_RETRYABLE_FAILURE);
    // Comparing the serialized bytes shows that the type and the non-retryable flag survived, not
    // only the message.
    EXPECT_EQ(f.cause().SerializeAsString(), cause.SerializeAsString());
    EXPECT_EQ(Count(Log(), "ERROR Workflow failed"), 1);
    // The newline in the needle requires the cause's message to be the last thing on the log line.
    EXPECT_EQ(Count(Log(), "recipe file not found: /r.yaml\n"), 1);
}

TEST_F(WorkflowTaskTest, OutsideCancellationCancelsActivityAndRun) {
    auto result = Process(ActivityRunning().CancelRequested().TaskStarted().Poll());
    ASSERT_TRUE(result) << result.error().error.text();
    // The order matters: the request to cancel the activity goes before the command that closes
    // the run. It names the activity by its scheduled event, 5, and not by its activity id.
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0].command_type(), enumsv1::COMMAND_TYPE_REQUEST_CANCEL_ACTIVITY_TASK);
    EXPECT_EQ((*result)[0].request_cancel_activity_task_command_attributes().scheduled_event_id(), 5);
    EXPECT_EQ((*result)[1].command_type(), enumsv1::COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION);
    // A cancelled run leaves the function through its error path, so it is logged with the same
    // line as a failed one.
    EXPECT_EQ(Count(Log(), "ERROR Workflow failed"), 1);
}

// Cancellation as the server records it around the workflow's one
// activity. The activity is cancelled the way the Go SDK's default
// (TRY_CANCEL) does it: the wait ends at the cancel request, the run asks the
// server to cancel the activity and closes as canceled in the same task, so a
// run ends canceled even when no worker holds its attempt (the attempt learns
// of it from its next heartbeat and is stopped there).
TEST_F(WorkflowTaskTest, CancellationReplays) {
    using enumsv1::COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION;
    using enumsv1::COMMAND_TYPE_REQUEST_CANCEL_ACTIVITY_TASK;
    // Used in the case where the activity's failure precedes the cancel request in the same task.
    // The code is woken in history order, sees the failure first, and so the run fails and is not
    // cancelled.
    failurev1::Failure boom;
    boom.set_message("boom");
    struct Case {
        std::string name;
        wsv1::PollWorkflowTaskQueueResponse task;
        // The expected commands, in order. A request to cancel the activity is wanted only where
        // the activity is still open: it is missing when the run was cancelled before scheduling
        // one, and when the activity had already completed or reported itself canceled. A
        // completion recorded after the cancel request does not save the run, because the request
        // comes first.
        std::vector<enumsv1::CommandType> want;
    } cases[] = {
        {"requested while the attempt runs", ActivityRunning().CancelRequested().TaskStarted().Poll(),
         {COMMAND_TYPE_REQUEST_CANCEL_ACTIVITY_TASK, COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION}},
        {"requested between attempts (retry policy: no started event yet)",
         HistoryBuilder().Started({"j", "r"}).Task().ActivityScheduled("5", "DoWork").CancelRequested()
             .TaskStarted().Poll(),
         {COMMAND_TYPE_REQUEST_CANCEL_ACTIVITY_TASK, COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION}},
        {"requested before the first task", HistoryBuilder().Started({"j", "r"}).CancelRequested().TaskStarted().Poll(),
         {COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION}},
        {"the cancel task timed out; a new worker replays",
         ActivityRunning().CancelRequested().TaskStarted().TaskTimedOut().TaskStarted().Poll(2),
         {COMMAND_TYPE_REQUEST_CANCEL_ACTIVITY_TASK, COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION}},
        {"the cancel task failed and the activity completed meanwhile",
         ActivityRunning().CancelRequested().TaskStarted().TaskFailed().ActivityCompleted(5, "s")
             .TaskStarted().Poll(),
         {COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION}},
        {"the activity failed in the same task as the request",
         ActivityRunning().ActivityFailed(5, boom).CancelRequested().TaskStarted().Poll(),
         {enumsv1::COMMAND_TYPE_FAIL_WORKFLOW_EXECUTION}},
        {"the activity reported canceled before the request was handled",
         ActivityRunning().CancelRequested().ActivityCanceled(5).TaskStarted().Poll(),
         {COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Process(c.task);
        ASSERT_TRUE(result) << result.error().error.text();
        std::vector<enumsv1::CommandType> got;
        for (const auto& command : *result) got.push_back(command.command_type());
        EXPECT_EQ(got, c.want);
        for (const auto& command : *result) {
            // Only some cases produce this command. Whether it must be there is settled by the
            // comparison of types above; here only its target is checked.
            if (command.has_request_cancel_activity_task_command_attributes()) {
                EXPECT_EQ(command.request_cancel_activity_task_command_attributes().scheduled_event_id(), 5);
            }
        }
    }
}

// The commands of the cancel task, as recorded, match on a later replay of
// the whole run (a query, a worker's reset replay): events 11 and 12.
TEST_F(WorkflowTaskTest, RecordedCancellationMatchesOnReplay) {
    // Events 1-6 are the running activity, 7 the cancel request, 8-10 the completed cancel task,
    // and 11 and 12 the two commands it sent.
    auto history = ActivityRunning().CancelRequested().Task().ActivityCancelRequested(5).WorkflowCanceled();
    auto task = history.TaskStarted().Poll();  // a task after the close, which only replay can answer
    auto result = Process(task);
    ASSERT_TRUE(result) << result.error().error.text();
    // The function has already returned during the replay, so the last task finds nothing to run.
    // An empty list is a valid answer and not a failure.
    EXPECT_TRUE(result->empty());
    // A history whose recorded close is not what the code makes is refused.
    auto other = ActivityRunning().CancelRequested().Task().ActivityCancelRequested(7).WorkflowCanceled();
    // Here the recorded cancel names event 7, while the code cancels the activity scheduled at 5.
    // The type of the event alone is therefore not enough for a match.
    auto refused = Process(other.TaskStarted().Poll());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause, enumsv1::WORKFLOW_TASK_FAILED_CAUSE_NON_DETERMINISTIC_ERROR);
}

TEST_F(WorkflowTaskTest, UnusableTasksFail) {
    // A payload in an encoding other than the JSON text the workflow arguments use. It makes the
    // task fail while the arguments are decoded.
    commonv1::Payloads binary;
    auto* p = binary.add_payloads();
    (*p->mutable_metadata())["encoding"] = "binary/plain";
    p->set_data("job");
    // The first four cases are histories the code would not have made. Two record another
    // activity, one has a timer where the code schedules the activity, and one shows a completed
    // task without the activity that the code schedules in it. The others fail because the
    // function cannot be found, cannot be given its argument, or throws.
    struct Case {
        std::string name;
        wsv1::PollWorkflowTaskQueueResponse task;
        enumsv1::WorkflowTaskFailedCause cause;
    } cases[] = {
        {"other activity type in history",
         HistoryBuilder().Started({"j", "r"}).Task().ActivityScheduled("5", "Other").TaskStarted().Poll(),
         enumsv1::WORKFLOW_TASK_FAILED_CAUSE_NON_DETERMINISTIC_ERROR},
        {"other activity id in history",
         HistoryBuilder().Started({"j", "r"}).Task().ActivityScheduled("7", "DoWork").TaskStarted().Poll(),
         enumsv1::WORKFLOW_TASK_FAILED_CAUSE_NON_DETERMINISTIC_ERROR},
        {"command the code does not make",
         HistoryBuilder().Started({"j", "r"}).Task().TimerStarted().TaskStarted().Poll(),
         enumsv1::WORKFLOW_TASK_FAILED_CAUSE_NON_DETERMINISTIC_ERROR},
        {"command missing from history", HistoryBuilder().Started({"j", "r"}).Task().TaskStarted().Poll(),
         enumsv1::WORKFLOW_TASK_FAILED_CAUSE_NON_DETERMINISTIC_ERROR},
        {"unknown workflow type", HistoryBuilder("Nope").Started({"j", "r"}).TaskStarted().Poll(),
         enumsv1::WORKFLOW_TASK_FAILED_CAUSE_WORKFLOW_WORKER_UNHANDLED_FAILURE},
        {"undecodable argument", HistoryBuilder().Started(binary).TaskStarted().Poll(),
         enumsv1::WORKFLOW_TASK_FAILED_CAUSE_WORKFLOW_WORKER_UNHANDLED_FAILURE},
        {"workflow code throws", HistoryBuilder("Throwing").Started(std::vector<std::string>{}).TaskStarted().Poll(),
         enumsv1::WORKFLOW_TASK_FAILED_CAUSE_WORKFLOW_WORKER_UNHANDLED_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Process(c.task);
        ASSERT_FALSE(result);
        // The cause is compared, not just the fact of failure, since a mismatch with the history
        // and a failure of the worker's own code are reported to the server as different causes.
        EXPECT_EQ(result.error().cause, c.cause) << result.error().error.text();
    }
}

TEST_F(WorkflowTaskTest, MissingArgumentIsEmptyText) {
    // The workflow takes two texts and the history supplies one. A short argument list is filled
    // up and does not fail the task, in contrast to an argument that cannot be decoded.
    auto result = Process(HistoryBuilder().Started({"job"}).TaskStarted().Poll());
    ASSERT_TRUE(result) << result.error().error.text();
    ASSERT_EQ(result->size(), 1u);
    const auto& input = (*result)[0].schedule_activity_task_command_attributes().input();
    // The activity still receives both arguments. The missing one arrives as an encoded empty JSON
    // string, and not as an absent payload.
    ASSERT_EQ(input.payloads_size(), 2);
    EXPECT_EQ(input.payloads(1).data(), "\"\"");
}

}  // namespace
}  // namespace platform::temporal

namespace platform::temporal {
namespace {

// The notifying run up to its activity "5", started at 1000.
HistoryBuilder notifyingStarted(const std::optional<std::string>& lastResult = std::nullopt,
                                const std::optional<std::string>& lastFailure = std::nullopt) {
    HistoryBuilder b("Notifying");
    // At sets the time of the event just added, here event 1, so this is what the workflow reads
    // as its start time. The optional arguments describe how the previous run ended and feed the
    // "after-" words of the facts.
    b.StartedAfter({"job"}, lastResult, lastFailure).At(1000).Task().ActivityScheduled("5", "DoWork");
    return b;
}

TEST_F(WorkflowTaskTest, ChildStartIsTheCommandAfterTheOutcome) {
    struct Case {
        std::string name;
        // A builder is kept here and not a finished task, so that the loop does the polling.
        // Builder calls change the object they are made on, which is why a case fills in its own
        // copy.
        HistoryBuilder history;
        std::string facts;
    };
    failurev1::Failure boom;
    boom.set_message("boom");
    std::vector<Case> cases;
    {
        HistoryBuilder b = notifyingStarted();
        // The activity is 5 to 7 and the task to answer 8 and 9. The time 1042 belongs to the
        // started event 9, and that is the "now" the workflow sees, not the time at which the test
        // runs.
        b.ActivityStarted(5).ActivityCompleted(5, "s").TaskStarted().At(1042);
        cases.push_back({"completed", b, "ok 0 now 1042 started 1000"});
    }
    {
        HistoryBuilder b = notifyingStarted(std::nullopt, "previous failed");
        // A failed activity still leads to the child start: the workflow puts off returning the
        // failure until the child has started. The task therefore answers with the child and not
        // with a failed run.
        b.ActivityStarted(5).ActivityFailed(5, boom).TaskStarted().At(1050);
        cases.push_back({"failed after a failure", b, "failed 0 after-failure now 1050 started 1000"});
    }
    {
        HistoryBuilder b = notifyingStarted("s0");
        b.ActivityStarted(5).ActivityCompleted(5, "s").TaskStarted().At(1001);
        cases.push_back({"completed after a success", b, "ok 0 after-success now 1001 started 1000"});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Process(c.history.Poll());
        ASSERT_TRUE(result) << result.error().error.text();
        // Exactly one command: the run must not close in the task that starts the child, since it
        // waits for the start first.
        ASSERT_EQ(result->size(), 1u);
        const commandv1::Command& cmd = (*result)[0];
        ASSERT_EQ(cmd.command_type(), enumsv1::COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION);
        const auto& a = cmd.start_child_workflow_execution_command_attributes();
        EXPECT_EQ(a.workflow_id(), "notify-run-1");
        EXPECT_EQ(a.workflow_type().name(), "Notify");
        // The options name no queue, so the child goes to the worker's own queue from the
        // environment.
        EXPECT_EQ(a.task_queue().name(), "queue");
        EXPECT_EQ(a.parent_close_policy(), enumsv1::PARENT_CLOSE_POLICY_ABANDON);
        EXPECT_EQ(a.input().DebugString(), EncodeTexts({c.facts}).DebugString());
    }
}

TEST_F(WorkflowTaskTest, AttemptAndTimeOutComeFromTheActivityEvents) {
    HistoryBuilder b = notifyingStarted();
    b.ActivityStarted(5);
    // The task is polled early and its events are then added by hand, to set fields such as the
    // attempt number. From here on the test itself must keep the event ids in sequence.
    auto task = b.Poll();
    // The retried activity's started event carries its attempt; a time-out closes it.
    auto* events = task.mutable_history()->mutable_events();
    // The last event so far is 6, the activity's start. The attempt it carries is what
    // future.Attempt() returns.
    events->Mutable(events->size() - 1)->mutable_activity_task_started_event_attributes()->set_attempt(3);
    auto* timedOut = task.mutable_history()->add_events();
    // The event was already added, so the size is its own 1-based id, 7 here. The two events added
    // below get 8 and 9 in the same way.
    timedOut->set_event_id(events->size());
    timedOut->set_event_type(enumsv1::EVENT_TYPE_ACTIVITY_TASK_TIMED_OUT);
    // The time-out is tied to the activity by the scheduled event id. Without it the waiting
    // future could not be found.
    timedOut->mutable_activity_task_timed_out_event_attributes()->set_scheduled_event_id(5);
    timedOut->mutable_activity_task_timed_out_event_attributes()->mutable_failure()->set_message("activity timeout");
    for (auto type : {enumsv1::EVENT_TYPE_WORKFLOW_TASK_SCHEDULED, enumsv1::EVENT_TYPE_WORKFLOW_TASK_STARTED}) {
        auto* e = task.mutable_history()->add_events();
        e->set_event_id(events->size());
        e->set_event_type(type);
    }
    // This tells the processor which started event is the one to answer. It has to move along with
    // the events added by hand, or the live part would not begin at 9.
    task.set_started_event_id(events->size());
    auto result = Process(task);
    ASSERT_TRUE(result) << result.error().error.text();
    ASSERT_EQ(result->size(), 1u);
    // The added events have no time, so "now" reads 0, while the start keeps 1000 from the
    // builder. The attempt 3 and the word "timeout" come from the two events set up above.
    EXPECT_EQ((*result)[0].start_child_workflow_execution_command_attributes().input().DebugString(),
              EncodeTexts({"failed 3 timeout now 0 started 1000"}).DebugString());
}

TEST_F(WorkflowTaskTest, RunClosesOnceTheChildStarted) {
    // The common history up to the child's initiation. The blocks below copy it before adding to
    // it, since a builder call would otherwise change the base for the blocks that follow.
    HistoryBuilder base = notifyingStarted();
    base.ActivityStarted(5).ActivityCompleted(5, "s").TaskStarted().At(1042).TaskCompleted().ChildInitiated(
        "notify-run-1", "Notify");
    // 1 started, 2-4 task, 5 scheduled, 6 started, 7 completed, 8-10 task, 11 initiated.
    {
        HistoryBuilder b = base;
        // ChildStarted refers to the initiated event 11, as an activity's result refers to its
        // scheduled event. It wakes the wait, and the run closes with the activity's result.
        auto result = Process(b.ChildStarted(11, "child-run").TaskStarted().Poll());
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        EXPECT_EQ((*result)[0].command_type(), enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION);
    }
    {
        // The child may even close before the parent's next task: ignored.
        HistoryBuilder b = base;
        auto result = Process(b.ChildStarted(11, "child-run").ChildCompleted(11).TaskStarted().Poll());
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        EXPECT_EQ((*result)[0].command_type(), enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION);
    }
    {
        HistoryBuilder b = base;
        // The activity succeeded here, and yet the run fails: the workflow returns the child's
        // error before it looks at the activity's result. The message names the reason the start
        // was refused.
        auto result = Process(b.ChildStartFailed(11).TaskStarted().Poll());
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        ASSERT_EQ((*result)[0].command_type(), enumsv1::COMMAND_TYPE_FAIL_WORKFLOW_EXECUTION);
        EXPECT_NE((*result)[0].fail_workflow_execution_command_attributes().failure().message().find(
                      "WORKFLOW_ALREADY_EXISTS"),
                  std::string::npos);
    }
    {
        // Still waiting: nothing more to say.
        HistoryBuilder b = base;
        // The start is initiated but not confirmed. The function stays suspended and the task is
        // answered with no commands, which leaves the run open.
        auto result = Process(b.TaskStarted().Poll());
        ASSERT_TRUE(result) << result.error().error.text();
        EXPECT_TRUE(result->empty());
    }
}

TEST_F(WorkflowTaskTest, ChildMismatchesFailTheTask) {
    HistoryBuilder done = notifyingStarted();
    // Ends with the completed task 8-10, so the next event, 11, is where the replay expects the
    // child's initiation with the id "notify-run-1" and the type "Notify".
    done.ActivityStarted(5).ActivityCompleted(5, "s").TaskStarted().TaskCompleted();
    struct Case {
        std::string name;
        HistoryBuilder history;
    };
    std::vector<Case> cases;
    {
        HistoryBuilder b = done;
        cases.push_back({"another workflow id", b.ChildInitiated("notify-other", "Notify").TaskStarted()});
    }
    {
        HistoryBuilder b = done;
        cases.push_back({"another type", b.ChildInitiated("notify-run-1", "Other").TaskStarted()});
    }
    {
        HistoryBuilder b = done;
        // The initiation at 11 matches, but the start refers to event 99, where no child was
        // initiated. An answer without its request counts as a mismatch and is not ignored.
        cases.push_back({"a start for no child", b.ChildInitiated("notify-run-1", "Notify").ChildStarted(99, "r").TaskStarted()});
    }
    {
        HistoryBuilder b = done;
        // A child's close is ignored only after its start. Coming first, it contradicts the order
        // in which a child's events are recorded.
        cases.push_back({"a close before the start",
                         b.ChildInitiated("notify-run-1", "Notify").ChildCompleted(11).TaskStarted()});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Process(c.history.Poll());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().cause, enumsv1::WORKFLOW_TASK_FAILED_CAUSE_NON_DETERMINISTIC_ERROR)
            << result.error().error.text();
    }
}

}  // namespace
}  // namespace platform::temporal

namespace platform::temporal {
namespace {

Workflow<std::string> NamedActivities(WorkflowContext& ctx) {
    ActivityOptions options = testing::RetryingOptions();
    // A given id replaces the default one. Clearing it below before the second call brings the
    // default back, since the options object is used for both.
    options.activityId = "ops";
    auto first = ctx.ExecuteActivity("Deliver", options, std::string("a"));
    options.activityId.clear();
    // The second activity is scheduled before the first is awaited, so both commands leave in the
    // first task and their order in the history is fixed.
    auto second = ctx.ExecuteActivity("Deliver", options, std::string("b"));
    Result<std::string> a = co_await first;
    Result<std::string> b = co_await second;
    // A failed activity would show as "x" in its place, so the result also tells which of the two
    // answered what.
    co_return (a ? *a : "x") + (b ? *b : "x");
}

TEST_F(WorkflowTaskTest, AnActivityMayCarryItsOwnId) {
    registry_.RegisterWorkflow("NamedActivities", NamedActivities);
    auto first = Process(HistoryBuilder("NamedActivities").Started(std::vector<std::string>{}).TaskStarted().Poll());
    ASSERT_TRUE(first) << first.error().error.text();
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].schedule_activity_task_command_attributes().activity_id(), "ops");
    // The first activity takes up event 5 although its id is "ops", so the second one's default id
    // is "6" and not "5".
    EXPECT_EQ((*first)[1].schedule_activity_task_command_attributes().activity_id(), "6");
    // Replayed: matched by those ids; a recorded id that differs is a mismatch.
    HistoryBuilder done("NamedActivities");
    done.Started(std::vector<std::string>{}).Task().ActivityScheduled("ops", "Deliver").ActivityScheduled("6", "Deliver");
    HistoryBuilder replay = done;
    // The results refer to the scheduled events 5 and 6. The activity id "ops" plays no part in
    // delivering them.
    replay.ActivityCompleted(5, "1").ActivityCompleted(6, "2").TaskStarted();
    auto closing = Process(replay.Poll());
    ASSERT_TRUE(closing) << closing.error().error.text();
    ASSERT_EQ(closing->size(), 1u);
    // "1" from the first activity and "2" from the second, joined in the order of the code.
    EXPECT_EQ((*closing)[0].complete_workflow_execution_command_attributes().result().DebugString(),
              EncodeTexts({"12"}).DebugString());
    HistoryBuilder other("NamedActivities");
    // The recorded "5" is the id the first activity would have had without an id of its own. The
    // match is made against the id the code asks for, so giving an id to an activity that had none
    // breaks the replay of runs already under way.
    other.Started(std::vector<std::string>{}).Task().ActivityScheduled("5", "Deliver").ActivityScheduled("6", "Deliver").TaskStarted();
    auto mismatch = Process(other.Poll());
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().cause, enumsv1::WORKFLOW_TASK_FAILED_CAUSE_NON_DETERMINISTIC_ERROR);
}

}  // namespace
}  // namespace platform::temporal

namespace platform::temporal {
namespace {

// A timer beside an activity, in every order the server may record them.
TEST_F(WorkflowTaskTest, TimersReplay) {
    using enumsv1::COMMAND_TYPE_CANCEL_TIMER;
    using enumsv1::COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION;
    using enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION;
    using enumsv1::COMMAND_TYPE_REQUEST_CANCEL_ACTIVITY_TASK;
    using enumsv1::COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK;
    using enumsv1::COMMAND_TYPE_START_TIMER;
    // Events 1-4: started, the first task; 5 and 6: what it sent.
    const auto sent = [] {
        // A new builder is returned on each call, so the cases below can extend the history in
        // different ways without affecting one another. TimerStarted gets the id "6" because a
        // timer, like an activity, is named after its own event.
        HistoryBuilder b("Racing");
        b.Started({"job"}).Task().ActivityScheduled("5", "DoWork").TimerStarted("6");
        return b;
    };
    struct Case {
        std::string name;
        wsv1::PollWorkflowTaskQueueResponse task;
        std::vector<enumsv1::CommandType> want;
        // For "slow;s" the timer fires at 7 and the completed task 8-10 lets the code pass the
        // race, where it marks the result. The activity's result at 11 then ends the run in the
        // last task. Where both finished before a single task the text is "s", and no cancel is
        // sent for the timer that had fired.
        std::string result;  // of a completion
    } cases[] = {
        {"the first task starts both", HistoryBuilder("Racing").Started({"job"}).TaskStarted().Poll(),
         {COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK, COMMAND_TYPE_START_TIMER}, ""},
        {"the activity ends first: the timer is cancelled with the completion",
         sent().ActivityCompleted(5, "s").TaskStarted().Poll(), {COMMAND_TYPE_CANCEL_TIMER, COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION},
         "s"},
        {"the timer fires first: the wait goes on", sent().TimerFired(6, "6").TaskStarted().Poll(), {}, ""},
        {"then the activity ends", sent().TimerFired(6, "6").Task().ActivityCompleted(5, "s").TaskStarted().Poll(),
         {COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION}, "slow;s"},
        {"both in one task: the first named wins, the code is resumed once",
         sent().ActivityCompleted(5, "s").TimerFired(6, "6").TaskStarted().Poll(),
         {COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION}, "s"},
        {"the recorded cancel and close match on a replay of the whole run",
         sent().ActivityCompleted(5, "s").Task().TimerCanceled(6, "6").WorkflowCompleted().TaskStarted().Poll(), {}, ""},
        {"the run's cancellation cancels both", sent().CancelRequested().TaskStarted().Poll(),
         {COMMAND_TYPE_REQUEST_CANCEL_ACTIVITY_TASK, COMMAND_TYPE_CANCEL_TIMER, COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Process(c.task);
        ASSERT_TRUE(result) << result.error().error.text();
        std::vector<enumsv1::CommandType> got;
        for (const auto& command : *result) got.push_back(command.command_type());
        EXPECT_EQ(got, c.want);
        for (const auto& command : *result) {
            if (command.has_start_timer_command_attributes()) {
                EXPECT_EQ(command.start_timer_command_attributes().timer_id(), "6");
                // The zero-length timer would show here with 0 seconds if it had produced a
                // command.
                EXPECT_EQ(command.start_timer_command_attributes().start_to_fire_timeout().seconds(), 30);
            }
            if (command.has_cancel_timer_command_attributes()) {
                EXPECT_EQ(command.cancel_timer_command_attributes().timer_id(), "6");
            }
            if (command.has_complete_workflow_execution_command_attributes()) {
                // The second argument is the number of texts wanted; the completion carries the
                // workflow's one result.
                auto texts = DecodeTexts(command.complete_workflow_execution_command_attributes().result(), 1);
                ASSERT_TRUE(texts);
                EXPECT_EQ((*texts)[0], c.result);
            }
        }
    }
}

TEST_F(WorkflowTaskTest, TimerHistoriesTheCodeDidNotMakeAreRefused) {
    HistoryBuilder otherId("Racing");
    // The code names its timer "6" after the event it becomes. A recorded "9" therefore cannot be
    // its timer, although the type of the event is right.
    otherId.Started({"job"}).Task().ActivityScheduled("5", "DoWork").TimerStarted("9").TaskStarted();
    HistoryBuilder unknownFire("Racing");
    // The first argument is the event that started the timer. Event 3 is the first workflow task's
    // start, so the firing belongs to no timer, even though the timer id "6" is right.
    unknownFire.Started({"job"}).Task().ActivityScheduled("5", "DoWork").TimerStarted("6").TimerFired(3, "6").TaskStarted();
    HistoryBuilder otherCancel("Racing");
    // The replay passes the race and cancels timer "6" at event 6, but the history records a
    // cancel of "7". The cancel is thus checked by the timer's id as well.
    otherCancel.Started({"job"}).Task().ActivityScheduled("5", "DoWork").TimerStarted("6").ActivityCompleted(5, "s")
        .Task().TimerCanceled(6, "7").WorkflowCompleted().TaskStarted();
    for (const HistoryBuilder* h : {&otherId, &unknownFire, &otherCancel}) {
        auto result = Process(h->Poll());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().cause, enumsv1::WORKFLOW_TASK_FAILED_CAUSE_NON_DETERMINISTIC_ERROR);
    }
}

}  // namespace
}  // namespace platform::temporal

namespace platform::temporal {
namespace {

TEST_F(WorkflowTaskTest, SignalsReplay) {
    using enumsv1::COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION;
    using enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION;
    using enumsv1::COMMAND_TYPE_CONTINUE_AS_NEW_WORKFLOW_EXECUTION;
    const auto gate = [] {
        HistoryBuilder b("Gate");
        // The input "c:" takes the place of what an earlier run carried over, so the expected
        // texts show that it is kept in front.
        b.Started({"c:"});
        return b;
    };
    struct Case {
        std::string name;
        wsv1::PollWorkflowTaskQueueResponse task;
        std::vector<enumsv1::CommandType> want;
        // Compared only when the run completes or continues as new. For a run that waits or is
        // cancelled it stays empty and is not looked at.
        std::string output;  // of the close
    } cases[] = {
        {"both came before the first task", gate().Signaled("go", {"a"}).Signaled("go", {"b"}).TaskStarted().Poll(),
         {COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION}, "c:a,b,"},
        {"one came: the run waits", gate().Signaled("go", {"a"}).TaskStarted().Poll(), {}, ""},
        {"one per task, others' names ignored",
         gate().Task().Signaled("go", {"a"}).Signaled("other", {"x"}).Task().Signaled("go", {"b"}).TaskStarted().Poll(),
         {COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION}, "c:a,b,"},
        {"a signal without input", gate().Signaled("go", {}).Signaled("go", {"b"}).TaskStarted().Poll(),
         {COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION}, "c:?,b,"},
        {"a third one is left unread",
         gate().Signaled("go", {"a"}).Signaled("go", {"b"}).Signaled("go", {"c"}).TaskStarted().Poll(),
         {COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION}, "c:a,b,more,"},
        {"cancelled while waiting", gate().Task().Signaled("go", {"a"}).CancelRequested().TaskStarted().Poll(),
         {COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION}, ""},
        {"a long history continues as new with what it carries",
         gate().Task().Signaled("other", {"1"}).Task().Signaled("other", {"2"}).Task().Signaled("go", {"a"})
             .Signaled("go", {"b"}).TaskStarted().Poll(),
         {COMMAND_TYPE_CONTINUE_AS_NEW_WORKFLOW_EXECUTION}, "c:a,b,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Process(c.task);
        ASSERT_TRUE(result) << result.error().error.text();
        std::vector<enumsv1::CommandType> got;
        for (const auto& command : *result) got.push_back(command.command_type());
        EXPECT_EQ(got, c.want);
        for (const auto& command : *result) {
            // Points at the payloads of whichever closing command is found, so that one check
            // below serves both kinds. It stays null for a cancelled run, which has no output.
            const commonv1::Payloads* out = nullptr;
            if (command.has_complete_workflow_execution_command_attributes()) {
                out = &command.complete_workflow_execution_command_attributes().result();
            }
            if (command.has_continue_as_new_workflow_execution_command_attributes()) {
                // Continuing as new repeats the run's own type and queue and replaces only the
                // input, which is where the collected text travels to the next run.
                const auto& a = command.continue_as_new_workflow_execution_command_attributes();
                EXPECT_EQ(a.workflow_type().name(), "Gate");
                EXPECT_EQ(a.task_queue().name(), "queue");
                out = &a.input();
            }
            if (out != nullptr) {
                auto texts = DecodeTexts(*out, 1);
                ASSERT_TRUE(texts);
                EXPECT_EQ((*texts)[0], c.output);
            }
        }
    }
}

}  // namespace
}  // namespace platform::temporal

namespace platform::temporal {
namespace {

// The marker histories: one made live, one by code before the patch, one
// whose side effect failed, and the mismatches that fail the task.
TEST_F(WorkflowTaskTest, SideEffectsAndPatchesReplay) {
    const auto started = [](const std::string& result) {
        HistoryBuilder b("Patching");
        // Events 1-7: the start, the first task, and the activity scheduled at 5, started at 6 and
        // completed at 7 with the given result. What a block adds therefore begins at 8, and its
        // first completed task ends at 10.
        b.Started({"job"}).Task().ActivityScheduled("5", "DoWork").ActivityStarted(5).ActivityCompleted(5, result);
        return b;
    };
    const auto completion = [](const commandv1::Command& c) {
        auto texts = DecodeTexts(c.complete_workflow_execution_command_attributes().result(), 1);
        // An unreadable result becomes "?", so the comparison fails with a visible value and no
        // missing one is dereferenced.
        return texts ? (*texts)[0] : std::string("?");
    };
    {
        SCOPED_TRACE("live: the patch and the side effect are recorded before the close");
        // The counter is a global that outlives single tasks and tests, so a block that checks it
        // has to reset it first.
        sideEffectCalls = 0;
        auto result = Process(started("s").TaskStarted().Poll());
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 3u);
        // A patch is recorded under one fixed marker name, whatever its own id, while a side
        // effect's marker carries the name given in the code.
        EXPECT_EQ((*result)[0].record_marker_command_attributes().marker_name(), "core_patch");
        EXPECT_EQ((*result)[1].record_marker_command_attributes().marker_name(), "Send");
        // The third command is the one-second timer. The run does not complete in this task, so
        // the two markers are already in the history when the code next passes them.
        EXPECT_EQ((*result)[2].command_type(), enumsv1::COMMAND_TYPE_START_TIMER);
        EXPECT_EQ(sideEffectCalls, 1);
    }
    {
        SCOPED_TRACE("live where it may not block: deferred, the function not called");
        sideEffectCalls = 0;
        // Built by hand, because Process has no way to set mayBlock to false.
        WorkflowTaskEnv env{.taskQueue = "queue", .logger = log::Logger(sink_), .reserveEagerSlot = {}, .mayBlock = false};
        auto result = ProcessWorkflowTask(started("s").TaskStarted().Poll(), registry_, env);
        // Deferring uses the error side of the result, so a caller must look at the deferred flag
        // before it reports a failure to the server.
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().deferred);
        EXPECT_EQ(sideEffectCalls, 0);
        // A replay of a recorded side effect runs anywhere.
        HistoryBuilder b = started("s");
        b.Task().PatchRecorded("send-in-run").SideEffectRecorded("Send", std::string("sent elsewhere"));
        // The markers take 11 and 12, so the timer is event 13 and bears the id "13". Its firing
        // is what lets the workflow go on to its last statement.
        b.TimerStarted("13").TimerFired(13, "13");
        // The same environment that was turned down above works here: with the outcome in the
        // history there is nothing to run and so nothing that could block.
        auto replayed = ProcessWorkflowTask(b.TaskStarted().Poll(), registry_, env);
        ASSERT_TRUE(replayed) << replayed.error().error.text();
        EXPECT_EQ(completion((*replayed)[0]), "new:sent elsewhere");
    }
    {
        SCOPED_TRACE("live, failing: the failure is the recorded outcome");
        auto result = Process(started("refused").TaskStarted().Poll());
        ASSERT_TRUE(result) << result.error().error.text();
        // Still three commands, as in the successful case: the failed side effect neither fails
        // the task nor ends the run. Its marker holds the failure in place of a result.
        ASSERT_EQ(result->size(), 3u);
        EXPECT_EQ((*result)[1].record_marker_command_attributes().failure().message(), "receiver down");
    }
    {
        SCOPED_TRACE("replayed: the recorded outcome, the function not called");
        sideEffectCalls = 0;
        HistoryBuilder b = started("s");
        // 8-10 the task, 11-12 markers, 13 the timer started, 14 fired.
        b.Task().PatchRecorded("send-in-run").SideEffectRecorded("Send", std::string("sent elsewhere"));
        b.TimerStarted("13").TimerFired(13, "13");
        auto result = Process(b.TaskStarted().Poll());
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        // Running the function again would have given "sent s". The different recorded text shows
        // that the answer comes from the marker.
        EXPECT_EQ(completion((*result)[0]), "new:sent elsewhere");
        EXPECT_EQ(sideEffectCalls, 0);
    }
    {
        SCOPED_TRACE("replayed failure");
        HistoryBuilder b = started("s");
        b.Task().PatchRecorded("send-in-run").SideEffectRecorded("Send", fail(Error("receiver down")));
        b.TimerStarted("13").TimerFired(13, "13");
        auto result = Process(b.TaskStarted().Poll());
        ASSERT_TRUE(result) << result.error().error.text();
        // The recorded failure comes back as an error value with its message, and the workflow
        // turns it into a normal completion.
        EXPECT_EQ(completion((*result)[0]), "new-failed:receiver down");
    }
    {
        SCOPED_TRACE("made before the patch: the old path, no marker");
        sideEffectCalls = 0;
        HistoryBuilder b = started("s");
        // 8-10 the task, 11 scheduled, 12 started, 13 completed.
        b.Task().ActivityScheduled("11", "OldSend").ActivityStarted(11).ActivityCompleted(11, "by activity");
        auto result = Process(b.TaskStarted().Poll());
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        EXPECT_EQ(completion((*result)[0]), "old:by activity");
        EXPECT_EQ(sideEffectCalls, 0);
    }
    {
        SCOPED_TRACE("a side effect of another name recorded");
        HistoryBuilder b = started("s");
        // The patch marker matches and the code goes on to "Send", but the next marker is named
        // "Other". Renaming a side effect in the code therefore breaks the replay of runs that
        // have already recorded it.
        b.Task().PatchRecorded("send-in-run").SideEffectRecorded("Other", std::string("x"));
        b.TimerStarted("13").TimerFired(13, "13");
        auto result = Process(b.TaskStarted().Poll());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().cause, enumsv1::WORKFLOW_TASK_FAILED_CAUSE_NON_DETERMINISTIC_ERROR);
    }
}

}  // namespace
}  // namespace platform::temporal
