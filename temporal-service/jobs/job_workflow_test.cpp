// Replay tests of the job workflow: recorded histories of runs with and
// without the run's limits in, commands out.
#include "temporal-service/jobs/job_workflow.h"

#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "platform/temporal/testing/history_builder.h"
#include "platform/temporal/runtime/workflow_task.h"
#include "temporal-service/jobs/constants.h"
#include "temporal-service/jobs/run_limits.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/notify/notify_workflow.h"
#include "platform/log/log.h"

namespace drelk::jobs {
namespace {

namespace tc = platform::temporal;
using tc::testing::HistoryBuilder;

// Builds a history event by event and runs the workflow code over the whole of it, so a test sees
// just the commands that the latest workflow task gives. A test usually takes one Process result,
// appends to the same HistoryBuilder the events the server would have recorded for those commands,
// and calls Process again. The appended events must match the commands in order, because event ids
// are counted from their position and later events refer back to them. The registry and the
// metrics are shared by the calls within one test, so counts add up across its cases.
class JobWorkflowReplay : public ::testing::Test {
protected:
    void SetUp() override {
        // The workflow function is registered with this fixture's metrics_, which is how a test
        // can read from metrics_ what a replay counted.
        registry_.RegisterWorkflow(std::string(kJobWorkflowType), JobWorkflowFunction(RecipeActivityOptions(), metrics_),
                                   kJobWorkflowArity);
    }
    void TearDown() override { std::fclose(file_); }

    // Hands over the history built so far, from its first event, so each call replays the run from
    // the start and carries nothing over from the call before except the counts in metrics_.
    // Appending to `history` and calling again is therefore enough to move a run on.
    tc::WorkflowTaskResult Process(const HistoryBuilder& history) {
        // This queue name is the worker's and differs from the "queue" that defaultActivity
        // expects. An activity command has to carry the queue from the run's history, and the two
        // different names make a mix-up show.
        tc::WorkflowTaskEnv env{.taskQueue = "drelk-task-queue", .logger = platform::log::Logger(sink_), .reserveEagerSlot = {}};
        return tc::ProcessWorkflowTask(history.Poll(), registry_, env);
    }

    // The run's last step answered: the chain trigger that `history`'s last
    // task scheduled completes, and the next task's commands (the close).
    tc::WorkflowTaskResult Told(HistoryBuilder& history) {
        // The next event after the history's last is the task's completion, and the activity's
        // scheduling comes right after it, hence the + 2. With 9 events so far, the completion is
        // event 10 and the trigger is scheduled as event 11, which is also its activity id. This
        // holds only when the trigger is the first command of that task and the history ends in a
        // started task.
        const int scheduled = history.Poll().history().events_size() + 2;
        history.TaskCompleted()
            .ActivityScheduled(std::to_string(scheduled), std::string(kChainTriggerActivityType))
            .ActivityStarted(scheduled)
            .ActivityCompleted(scheduled, "")
            .TaskStarted();
        // The caller's history keeps the events added here, so after this call it stands at the
        // task that closes the run.
        return Process(history);
    }

    // An empty `limits` adds no third payload at all, which is the shape of the runs with two
    // inputs. The text "{}" does add one, so the two cases take different ways into the workflow
    // although they mean the same limits.
    static tc::commonv1::Payloads Input(const std::vector<std::string>& texts, const std::string& limits = "") {
        tc::commonv1::Payloads input = tc::EncodeTexts(texts);
        if (!limits.empty()) *input.add_payloads() = tc::EncodeJsonObject(limits);
        return input;
    }

    metrics::Metrics metrics_;
    // Filled in SetUp rather than in a constructor, so that a derived fixture can register the
    // same workflow type with other arguments.
    tc::Registry registry_;
    // Must stay declared before sink_, whose initializer takes the descriptor of this file.
    // Members are initialized in the order of their declaration.
    std::FILE* file_ = std::tmpfile();
    platform::log::LineSink sink_{fileno(file_)};
};

// The recipe's own attempt is an activity command too, so the command type alone would not tell
// the two apart and the activity's name decides.
bool isTrigger(const tc::commandv1::Command& c) {
    return c.command_type() == tc::enumsv1::COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK &&
           c.schedule_activity_task_command_attributes().activity_type().name() == kChainTriggerActivityType;
}

// Keeps the order of the commands, so comparing its result checks how many there are, their types
// and their sequence in one step.
std::vector<tc::enumsv1::CommandType> typesOf(const std::vector<tc::commandv1::Command>& commands) {
    std::vector<tc::enumsv1::CommandType> out;
    for (const auto& c : commands) out.push_back(c.command_type());
    return out;
}

// The activity command today's runs get: 2 h, 3 attempts 1 s x2 up to 60 s apart.
tc::commandv1::ScheduleActivityTaskCommandAttributes defaultActivity() {
    // The tests compare the DebugString of whole messages, so a field set here but not by the
    // workflow, or the other way round, fails the comparison even when its value is the default.
    tc::commandv1::ScheduleActivityTaskCommandAttributes want;
    // The activity id is the id of the event that schedules it. The start is event 1, the first
    // task takes 2 to 4 (scheduled, started, completed), so the first activity is event 5.
    want.set_activity_id("5");
    want.mutable_activity_type()->set_name(std::string(kRecipeActivityType));
    want.mutable_task_queue()->set_name("queue");  // the run's own, as the history gives it
    want.mutable_task_queue()->set_kind(tc::enumsv1::TASK_QUEUE_KIND_NORMAL);
    *want.mutable_input() = tc::EncodeTexts({"job", "/r.yaml"});
    // Calling mutable_ without setting a value makes the submessage present but empty. DebugString
    // prints an empty submessage and leaves out an absent one, so these calls are needed for the
    // texts to match.
    want.mutable_schedule_to_close_timeout();
    want.mutable_schedule_to_start_timeout();
    want.mutable_start_to_close_timeout()->set_seconds(7200);
    want.mutable_heartbeat_timeout();
    auto* retry = want.mutable_retry_policy();
    // The waits double from 1 s, so three attempts wait 1 s and 2 s between them, and five wait 1,
    // 2, 4 and 8 s. The cap of 60 s first matters at the seventh wait, which would otherwise be 64
    // s.
    retry->mutable_initial_interval()->set_seconds(1);
    retry->set_backoff_coefficient(2.0);
    retry->mutable_maximum_interval()->set_seconds(60);
    retry->set_maximum_attempts(3);
    // An attempt that fails with this error type ends the activity at once, whatever is left of
    // its maximum attempts.
    retry->add_non_retryable_error_types("InvalidRecipeError");
    return want;
}

TEST_F(JobWorkflowReplay, FirstTaskSchedulesTheAttemptUnderTheRunsLimits) {
    // Each case changes at most the start-to-close timeout and the maximum attempts. A limit that
    // is absent or null leaves the default of its own field and does not disturb the other, and
    // members unknown to the reader are passed over. "retries" is the total number of attempts,
    // not the number after the first, so 5 gives a maximum of 5.
    struct Case {
        std::string name;
        tc::commonv1::Payloads input;
        // The timeout text in seconds: "30m" is 30 * 60 = 1800 and "1h30m" is 3600 + 1800 = 5400.
        std::int64_t startToCloseSeconds;
        int maximumAttempts;
    } cases[] = {
        {"two inputs, as runs before settings", Input({"job", "/r.yaml"}), 7200, 3},
        {"empty limits", Input({"job", "/r.yaml"}, "{}"), 7200, 3},
        {"both", Input({"job", "/r.yaml"}, R"({"timeout":"30m","retries":5})"), 1800, 5},
        {"timeout only", Input({"job", "/r.yaml"}, R"({"timeout":"1h30m"})"), 5400, 3},
        {"retries only", Input({"job", "/r.yaml"}, R"( {"retries":1} )"), 7200, 1},
        {"nulls and unknown members", Input({"job", "/r.yaml"}, R"({"timeout":null,"retries":null,"x":1})"), 7200, 3},
        {"chain settings", Input({"job", "/r.yaml"}, R"({"chain":false})"), 7200, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Process(HistoryBuilder(std::string(kJobWorkflowType)).Started(c.input).TaskStarted());
        ASSERT_TRUE(result) << result.error().error.text();
        // One command means that none of these limits starts a timer or a child beside the
        // attempt.
        ASSERT_EQ(result->size(), 1u);
        ASSERT_EQ((*result)[0].command_type(), tc::enumsv1::COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK);
        // Starts from the full default command and overrides two fields, so the comparison also
        // proves that the limits leave the queue, the input and the backoff as they were.
        auto want = defaultActivity();
        want.mutable_start_to_close_timeout()->set_seconds(c.startToCloseSeconds);
        want.mutable_retry_policy()->set_maximum_attempts(c.maximumAttempts);
        EXPECT_EQ((*result)[0].schedule_activity_task_command_attributes().DebugString(), want.DebugString());
    }
}

TEST_F(JobWorkflowReplay, RecordedRunsReplayToTheirCompletion) {
    // The recorded scheduling event gives the activity's id and type without its timeouts or
    // attempts, so the same events replay under both sets of limits.
    for (const std::string& limits : {std::string(), std::string(R"({"timeout":"30m","retries":5})")}) {
        SCOPED_TRACE(limits);
        // The braces matter. With parentheses, this line would declare a function that takes a
        // std::string parameter, not a variable.
        HistoryBuilder history{std::string(kJobWorkflowType)};
        history.Started(Input({"job", "/r.yaml"}, limits))
            .Task()
            .ActivityScheduled("5", std::string(kRecipeActivityType))
            .ActivityStarted(5)
            .ActivityCompleted(5, "session-7")
            .TaskStarted();
        // The attempt's result is known in this task, yet the run does not close in it. The
        // trigger is scheduled first, and the close comes in the task after the trigger's end.
        auto result = Process(history);
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        ASSERT_TRUE(isTrigger((*result)[0]));
        // The gates hear the job, the run, how it ended and its session.
        EXPECT_EQ((*result)[0].schedule_activity_task_command_attributes().input().DebugString(),
                  tc::EncodeTexts({"job", "wf-1", "succeeded", "session-7"}).DebugString());
        auto closing = Told(history);
        ASSERT_TRUE(closing) << closing.error().error.text();
        ASSERT_EQ(closing->size(), 1u);
        EXPECT_EQ((*closing)[0].command_type(), tc::enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION);
        // The run's own result is the session the attempt returned, not anything from the trigger,
        // whose result Told records as empty.
        EXPECT_EQ((*closing)[0].complete_workflow_execution_command_attributes().result().DebugString(),
                  tc::EncodeTexts({"session-7"}).DebugString());
    }
}

// The trigger step: how the run ended goes to the gates, unless the run was
// asked not to chain; a trigger that failed for good still lets the run close.
TEST_F(JobWorkflowReplay, TheLastStepTellsTheGatesHowTheRunEnded) {
    // The failure of the recipe's attempt. Its message does not reach the gates, whose input for a
    // failed run is the word "failed" and an empty session.
    tc::failurev1::Failure boom;
    boom.set_message("exit status 1");
    // `completes` decides both how the recorded attempt ended and which close is expected.
    // `triggerFails` must not change the close: the last case still expects a completed run.
    struct Case {
        std::string name;
        std::string limits;
        bool completes;
        std::optional<std::vector<std::string>> told;  // none: no trigger step
        bool triggerFails;
    };
    const Case cases[] = {
        {"completed", "", true, std::vector<std::string>{"job", "wf-1", "succeeded", "session-7"}, false},
        {"failed", R"({"retries":1})", false, std::vector<std::string>{"job", "wf-1", "failed", ""}, false},
        {"chain false", R"({"chain":false})", true, std::nullopt, false},
        {"chain false, failed", R"({"chain":false})", false, std::nullopt, false},
        {"the trigger failed for good", "", true, std::vector<std::string>{"job", "wf-1", "succeeded", "session-7"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryBuilder history{std::string(kJobWorkflowType)};
        history.Started(Input({"job", "/r.yaml"}, c.limits)).Task().ActivityScheduled("5", std::string(kRecipeActivityType)).ActivityStarted(5);
        if (c.completes) {
            history.ActivityCompleted(5, "session-7");
        } else {
            // The server records a failed activity in the history only once it will not be retried
            // again, so one such event stands for the end of the whole activity, not for a single
            // attempt out of several.
            history.ActivityFailed(5, boom);
        }
        auto result = Process(history.TaskStarted());
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        // Follows from the recipe's attempt alone, so it is worked out before the trigger is
        // looked at.
        const auto close = c.completes ? tc::enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION
                                       : tc::enumsv1::COMMAND_TYPE_FAIL_WORKFLOW_EXECUTION;
        // With chaining off, the close comes out in the very task that learns the outcome, so
        // there is no second task to process.
        if (!c.told) {
            EXPECT_EQ((*result)[0].command_type(), close);
            continue;
        }
        ASSERT_TRUE(isTrigger((*result)[0]));
        const auto& trigger = (*result)[0].schedule_activity_task_command_attributes();
        EXPECT_EQ(trigger.input().DebugString(), tc::EncodeTexts(*c.told).DebugString());
        // For Temporal, a maximum of 0 attempts sets no limit on them.
        EXPECT_EQ(trigger.retry_policy().maximum_attempts(), 0);  // retried through outages
        tc::WorkflowTaskResult closing;
        if (c.triggerFails) {
            tc::failurev1::Failure gone;
            gone.set_message("denied");
            // The same counting as in Told, done by hand here because this trigger has to fail.
            // The history holds 9 events at this point, so the trigger is event 11.
            const int scheduled = history.Poll().history().events_size() + 2;
            history.TaskCompleted()
                .ActivityScheduled(std::to_string(scheduled), std::string(kChainTriggerActivityType))
                .ActivityFailed(scheduled, gone)
                .TaskStarted();
            closing = Process(history);
        } else {
            closing = Told(history);
        }
        ASSERT_TRUE(closing) << closing.error().error.text();
        ASSERT_EQ(closing->size(), 1u);
        // Checked for the trigger that completed and for the one that failed alike: the close
        // depends on the recipe's outcome and not on the trigger's.
        EXPECT_EQ((*closing)[0].command_type(), close);
    }
}

TEST_F(JobWorkflowReplay, LimitsThatCannotBeReadFailTheRunBeforeAnyAttempt) {
    // The message is compared as a whole. It names the member at fault, and for a value of the
    // right type but out of range it also quotes the value, as in retries 0. A value of the wrong
    // type is told by its type alone, so the text "3" is refused although it reads as a number.
    struct Case {
        std::string limits;
        std::string message;
    } cases[] = {
        {R"({"timeout":"soon"})", R"(run settings: timeout "soon" is not a duration of 1s or more)"},
        {R"({"timeout":5})", "run settings: timeout is not a text"},
        {R"({"retries":0})", "run settings: retries 0 is not a positive whole number"},
        {R"({"retries":"3"})", "run settings: retries is not a whole number"},
        {R"({"late_after":"0s"})", R"(run settings: late_after "0s" is not a duration of 1s or more)"},
        {R"({"slow_after":"later"})", R"(run settings: slow_after "later" is not a duration of 1s or more)"},
        {R"({"slow_after":60})", "run settings: slow_after is not a text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limits);
        auto result = Process(HistoryBuilder(std::string(kJobWorkflowType)).Started(Input({"job", "/r.yaml"}, c.limits)).TaskStarted());
        // The workflow task itself succeeds and carries a command that fails the run. An error
        // here would instead be a failed task, which the server tries again, leaving the run open.
        ASSERT_TRUE(result) << result.error().error.text();
        // The failure is the single command, so neither the recipe's activity nor the trigger was
        // scheduled.
        ASSERT_EQ(result->size(), 1u);
        ASSERT_EQ((*result)[0].command_type(), tc::enumsv1::COMMAND_TYPE_FAIL_WORKFLOW_EXECUTION);
        EXPECT_EQ((*result)[0].fail_workflow_execution_command_attributes().failure().message(), c.message);
    }
}

// A run whose limits name targets: after the outcome, the notification child
// (abandoned by the run), then, once it started, the run's close.
TEST_F(JobWorkflowReplay, NotifyingRunsStartTheChildThenClose) {
    tc::failurev1::Failure boom;
    boom.set_message("exit status 1");
    // Without "notify_on", a run notifies when it failed and not when it completed, as the first
    // two cases show. The last case shows that an empty list of targets starts no child even under
    // "always".
    struct Case {
        std::string name;
        std::string limits;
        bool completes;
        std::optional<std::string> eventType;  // none: no child
        tc::enumsv1::CommandType close;
    };
    const Case cases[] = {
        {"failure, completed", R"({"notify":["ops"]})", true, std::nullopt, tc::enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION},
        {"failure, failed", R"({"notify":["ops"]})", false, "run.failed", tc::enumsv1::COMMAND_TYPE_FAIL_WORKFLOW_EXECUTION},
        {"always, completed", R"({"notify":["ops","chat"],"notify_on":"always"})", true, "run.completed",
         tc::enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION},
        {"no targets", R"({"notify":[],"notify_on":"always"})", true, std::nullopt,
         tc::enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryBuilder history{std::string(kJobWorkflowType)};
        history.Started(Input({"job", "/r.yaml"}, c.limits))
            .At(1767322800)
            .Task()
            .ActivityScheduled("5", std::string(kRecipeActivityType))
            .ActivityStarted(5);
        if (c.completes) {
            history.ActivityCompleted(5, "session-7");
        } else {
            history.ActivityFailed(5, boom);
        }
        // The time set on this task's start is what the event reports as closed_at: 1767322809 is
        // 9 s after the start at 1767322800, hence 03:00:00Z and 03:00:09Z below. Taking times
        // from the history and not from a clock gives the same text on every replay.
        history.TaskStarted().At(1767322809);
        auto result = Process(history);
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        if (!c.eventType) {
            // With no child to start, the trigger takes its place in this task, and the run needs
            // one round fewer.
            ASSERT_TRUE(isTrigger((*result)[0]));
            auto told = Told(history);
            ASSERT_TRUE(told) << told.error().error.text();
            ASSERT_EQ(told->size(), 1u);
            EXPECT_EQ((*told)[0].command_type(), c.close);
            continue;
        }
        ASSERT_EQ((*result)[0].command_type(), tc::enumsv1::COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION);
        const auto& child = (*result)[0].start_child_workflow_execution_command_attributes();
        // The id is built from the run's id, run-1, so replaying the task names the same child
        // again.
        EXPECT_EQ(child.workflow_id(), "drelk-notify-run-1");
        EXPECT_EQ(child.workflow_type().name(), "DrelkNotifyWorkflow");
        // Abandon lets the child go on after the run closes. Under a policy that ends children
        // with their parent, the close that follows soon after could cut the delivery short.
        EXPECT_EQ(child.parent_close_policy(), tc::enumsv1::PARENT_CLOSE_POLICY_ABANDON);
        // The child takes two texts: the event, which is checked here, and the list of targets.
        auto inputs = tc::DecodeTexts(child.input(), 2);
        ASSERT_TRUE(inputs);
        // Looks for the text inside the event and not for equality, so further members may follow
        // closed_at.
        EXPECT_NE((*inputs)[0].find(R"({"type":")" + *c.eventType + R"(","job_id":"job","workflow_id":"wf-1","run_id":"run-1",)"
                                    R"("kind":"scheduled","started_at":"2026-01-02T03:00:00Z","closed_at":"2026-01-02T03:00:09Z")"),
                  std::string::npos)
            << (*inputs)[0];
        // The run closes once the server has started the child (event 11 initiated).
        history.TaskCompleted().ChildInitiated("drelk-notify-run-1", "DrelkNotifyWorkflow").ChildStarted(11, "c1").TaskStarted();
        auto closing = Process(history);
        ASSERT_TRUE(closing) << closing.error().error.text();
        ASSERT_EQ(closing->size(), 1u);
        // The trigger waits for the child to have started. Scheduling both in one task would
        // change the order of the commands that recorded histories hold.
        ASSERT_TRUE(isTrigger((*closing)[0]));
        auto told = Told(history);
        ASSERT_TRUE(told) << told.error().error.text();
        ASSERT_EQ(told->size(), 1u);
        EXPECT_EQ((*told)[0].command_type(), c.close);
    }
}

// Cancelling takes two tasks when there are targets: one to ask the attempt to stop and to start
// the child, and one to close. No trigger appears in either.
TEST_F(JobWorkflowReplay, ACanceledRunStartsItsChildBeforeItCancels) {
    HistoryBuilder history{std::string(kJobWorkflowType)};
    history.Started(Input({"job", "/r.yaml"}, R"({"notify":["ops"],"notify_on":"always"})"))
        .Task()
        .ActivityScheduled("5", std::string(kRecipeActivityType))
        .ActivityStarted(5)
        .CancelRequested()
        .TaskStarted();
    auto result = Process(history);
    ASSERT_TRUE(result) << result.error().error.text();
    ASSERT_EQ(result->size(), 2u);
    // Asking the activity to stop comes ahead of the child. The order matters because replay
    // matches commands against the recorded events one after the other.
    EXPECT_EQ((*result)[0].command_type(), tc::enumsv1::COMMAND_TYPE_REQUEST_CANCEL_ACTIVITY_TASK);
    ASSERT_EQ((*result)[1].command_type(), tc::enumsv1::COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION);
    auto inputs = tc::DecodeTexts((*result)[1].start_child_workflow_execution_command_attributes().input(), 2);
    ASSERT_TRUE(inputs);
    EXPECT_NE((*inputs)[0].find(R"("type":"run.canceled")"), std::string::npos) << (*inputs)[0];
    // 7 cancel requested, 8-10 task: 11 activity cancel requested, 12 child initiated.
    history.TaskCompleted()
        .ActivityCancelRequested(5)
        .ChildInitiated("drelk-notify-run-1", "DrelkNotifyWorkflow")
        .ChildStarted(12, "c1")
        .TaskStarted();
    // The history holds the request to cancel the attempt but no end of it, so this also shows
    // that the close does not wait for the attempt to stop.
    auto closing = Process(history);
    ASSERT_TRUE(closing) << closing.error().error.text();
    ASSERT_EQ(closing->size(), 1u);
    EXPECT_EQ((*closing)[0].command_type(), tc::enumsv1::COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION);
}

// Runs of a worker that delivers in the run, with no target file: every first
// attempt finds no target and leaves it to the child.
class JobWorkflowDeliveringFirst : public JobWorkflowReplay {
protected:
    // Replaces the base SetUp without calling it, so the type is registered once, with the first
    // attempts passed in. &first_ is valid here because the fixture's members are built before
    // SetUp runs.
    void SetUp() override {
        registry_.RegisterWorkflow(std::string(kJobWorkflowType), JobWorkflowFunction(RecipeActivityOptions(), metrics_, &first_),
                                   kJobWorkflowArity);
    }

    // A run of `limits` whose attempt failed, up to its outcome task.
    HistoryBuilder failedRun() {
        tc::failurev1::Failure boom;
        boom.set_message("exit status 1");
        HistoryBuilder history{std::string(kJobWorkflowType)};
        // Two targets and no "notify_on", which is enough for a notification because the run
        // fails. Two are needed so that a test can have one delivered in the run and the other
        // left over.
        history.Started(Input({"job", "/r.yaml"}, R"({"notify":["ops","chat"]})"))
            .Task()
            .ActivityScheduled("5", std::string(kRecipeActivityType))
            .ActivityStarted(5)
            .ActivityFailed(5, boom)
            .TaskStarted();
        return history;
    }

    // Must stay declared before first_, as must processLog_, because first_ is constructed from
    // both.
    notify::TargetsHolder targets_;
    platform::log::ProcessLog processLog_{sink_};
    notify::FirstAttempts first_{targets_, notify::FirstLimits{}, {.metrics = metrics_, .log = processLog_}};
};

TEST_F(JobWorkflowDeliveringFirst, TheOutcomeTaskRecordsTheFirstAttemptsAndHandsTheRestToTheChild) {
    HistoryBuilder history = failedRun();
    auto result = Process(history);
    ASSERT_TRUE(result) << result.error().error.text();
    // Three commands in a fixed order: the patch marker, the marker with the results of the first
    // attempts, then the child. The patch marker leads, so a replay can tell which way the outcome
    // task went before it reaches the point where the two ways differ.
    ASSERT_EQ(result->size(), 3u);
    EXPECT_EQ((*result)[0].record_marker_command_attributes().marker_name(), "core_patch");
    const auto& marker = (*result)[1].record_marker_command_attributes();
    EXPECT_EQ(marker.marker_name(), notify::kDeliverActivityType);
    // The marker stores the result that a replay reads back in place of trying the deliveries
    // again. Here it is an empty object, since no target was found, and so both targets are left
    // to the child.
    auto done = tc::DecodeTexts(marker.details().at("result"), 1);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)[0], "{}");
    ASSERT_EQ((*result)[2].command_type(), tc::enumsv1::COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION);
    auto inputs = tc::DecodeTexts((*result)[2].start_child_workflow_execution_command_attributes().input(), 2);
    ASSERT_TRUE(inputs);
    // The limits name ops before chat, while the child gets chat before ops, so its list does not
    // keep the order of the limits.
    EXPECT_EQ((*inputs)[1], R"(["chat","ops"])");
}

TEST_F(JobWorkflowDeliveringFirst, HistoriesOfEitherWayReplay) {
    // `outcomeTask` appends the events after the task's completion, which is event 10. `initiated`
    // is the id of the child's initiated event among them and has to agree with how many events
    // come first.
    struct Case {
        std::string name;
        std::function<void(HistoryBuilder&)> outcomeTask;  // what the outcome task recorded
        std::int64_t initiated;
    } cases[] = {
        // A run whose outcome task ran before delivery in the run: no marker, a child for every target.
        {"made by the code before", [](HistoryBuilder& h) { h.ChildInitiated("drelk-notify-run-1", "DrelkNotifyWorkflow"); }, 11},
        {"ops delivered in the run, chat left to the child",
         [](HistoryBuilder& h) {
             // The patch is event 11, the recorded results are event 12 and the child is event 13,
             // which is why this case gives 13 where the one above gives 11.
             h.PatchRecorded("deliver-in-run")
                 .SideEffectRecorded(std::string(notify::kDeliverActivityType), std::string(R"({"ops":{"state":"delivered"}})"))
                 .ChildInitiated("drelk-notify-run-1", "DrelkNotifyWorkflow");
         },
         13},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryBuilder history = failedRun();
        history.TaskCompleted();
        c.outcomeTask(history);
        // The started event points back at the initiated one by its id. With the wrong number, the
        // start would not belong to the child the run is waiting for.
        history.ChildStarted(c.initiated, "c1").TaskStarted();
        auto closing = Process(history);
        ASSERT_TRUE(closing) << closing.error().error.text();
        ASSERT_EQ(closing->size(), 1u);
        EXPECT_TRUE(isTrigger((*closing)[0]));  // the run's last step, then its close
    }
    {
        SCOPED_TRACE("a child recorded where the first attempts were all done");
        // Both targets are recorded as delivered, so the workflow has nothing to hand over and
        // issues no child. The history holds one all the same, and a replay that meets an event
        // its commands do not account for has to fail.
        HistoryBuilder history = failedRun();
        history.TaskCompleted()
            .PatchRecorded("deliver-in-run")
            .SideEffectRecorded(std::string(notify::kDeliverActivityType),
                                std::string(R"({"ops":{"state":"delivered"},"chat":{"state":"delivered"}})"))
            .ChildInitiated("drelk-notify-run-1", "DrelkNotifyWorkflow")
            .ChildStarted(13, "c1")
            .TaskStarted();
        auto closing = Process(history);
        // This is an error of the workflow task, not a failed run. There are no commands, and the
        // cause tells the server that the code and the history disagree.
        ASSERT_FALSE(closing);
        EXPECT_EQ(closing.error().cause, tc::enumsv1::WORKFLOW_TASK_FAILED_CAUSE_NON_DETERMINISTIC_ERROR);
    }
}

// The value of one series of `metrics`.
double finished(const metrics::Metrics& metrics, std::string_view outcome) {
    const std::string text = metrics.Text();
    // The prefix runs up to and including the space before the value, so the number starts right
    // where the prefix ends.
    const std::string prefix = "drelk_runs_finished_total{outcome=\"" + std::string(outcome) + "\"} ";
    const std::size_t at = text.find(prefix);
    // Returns -1 for a series that is not in the text, which keeps it apart from one that stands
    // at 0.
    return at == std::string::npos ? -1 : std::stod(text.substr(at + prefix.size()));
}

// Each run that closes is counted once, under how it ended.
TEST_F(JobWorkflowReplay, CountsEachClosedRunUnderItsOutcome) {
    tc::failurev1::Failure boom;
    boom.set_message("exit status 1");
    // `end` appends what happened to the attempt, and `outcome` is the one label that has to go up
    // by one for it.
    struct Case {
        const char* name;
        std::function<void(HistoryBuilder&)> end;  // the attempt's end, after it started
        tc::enumsv1::CommandType close;
        const char* outcome;
    };
    const Case cases[] = {
        {"completed", [](HistoryBuilder& h) { h.ActivityCompleted(5, "session-1"); },
         tc::enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION, "succeeded"},
        {"failed", [&](HistoryBuilder& h) { h.ActivityFailed(5, boom); },
         tc::enumsv1::COMMAND_TYPE_FAIL_WORKFLOW_EXECUTION, "failed"},
        {"timed out", [](HistoryBuilder& h) { h.ActivityTimedOut(5); },
         tc::enumsv1::COMMAND_TYPE_FAIL_WORKFLOW_EXECUTION, "timed_out"},
        // The attempt's cancel is asked for and the run closes in one task.
        {"canceled", [](HistoryBuilder& h) { h.CancelRequested(); }, tc::enumsv1::COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION,
         "canceled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases count into the same metrics_, so each compares with the values from before its
        // own run and not with fixed totals.
        std::map<std::string, double> before;
        for (const char* o : {"succeeded", "failed", "timed_out", "canceled"}) before[o] = finished(metrics_, o);
        HistoryBuilder history{std::string(kJobWorkflowType)};
        history.Started(Input({"job", "/r.yaml"})).Task().ActivityScheduled("5", std::string(kRecipeActivityType))
            .ActivityStarted(5);
        c.end(history);
        auto result = Process(history.TaskStarted());
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_FALSE(result->empty());
        // Counted when the outcome is known, before the gates are told; a
        // canceled run tells none.
        if (c.close == tc::enumsv1::COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION) {
            // The last command is checked because the same task also asks the attempt to stop,
            // which comes before the close.
            EXPECT_EQ(result->back().command_type(), c.close);
        } else {
            EXPECT_TRUE(isTrigger(result->back()));
        }
        for (const auto& [outcome, was] : before) {
            // The other outcomes must stay as they were, so a run counted under two labels fails.
            // A series that was absent before would go from -1 to 1, a difference of 2, so the
            // expected outcome's series has to be there at 0 before the first run is counted.
            EXPECT_EQ(finished(metrics_, outcome) - was, outcome == c.outcome ? 1 : 0) << outcome;
        }
    }
}

// Runs that watch for lateness and slowness. The schedule meant the run for
// kNominal (2026-01-02T03:00:00Z); the server started it 2 s later.
constexpr std::int64_t kNominal = 1767322800;

// The event text a moment's child carries, and its workflow id.
std::pair<std::string, std::string> childOf(const tc::commandv1::Command& command) {
    const auto& child = command.start_child_workflow_execution_command_attributes();
    auto inputs = tc::DecodeTexts(child.input(), 2);
    // An input that cannot be decoded gives an empty event text, so the caller's search in it
    // fails as a plain expectation and nothing is read from an absent value.
    return {child.workflow_id(), inputs ? (*inputs)[0] : std::string()};
}

TEST_F(JobWorkflowReplay, FirstTaskWatchesForTheMomentsTheLimitsAskFor) {
    using enum tc::enumsv1::CommandType;
    // Lateness counts from the nominal time, slowness from the server's start 2 s later. With
    // late_after 5m and a task at 2 s, 300 - 2 = 298 s are left. With slow_after 1h and a task at
    // 602 s, 600 s of the run have passed and 3600 - 600 = 3000 s are left for the timer.
    struct Case {
        std::string name;
        std::string limits;
        bool scheduled;         // a schedule started the run (it has a nominal time)
        std::int64_t taskAt;    // the first task's start, after kNominal
        std::vector<tc::enumsv1::CommandType> commands;
        std::int64_t scheduleToStart;  // seconds on the activity
        std::int64_t timerSeconds;     // of the slow timer, when there is one
    };
    // The cases with slow_after name no targets, yet the run that is slow at once still starts a
    // child. The children for these moments do not depend on a list of targets, unlike the one for
    // a run's outcome.
    const std::string late = R"({"late_after":"5m","notify":["ops"]})";
    const Case cases[] = {
        {"no limits: the activity alone", "", true, 2, {COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK}, 0, 0},
        {"late_after, on time: the time left as schedule-to-start", late, true, 2, {COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK}, 298, 0},
        {"late_after, first task past it: late at once", late, true, 400,
         {COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION, COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK}, 0, 0},
        {"late_after, a manual run: no nominal time", late, false, 400, {COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK}, 0, 0},
        {"slow_after: a timer beside the activity", R"({"slow_after":"1h"})", true, 2,
         {COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK, COMMAND_TYPE_START_TIMER}, 0, 3600},
        {"slow_after, first task 10 min after the start", R"({"slow_after":"1h"})", true, 602,
         {COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK, COMMAND_TYPE_START_TIMER}, 0, 3000},
        {"slow_after, first task past it: slow at once", R"({"slow_after":"1s"})", true, 4,
         {COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK, COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION}, 0, 0},
        {"both", R"({"late_after":"1m","slow_after":"30m"})", true, 2,
         {COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK, COMMAND_TYPE_START_TIMER}, 58, 1800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryBuilder history{std::string(kJobWorkflowType)};
        history.Started(Input({"job", "/r.yaml"}, c.limits)).At(kNominal + 2);
        // Without this the run has no nominal time to be late against, so late_after has no effect
        // even though the task comes 400 s on.
        if (c.scheduled) history.ScheduledFor(kNominal);
        auto result = Process(history.TaskStarted().At(kNominal + c.taskAt));
        ASSERT_TRUE(result) << result.error().error.text();
        // The order is part of the check: the late child goes ahead of the activity, and the slow
        // child or the slow timer goes after it.
        ASSERT_EQ(typesOf(*result), c.commands);
        for (const auto& command : *result) {
            if (command.command_type() == COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK) {
                // An unset timeout also reads as 0 seconds, so 0 in a case stands for no
                // schedule-to-start limit.
                EXPECT_EQ(command.schedule_activity_task_command_attributes().schedule_to_start_timeout().seconds(), c.scheduleToStart);
            }
            if (command.command_type() == COMMAND_TYPE_START_TIMER) {
                EXPECT_EQ(command.start_timer_command_attributes().start_to_fire_timeout().seconds(), c.timerSeconds);
            }
            if (command.command_type() == COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION) {
                auto [id, event] = childOf(command);
                // The suffix tells the children for the two moments apart and keeps their ids
                // different from the outcome's child, which has the bare run id.
                if (id == "drelk-notify-run-1-slow") {
                    EXPECT_NE(event.find(R"("type":"run.slow")"), std::string::npos) << event;
                    continue;
                }
                EXPECT_EQ(id, "drelk-notify-run-1-late");
                // The run started at kNominal + 2, and the first task noticed the lateness at
                // kNominal + 400, which is 6 min 40 s past the hour: 03:06:40Z.
                EXPECT_NE(event.find(R"({"type":"run.late","job_id":"job","workflow_id":"wf-1","run_id":"run-1",)"
                                     R"("kind":"scheduled","started_at":"2026-01-02T03:00:02Z",)"
                                     R"("scheduled_at":"2026-01-02T03:00:00Z","noticed_at":"2026-01-02T03:06:40Z")"),
                          std::string::npos)
                    << event;
            }
        }
    }
}

// After the first task: what each way the first scheduling can end gives.
TEST_F(JobWorkflowReplay, AScheduleToStartTimeOutIsLatenessOnlyBeforeAnyAttempt) {
    using enum tc::enumsv1::CommandType;
    // The server reports the same kind of time-out for an activity that was not picked up and for
    // a retry that waited too long. The earlier attempt's failure, when the time-out carries one,
    // tells them apart, because it proves that an attempt ran.
    struct Case {
        std::string name;
        std::optional<std::string> lastFailure;  // the time-out carries an earlier attempt's failure
        std::vector<tc::enumsv1::CommandType> commands;
    };
    const Case cases[] = {
        {"no attempt started: late, and scheduled again", std::nullopt,
         {COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION, COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK}},
        {"a retry waited: scheduled again, not late", "exit status 1", {COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryBuilder history{std::string(kJobWorkflowType)};
        history.Started(Input({"job", "/r.yaml"}, R"({"late_after":"5m","notify":["ops"]})"))
            .At(kNominal + 2)
            .ScheduledFor(kNominal)
            .TaskStarted()
            .At(kNominal + 2)
            .TaskCompleted()
            .ActivityScheduled("5", std::string(kRecipeActivityType))
            .ActivityTimedOutWaiting(5, c.lastFailure)
            .TaskStarted()
            .At(kNominal + 300);
        // The task comes at kNominal + 300, the moment when the 298 s given to the activity at
        // kNominal + 2 have run out.
        auto result = Process(history);
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(typesOf(*result), c.commands);
        // The new scheduling is the last command in both cases, with or without a child before it.
        const auto& again = result->back().schedule_activity_task_command_attributes();
        // The second scheduling must not be limited again. It would otherwise time out while
        // waiting once more, though the lateness has been dealt with.
        EXPECT_FALSE(again.has_schedule_to_start_timeout() && again.schedule_to_start_timeout().seconds() != 0);
        // The new activity gets the full number of attempts, not what the first one left over.
        EXPECT_EQ(again.retry_policy().maximum_attempts(), 3);
        // Its attempts are told to follow the earlier ones in the run's log.
        auto inputs = tc::DecodeTexts(again.input(), 3);
        ASSERT_TRUE(inputs) << inputs.error().text();
        ASSERT_EQ(inputs->size(), 3U);
        EXPECT_TRUE(IsRescheduledInput((*inputs)[2])) << (*inputs)[2];
        if (c.lastFailure) continue;
        auto [id, event] = childOf(result->front());
        EXPECT_EQ(id, "drelk-notify-run-1-late");
        EXPECT_NE(event.find(R"("type":"run.late")"), std::string::npos) << event;
        // The second scheduling completes: the run closes once the child has
        // started (events 10 child initiated, 11 activity scheduled).
        history.TaskCompleted()
            .ChildInitiated("drelk-notify-run-1-late", "DrelkNotifyWorkflow")
            .ActivityScheduled("11", std::string(kRecipeActivityType))
            .ChildStarted(10, "c1")
            .ActivityStarted(11)
            .ActivityCompleted(11, "session-7")
            .TaskStarted();
        auto closing = Process(history);
        ASSERT_TRUE(closing) << closing.error().error.text();
        ASSERT_EQ(closing->size(), 1u);
        // Just the trigger: the lateness sent earlier adds nothing to the commands at the run's
        // end.
        EXPECT_TRUE(isTrigger(closing->front()));
        auto told = Told(history);
        ASSERT_TRUE(told) << told.error().error.text();
        EXPECT_EQ(typesOf(*told), std::vector{COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION});
    }
}

TEST_F(JobWorkflowReplay, TheSlowTimerSendsRunSlowOnceOrGoesWithTheLastCommands) {
    using enum tc::enumsv1::CommandType;
    const std::string limits = R"({"slow_after":"1h","notify":["ops"]})";
    // Gives each part of the test its own history, up to the first task's completion. The activity
    // is event 5 and the timer event 6, and the events added later refer to them by these numbers.
    const auto firstTask = [&] {
        HistoryBuilder history{std::string(kJobWorkflowType)};
        history.Started(Input({"job", "/r.yaml"}, limits))
            .At(kNominal)
            .TaskStarted()
            .At(kNominal)
            .TaskCompleted()
            .ActivityScheduled("5", std::string(kRecipeActivityType))
            .TimerStarted("6");
        return history;
    };
    // On time: the timer's cancel goes out with the close, in the same task.
    HistoryBuilder onTime = firstTask();
    // The attempt ends with the timer still open, so the workflow has to cancel the timer itself.
    onTime.ActivityStarted(5).ActivityCompleted(5, "session-1").TaskStarted();
    auto closing = Process(onTime);
    ASSERT_TRUE(closing) << closing.error().error.text();
    // The cancel goes out as soon as the attempt's end is known, ahead of the trigger. If the
    // timer were left open, it could fire while the run waits for the trigger.
    ASSERT_EQ(typesOf(*closing), (std::vector{COMMAND_TYPE_CANCEL_TIMER, COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK}));
    EXPECT_TRUE(isTrigger(closing->back()));

    // The timer's firing and the attempt's end in one task (a busy worker):
    // the run was open when it fired, so it is slow, and then closes.
    HistoryBuilder both = firstTask();
    // The firing is event 8 and the attempt's end event 9, both seen by one task. The order in the
    // history decides: the timer fired first, so the run counts as slow although its result is
    // already in.
    both.ActivityStarted(5).TimerFired(6, "6").ActivityCompleted(5, "session-1").TaskStarted().At(kNominal + 3605);
    auto together = Process(both);
    ASSERT_TRUE(together) << together.error().error.text();
    // The trigger is not in this task even though the attempt has ended. It follows once the child
    // has started, as the next step shows.
    ASSERT_EQ(typesOf(*together), std::vector{COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION});
    EXPECT_EQ(childOf(together->front()).first, "drelk-notify-run-1-slow");
    // The task took events 10 to 12, so the child is initiated as event 13.
    both.TaskCompleted().ChildInitiated("drelk-notify-run-1-slow", "DrelkNotifyWorkflow").ChildStarted(13, "c1").TaskStarted();
    auto closedTogether = Process(both);
    ASSERT_TRUE(closedTogether) << closedTogether.error().error.text();
    ASSERT_EQ(closedTogether->size(), 1u);
    EXPECT_TRUE(isTrigger(closedTogether->front()));

    // Slow: the timer fires while the attempt runs; the run says so and waits on.
    HistoryBuilder slow = firstTask();
    slow.ActivityStarted(5).TimerFired(6, "6").TaskStarted().At(kNominal + 3600);
    auto fired = Process(slow);
    ASSERT_TRUE(fired) << fired.error().error.text();
    ASSERT_EQ(typesOf(*fired), std::vector{COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION});
    auto [id, event] = childOf(fired->front());
    EXPECT_EQ(id, "drelk-notify-run-1-slow");
    EXPECT_NE(event.find(R"("type":"run.slow")"), std::string::npos) << event;
    // kNominal + 3600 is exactly one hour after the start, hence 04:00:00Z.
    EXPECT_NE(event.find(R"("noticed_at":"2026-01-02T04:00:00Z")"), std::string::npos) << event;
    // The run is still open when it is reported as slow, so its event must not carry a closing
    // time.
    EXPECT_EQ(event.find("closed_at"), std::string::npos) << event;
    // 9-11 task, 12 child initiated: the started child is awaited, the
    // attempt's end closes the run with nothing more to cancel.
    slow.TaskCompleted().ChildInitiated("drelk-notify-run-1-slow", "DrelkNotifyWorkflow").ChildStarted(12, "c1").TaskStarted();
    auto waiting = Process(slow);
    ASSERT_TRUE(waiting) << waiting.error().error.text();
    // A task without commands is a valid answer: the child has started, the attempt is still
    // running, and the run waits on.
    EXPECT_TRUE(waiting->empty()) << waiting->size();
    slow.TaskCompleted().ActivityCompleted(5, "session-1").TaskStarted();
    auto closed = Process(slow);
    ASSERT_TRUE(closed) << closed.error().error.text();
    // One command, so there is no cancel for the timer, which has already fired.
    ASSERT_EQ(closed->size(), 1u);
    EXPECT_TRUE(isTrigger(closed->front()));
    auto told = Told(slow);
    ASSERT_TRUE(told) << told.error().error.text();
    EXPECT_EQ(typesOf(*told), std::vector{COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION});
}

TEST(RunLimits, WrittenAndReadBack) {
    // Designated initializers have to follow the order in which RunLimits declares its fields. The
    // JSON leaves out a member that is not set, so the default limits give "{}", but writes one
    // set to false or holding an empty text, as chain and session_id show.
    struct Case {
        RunLimits limits;
        std::string json;
    } cases[] = {
        {{}, "{}"},
        {{.timeout = "30m"}, R"({"timeout":"30m"})"},
        {{.retries = 5}, R"({"retries":5})"},
        {{.timeout = "1h30m", .retries = 2}, R"({"timeout":"1h30m","retries":2})"},
        {{.notify = std::vector<std::string>{"ops", "chat"}}, R"({"notify":["ops","chat"]})"},
        {{.retries = 1, .notify = std::vector<std::string>{"ops"}, .notifyOn = "change"},
         R"({"retries":1,"notify":["ops"],"notify_on":"change"})"},
        {{.lateAfter = "5m"}, R"({"late_after":"5m"})"},
        {{.notify = std::vector<std::string>{"ops"}, .lateAfter = "90s", .slowAfter = "2h"},
         R"({"notify":["ops"],"late_after":"90s","slow_after":"2h"})"},
        {{.chain = false}, R"({"chain":false})"},
        {{.retries = 2, .triggeredBy = std::vector<Upstream>{{"a", "workflow-a-1", "s-1"}, {"b", "manual-b-2", ""}}},
         R"({"retries":2,"triggered_by":[{"job":"a","workflow_id":"workflow-a-1","session_id":"s-1"},)"
         R"({"job":"b","workflow_id":"manual-b-2","session_id":""}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Compares the exact text, so the order of the members and the absence of spaces are fixed
        // as well.
        EXPECT_EQ(RunLimitsJson(c.limits), c.json);
        auto back = ReadRunLimits(c.json);
        ASSERT_TRUE(back) << back.error().text();
        // Reading back must give equal limits, so a field that is written but not read, or read
        // into another field, fails here.
        EXPECT_EQ(*back, c.limits);
    }
    // An empty text reads as the default limits, not as an error, whereas an array and an object
    // cut short are refused.
    EXPECT_EQ(ReadRunLimits(""), RunLimits{});
    EXPECT_FALSE(ReadRunLimits("[1]"));
    EXPECT_FALSE(ReadRunLimits("{"));
}

// A rescheduling's input: the output settings kept, the mark read back; the
// inputs of first schedulings (and of older runs) carry none.
TEST(RunLimits, RescheduledInputKeepsTheOutputSettings) {
    // lateAfter is set here to show that it is dropped: a rescheduling keeps the log limit and
    // leaves out the limit that made the run late.
    const RunLimits output{.logLimit = 10, .lateAfter = "5m"};
    EXPECT_EQ(RescheduledInput({}), R"({"rescheduled":true})");
    EXPECT_EQ(RescheduledInput(output), R"({"log_limit":10,"rescheduled":true})");
    // The mark does not stop the text from being read as limits, so one input serves both readers.
    auto read = ReadRunLimits(RescheduledInput(output));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->logLimit, 10);
    for (const std::string& input : {RescheduledInput({}), RescheduledInput(output)}) EXPECT_TRUE(IsRescheduledInput(input));
    // Only the JSON value true counts as the mark. An empty text, limits without the mark, false,
    // broken JSON and the text "yes" all read as not rescheduled, without an error.
    for (const std::string& input : {std::string(), RunOutputInput(output), std::string(R"({"rescheduled":false})"),
                                    std::string("{"), std::string(R"({"rescheduled":"yes"})")}) {
        EXPECT_FALSE(IsRescheduledInput(input)) << input;
    }
}

}  // namespace
}  // namespace drelk::jobs
