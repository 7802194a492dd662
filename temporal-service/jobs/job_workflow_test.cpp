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

namespace drelk::jobs {
namespace {

namespace tc = platform::temporal;
using tc::testing::HistoryBuilder;

class JobWorkflowReplay : public ::testing::Test {
protected:
    void SetUp() override {
        registry_.RegisterWorkflow(std::string(kJobWorkflowType), JobWorkflowFunction(RecipeActivityOptions(), metrics_),
                                   kJobWorkflowArity);
    }
    void TearDown() override { std::fclose(file_); }

    tc::WorkflowTaskResult Process(const HistoryBuilder& history) {
        tc::WorkflowTaskEnv env{.taskQueue = "drelk-task-queue", .logger = platform::log::Logger(sink_), .reserveEagerSlot = {}};
        return tc::ProcessWorkflowTask(history.Poll(), registry_, env);
    }

    static tc::commonv1::Payloads Input(const std::vector<std::string>& texts, const std::string& limits = "") {
        tc::commonv1::Payloads input = tc::EncodeTexts(texts);
        if (!limits.empty()) *input.add_payloads() = tc::EncodeJsonObject(limits);
        return input;
    }

    metrics::Metrics metrics_;
    tc::Registry registry_;
    std::FILE* file_ = std::tmpfile();
    platform::log::LineSink sink_{fileno(file_)};
};

// The activity command today's runs get: 2 h, 3 attempts 1 s x2 up to 60 s apart.
tc::commandv1::ScheduleActivityTaskCommandAttributes defaultActivity() {
    tc::commandv1::ScheduleActivityTaskCommandAttributes want;
    want.set_activity_id("5");
    want.mutable_activity_type()->set_name(std::string(kRecipeActivityType));
    want.mutable_task_queue()->set_name("queue");  // the run's own, as the history gives it
    want.mutable_task_queue()->set_kind(tc::enumsv1::TASK_QUEUE_KIND_NORMAL);
    *want.mutable_input() = tc::EncodeTexts({"job", "/r.yaml"});
    want.mutable_schedule_to_close_timeout();
    want.mutable_schedule_to_start_timeout();
    want.mutable_start_to_close_timeout()->set_seconds(7200);
    want.mutable_heartbeat_timeout();
    auto* retry = want.mutable_retry_policy();
    retry->mutable_initial_interval()->set_seconds(1);
    retry->set_backoff_coefficient(2.0);
    retry->mutable_maximum_interval()->set_seconds(60);
    retry->set_maximum_attempts(3);
    retry->add_non_retryable_error_types("InvalidRecipeError");
    return want;
}

TEST_F(JobWorkflowReplay, FirstTaskSchedulesTheAttemptUnderTheRunsLimits) {
    struct Case {
        std::string name;
        tc::commonv1::Payloads input;
        std::int64_t startToCloseSeconds;
        int maximumAttempts;
    } cases[] = {
        {"two inputs, as runs before settings", Input({"job", "/r.yaml"}), 7200, 3},
        {"empty limits", Input({"job", "/r.yaml"}, "{}"), 7200, 3},
        {"both", Input({"job", "/r.yaml"}, R"({"timeout":"30m","retries":5})"), 1800, 5},
        {"timeout only", Input({"job", "/r.yaml"}, R"({"timeout":"1h30m"})"), 5400, 3},
        {"retries only", Input({"job", "/r.yaml"}, R"( {"retries":1} )"), 7200, 1},
        {"nulls and unknown members", Input({"job", "/r.yaml"}, R"({"timeout":null,"retries":null,"x":1})"), 7200, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Process(HistoryBuilder(std::string(kJobWorkflowType)).Started(c.input).TaskStarted());
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        ASSERT_EQ((*result)[0].command_type(), tc::enumsv1::COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK);
        auto want = defaultActivity();
        want.mutable_start_to_close_timeout()->set_seconds(c.startToCloseSeconds);
        want.mutable_retry_policy()->set_maximum_attempts(c.maximumAttempts);
        EXPECT_EQ((*result)[0].schedule_activity_task_command_attributes().DebugString(), want.DebugString());
    }
}

TEST_F(JobWorkflowReplay, RecordedRunsReplayToTheirCompletion) {
    for (const std::string& limits : {std::string(), std::string(R"({"timeout":"30m","retries":5})")}) {
        SCOPED_TRACE(limits);
        HistoryBuilder history{std::string(kJobWorkflowType)};
        history.Started(Input({"job", "/r.yaml"}, limits))
            .Task()
            .ActivityScheduled("5", std::string(kRecipeActivityType))
            .ActivityStarted(5)
            .ActivityCompleted(5, "session-7")
            .TaskStarted();
        auto result = Process(history);
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        EXPECT_EQ((*result)[0].command_type(), tc::enumsv1::COMMAND_TYPE_COMPLETE_WORKFLOW_EXECUTION);
        EXPECT_EQ((*result)[0].complete_workflow_execution_command_attributes().result().DebugString(),
                  tc::EncodeTexts({"session-7"}).DebugString());
    }
}

TEST_F(JobWorkflowReplay, LimitsThatCannotBeReadFailTheRunBeforeAnyAttempt) {
    struct Case {
        std::string limits;
        std::string message;
    } cases[] = {
        {R"({"timeout":"soon"})", R"(run settings: timeout "soon" is not a duration of 1s or more)"},
        {R"({"timeout":5})", "run settings: timeout is not a text"},
        {R"({"retries":0})", "run settings: retries 0 is not a positive whole number"},
        {R"({"retries":"3"})", "run settings: retries is not a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limits);
        auto result = Process(HistoryBuilder(std::string(kJobWorkflowType)).Started(Input({"job", "/r.yaml"}, c.limits)).TaskStarted());
        ASSERT_TRUE(result) << result.error().error.text();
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
        history.TaskStarted().At(1767322809);
        auto result = Process(history);
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_EQ(result->size(), 1u);
        if (!c.eventType) {
            EXPECT_EQ((*result)[0].command_type(), c.close);
            continue;
        }
        ASSERT_EQ((*result)[0].command_type(), tc::enumsv1::COMMAND_TYPE_START_CHILD_WORKFLOW_EXECUTION);
        const auto& child = (*result)[0].start_child_workflow_execution_command_attributes();
        EXPECT_EQ(child.workflow_id(), "drelk-notify-run-1");
        EXPECT_EQ(child.workflow_type().name(), "DrelkNotifyWorkflow");
        EXPECT_EQ(child.parent_close_policy(), tc::enumsv1::PARENT_CLOSE_POLICY_ABANDON);
        auto inputs = tc::DecodeTexts(child.input(), 2);
        ASSERT_TRUE(inputs);
        EXPECT_NE((*inputs)[0].find(R"({"type":")" + *c.eventType + R"(","job_id":"job","workflow_id":"wf-1","run_id":"run-1",)"
                                    R"("kind":"scheduled","started_at":"2026-01-02T03:00:00Z","closed_at":"2026-01-02T03:00:09Z")"),
                  std::string::npos)
            << (*inputs)[0];
        // The run closes once the server has started the child (event 11 initiated).
        history.TaskCompleted().ChildInitiated("drelk-notify-run-1", "DrelkNotifyWorkflow").ChildStarted(11, "c1").TaskStarted();
        auto closing = Process(history);
        ASSERT_TRUE(closing) << closing.error().error.text();
        ASSERT_EQ(closing->size(), 1u);
        EXPECT_EQ((*closing)[0].command_type(), c.close);
    }
}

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
    auto closing = Process(history);
    ASSERT_TRUE(closing) << closing.error().error.text();
    ASSERT_EQ(closing->size(), 1u);
    EXPECT_EQ((*closing)[0].command_type(), tc::enumsv1::COMMAND_TYPE_CANCEL_WORKFLOW_EXECUTION);
}

// The value of one series of `metrics`.
double finished(const metrics::Metrics& metrics, std::string_view outcome) {
    const std::string text = metrics.Text();
    const std::string prefix = "drelk_runs_finished_total{outcome=\"" + std::string(outcome) + "\"} ";
    const std::size_t at = text.find(prefix);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + prefix.size()));
}

// Each run that closes is counted once, under how it ended.
TEST_F(JobWorkflowReplay, CountsEachClosedRunUnderItsOutcome) {
    tc::failurev1::Failure boom;
    boom.set_message("exit status 1");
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
        std::map<std::string, double> before;
        for (const char* o : {"succeeded", "failed", "timed_out", "canceled"}) before[o] = finished(metrics_, o);
        HistoryBuilder history{std::string(kJobWorkflowType)};
        history.Started(Input({"job", "/r.yaml"})).Task().ActivityScheduled("5", std::string(kRecipeActivityType))
            .ActivityStarted(5);
        c.end(history);
        auto result = Process(history.TaskStarted());
        ASSERT_TRUE(result) << result.error().error.text();
        ASSERT_FALSE(result->empty());
        EXPECT_EQ(result->back().command_type(), c.close);
        for (const auto& [outcome, was] : before) {
            EXPECT_EQ(finished(metrics_, outcome) - was, outcome == c.outcome ? 1 : 0) << outcome;
        }
    }
}

TEST(RunLimits, WrittenAndReadBack) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(RunLimitsJson(c.limits), c.json);
        auto back = ReadRunLimits(c.json);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, c.limits);
    }
    EXPECT_EQ(ReadRunLimits(""), RunLimits{});
    EXPECT_FALSE(ReadRunLimits("[1]"));
    EXPECT_FALSE(ReadRunLimits("{"));
}

}  // namespace
}  // namespace drelk::jobs
