// The gate workflow replayed from histories: a small driver plays the server,
// delivering upstream signals while the gate waits, answering its activities
// (the links it reads, the chained runs it starts) and recording each start.
#include "temporal-service/chains/gate_workflow.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/runtime/workflow_task.h"
#include "platform/temporal/testing/history_builder.h"

namespace drelk::chains {
namespace {

namespace tc = platform::temporal;
namespace enumsv1 = temporal::api::enums::v1;

Arrival ok(std::string job, std::string id) { return {.Job = job, .WorkflowId = id, .Succeeded = true, .SessionId = "s-" + id}; }
Arrival bad(std::string job, std::string id) { return {.Job = job, .WorkflowId = id, .Succeeded = false, .SessionId = ""}; }

struct ChainedStart {
    std::string workflowId;
    std::string runs;  // TriggerRunsJson
};

class GateReplay : public ::testing::Test {
protected:
    void SetUp() override { registry_.RegisterWorkflow(std::string(kGateWorkflowType), ChainGateWorkflow); }
    void TearDown() override { std::fclose(file_); }

    // Plays `signals` to a new gate of "load" whose links are `linksJson`:
    // with `upfront`, all before its first task; else one each time it waits.
    // Answers the chained runs it started, in order.
    std::vector<ChainedStart> Play(const std::string& linksJson, const std::vector<Arrival>& signals, bool upfront) {
        tc::testing::HistoryBuilder h{std::string(kGateWorkflowType)};
        h.Started({"load", ""});
        std::size_t next = 0;
        if (upfront) {
            for (; next < signals.size(); ++next) h.Signaled(std::string(kUpstreamFinishedSignal), {ArrivalJson(signals[next])});
        }
        h.TaskStarted();
        std::vector<ChainedStart> started;
        for (int task = 0; task < 1000; ++task) {
            tc::WorkflowTaskEnv env{.taskQueue = "queue", .logger = platform::log::Logger(sink_), .reserveEagerSlot = {}};
            auto commands = tc::ProcessWorkflowTask(h.Poll(), registry_, env);
            EXPECT_TRUE(commands) << commands.error().error.text();
            if (!commands) return started;
            h.TaskCompleted();
            if (commands->empty()) {
                if (next == signals.size()) return started;  // waiting, nothing more to tell
                h.Signaled(std::string(kUpstreamFinishedSignal), {ArrivalJson(signals[next++])});
                h.TaskStarted();
                continue;
            }
            EXPECT_EQ(commands->size(), 1u);
            const auto& c = (*commands)[0];
            if (c.command_type() == enumsv1::COMMAND_TYPE_CONTINUE_AS_NEW_WORKFLOW_EXECUTION) {
                auto in = tc::DecodeTexts(c.continue_as_new_workflow_execution_command_attributes().input(), 2);
                EXPECT_TRUE(in);
                if (in) continued = *in;
                return started;
            }
            EXPECT_EQ(c.command_type(), enumsv1::COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK);
            if (c.command_type() != enumsv1::COMMAND_TYPE_SCHEDULE_ACTIVITY_TASK) return started;
            const auto& a = c.schedule_activity_task_command_attributes();
            const std::int64_t scheduled = h.Poll().history().events_size() + 1;
            h.ActivityScheduled(a.activity_id(), a.activity_type().name()).ActivityStarted(scheduled);
            if (a.activity_type().name() == kReadLinksActivity) {
                h.ActivityCompleted(scheduled, linksJson);
            } else {
                EXPECT_EQ(a.activity_type().name(), kStartChainedActivity);
                auto in = tc::DecodeTexts(a.input(), 3);
                EXPECT_TRUE(in);
                if (!in) return started;
                EXPECT_EQ((*in)[0], "load");
                started.push_back({(*in)[1], (*in)[2]});
                // The start answers its workflow id, or why it started none.
                const std::size_t n = started.size() - 1;
                h.ActivityCompleted(scheduled, n < startAnswers.size() ? startAnswers[n] : (*in)[1]);
            }
            h.TaskStarted();
        }
        ADD_FAILURE() << "the gate did not settle";
        return started;
    }

    std::vector<std::string> startAnswers;  // StartChainedRun's answers, in order (past them: the id started)
    std::vector<std::string> continued;  // the inputs of a continue-as-new, when the gate made one
    tc::Registry registry_;
    std::FILE* file_ = std::tmpfile();
    platform::log::LineSink sink_{fileno(file_)};
};

std::string runs(const std::vector<Arrival>& arrivals) { return TriggerRunsJson(Trigger{.runs = arrivals}); }

TEST_F(GateReplay, StartsOneChainedRunOnceAllHaveFinished) {
    const std::string both = R"([{"job":"a","on":"success"},{"job":"b","on":"success"}])";
    struct Case {
        std::string name;
        std::string links;
        std::vector<Arrival> signals;
        std::vector<std::pair<std::string, std::string>> want;  // workflow id, its runs
    };
    const std::vector<Case> cases{
        {"a then b", both, {ok("a", "a1"), ok("b", "b1")}, {{"chained-load-1", runs({ok("a", "a1"), ok("b", "b1")})}}},
        {"b then a", both, {ok("b", "b1"), ok("a", "a1")}, {{"chained-load-1", runs({ok("a", "a1"), ok("b", "b1")})}}},
        {"a twice, then b", both, {ok("a", "a1"), ok("a", "a2"), ok("b", "b1")},
         {{"chained-load-1", runs({ok("a", "a2"), ok("b", "b1")})}}},
        {"two rounds", both, {ok("a", "a1"), ok("b", "b1"), ok("b", "b2"), ok("a", "a2")},
         {{"chained-load-1", runs({ok("a", "a1"), ok("b", "b1")})}, {"chained-load-2", runs({ok("a", "a2"), ok("b", "b2")})}}},
        {"a failure trigger", R"([{"job":"a","on":"failure"}])", {ok("a", "a1"), bad("a", "a2")},
         {{"chained-load-1", runs({bad("a", "a2")})}}},
        {"an always trigger", R"([{"job":"a","on":"always"}])", {bad("a", "a1"), ok("a", "a2")},
         {{"chained-load-1", runs({bad("a", "a1")})}, {"chained-load-2", runs({ok("a", "a2")})}}},
        {"a signal told twice", R"([{"job":"a"}])", {ok("a", "a1"), ok("a", "a1")}, {{"chained-load-1", runs({ok("a", "a1")})}}},
    };
    for (const Case& c : cases) {
        for (bool upfront : {false, true}) {
            SCOPED_TRACE(c.name + (upfront ? ", all before the first task" : ", one at a time"));
            std::vector<std::pair<std::string, std::string>> got;
            for (const ChainedStart& s : Play(c.links, c.signals, upfront)) got.emplace_back(s.workflowId, s.runs);
            EXPECT_EQ(got, c.want);
        }
    }
}

// A start that answers why it started nothing: a paused job keeps the
// trigger's runs counted (under the same number); a skipped one drops them;
// a taken id is tried again under the next number.
TEST_F(GateReplay, APausedJobKeepsItsTriggerASkippedOneDropsIt) {
    const std::string both = R"([{"job":"a","on":"success"},{"job":"b","on":"success"}])";
    struct Case {
        std::string name;
        std::string answer;
        std::vector<std::pair<std::string, std::string>> want;  // every start asked for: workflow id, its runs
    };
    const std::vector<Case> cases{
        {"paused", std::string(kStartAnswerPaused),
         {{"chained-load-1", runs({ok("a", "a1"), ok("b", "b1")})}, {"chained-load-1", runs({ok("a", "a2"), ok("b", "b1")})}}},
        {"skipped", "skipped",
         {{"chained-load-1", runs({ok("a", "a1"), ok("b", "b1")})}, {"chained-load-2", runs({ok("a", "a2"), ok("b", "b2")})}}},
        // An earlier gate's run holds the id: the next number, the same runs.
        {"taken", std::string(kStartAnswerTaken),
         {{"chained-load-1", runs({ok("a", "a1"), ok("b", "b1")})}, {"chained-load-2", runs({ok("a", "a1"), ok("b", "b1")})},
          {"chained-load-3", runs({ok("a", "a2"), ok("b", "b2")})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAnswers = {c.answer};
        std::vector<std::pair<std::string, std::string>> got;
        for (const ChainedStart& s : Play(both, {ok("a", "a1"), ok("b", "b1"), ok("a", "a2"), ok("b", "b2")}, false)) {
            got.emplace_back(s.workflowId, s.runs);
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(GateReplay, ContinuesAsNewWithItsStateAfterManySignals) {
    std::vector<Arrival> signals;
    for (std::size_t i = 0; i < kGateSignalsPerRun; ++i) signals.push_back(ok("a", "a" + std::to_string(i)));
    const auto started = Play(R"([{"job":"a","on":"always"},{"job":"c","on":"always"}])", signals, false);
    EXPECT_TRUE(started.empty());
    ASSERT_EQ(continued.size(), 2u);
    EXPECT_EQ(continued[0], "load");
    auto state = ReadGateState(continued[1]);
    ASSERT_TRUE(state.has_value()) << state.error().text();
    // a's latest run waits for c; nothing was started.
    EXPECT_EQ(*state, (GateState{.counted = {{"a", ok("a", "a99")}}, .used = {}, .triggers = 0}));
}

}  // namespace
}  // namespace drelk::chains
