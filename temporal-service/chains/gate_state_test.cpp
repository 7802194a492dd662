/*
 * Feeds hand-made arrivals to the gate's functions and compares the triggers that come out; as
 * these are pure functions, no server or worker is needed. The main test replays a sequence of
 * arrivals for each case and sends the state through its JSON form before each one. The others
 * check what a trigger carries, which texts are refused as a state, and how job ids become
 * variable names.
 */
#include "temporal-service/chains/gate_state.h"

#include <gtest/gtest.h>

namespace drelk::chains {
namespace {

// The session id follows from the run's id, a1 giving s-a1, so a mixed-up session shows in a
// comparison of whole arrivals.
Arrival ok(std::string job, std::string id) { return {.Job = job, .WorkflowId = id, .Succeeded = true, .SessionId = "s-" + id}; }
// No session id, as for a run that failed before it had one.
Arrival bad(std::string job, std::string id) { return {.Job = job, .WorkflowId = id, .Succeeded = false, .SessionId = ""}; }

// Fewer triggers than arrivals is the normal case; an empty `triggers` means that no arrival may
// start a run.
struct GateCase {
    std::string name;
    std::vector<api::AfterLink> links;
    std::vector<Arrival> arrivals;
    // The runs each trigger took, as workflow ids in link order, in the order the triggers came.
    std::vector<std::vector<std::string>> triggers;
};

TEST(Gate, RunsOnceWhenEveryUpstreamHasFinishedTheNamedWay) {
    const std::vector<api::AfterLink> both{{"a", "success"}, {"b", "success"}};
    // In "mixed ways" b1 failed and counts under always, a1 succeeded and is ignored under
    // failure, and a2 completes the pair: {a2, b1}, in link order although b1 came first. In the
    // told-twice case the second a1 is dropped after the trigger, so b2 alone starts nothing.
    const std::vector<GateCase> cases{
        {"two upstreams, a then b", both, {ok("a", "a1"), ok("b", "b1")}, {{"a1", "b1"}}},
        {"two upstreams, b then a", both, {ok("b", "b1"), ok("a", "a1")}, {{"a1", "b1"}}},
        {"one finishing twice counts once, its latest run", both, {ok("a", "a1"), ok("a", "a2"), ok("b", "b1")},
         {{"a2", "b1"}}},
        {"a run after a trigger counts for the next", both,
         {ok("a", "a1"), ok("b", "b1"), ok("a", "a2"), ok("b", "b2")}, {{"a1", "b1"}, {"a2", "b2"}}},
        {"only one side again: no second run", both, {ok("a", "a1"), ok("b", "b1"), ok("a", "a2"), ok("a", "a3")},
         {{"a1", "b1"}}},
        {"the same run told twice counts once", both, {ok("a", "a1"), ok("b", "b1"), ok("a", "a1"), ok("b", "b2")},
         {{"a1", "b1"}}},
        {"a failure does not count for success", both, {bad("a", "a1"), ok("b", "b1")}, {}},
        {"a failure trigger", {{"a", "failure"}}, {ok("a", "a1"), bad("a", "a2")}, {{"a2"}}},
        {"an always trigger takes both outcomes", {{"a", "always"}}, {ok("a", "a1"), bad("a", "a2")}, {{"a1"}, {"a2"}}},
        {"a job not linked changes nothing", {{"a", "success"}}, {ok("z", "z1")}, {}},
        {"mixed ways", {{"a", "failure"}, {"b", "always"}}, {bad("b", "b1"), ok("a", "a1"), bad("a", "a2")},
         {{"a2", "b1"}}},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty for each case, so the numbers begin at 1 again.
        GateState state;
        std::vector<std::vector<std::string>> got;
        for (const Arrival& a : c.arrivals) {
            // Carried across a continue-as-new at every step: the written state reads back the same.
            auto carried = ReadGateState(GateStateJson(state));
            ASSERT_TRUE(carried.has_value()) << carried.error().text();
            // Compares the whole state, with the used runs and the counter, so a member lost in
            // writing or reading fails at the step where it happens.
            ASSERT_EQ(*carried, state);
            if (auto t = Arrive(state, a, c.links)) {
                // `got` holds the triggers before this one: the first must have number 1, the next
                // 2, without gaps.
                EXPECT_EQ(t->number, static_cast<std::int64_t>(got.size()) + 1);
                std::vector<std::string> ids;
                for (const Arrival& run : t->runs) ids.push_back(run.WorkflowId);
                got.push_back(ids);
            }
        }
        EXPECT_EQ(got, c.triggers);
    }
}

TEST(Gate, ATriggerCarriesEachRunsSessionAndOutcome) {
    GateState state;
    // The failed b1 counts under always but must not trigger alone, as a is still open.
    ASSERT_FALSE(Arrive(state, bad("b", "b1"), {{"a", "success"}, {"b", "always"}}));
    const auto t = Arrive(state, ok("a", "a1"), {{"a", "success"}, {"b", "always"}});
    ASSERT_TRUE(t.has_value());
    // Link order again: a1 comes first although b1 arrived before it, and b1 keeps its failure and
    // its empty session id.
    EXPECT_EQ(*t, (Trigger{.number = 1, .runs = {ok("a", "a1"), bad("b", "b1")}}));
    EXPECT_TRUE(state.counted.empty());
}

TEST(Gate, AnUnreadableStateIsDataLoss) {
    // Each text fails at a different check: no JSON at all, JSON that is not an object, a missing
    // `triggers`, and a counted run whose job is a number.
    for (const std::string text : {"", "[]", R"({"counted":[],"used":{}})", R"({"counted":[{"job":1}],"used":{},"triggers":0})"}) {
        SCOPED_TRACE(text);
        auto r = ReadGateState(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(platform::StatusCode::kDataLoss));
    }
}

TEST(Gate, EachUpstreamHasASafeVariableName) {
    // In the last row the semicolon and the two bytes of the accented letter give three
    // underscores, and the suffix brings the fourth.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"extract", "DRELK_UPSTREAM_EXTRACT_SESSION_ID"},
        {"nightly-extract.v2", "DRELK_UPSTREAM_NIGHTLY_EXTRACT_V2_SESSION_ID"},
        {"Load_9", "DRELK_UPSTREAM_LOAD_9_SESSION_ID"},
        {"a b=c;\xc3\xa9", "DRELK_UPSTREAM_A_B_C____SESSION_ID"},
    };
    for (const auto& [job, name] : rows) EXPECT_EQ(UpstreamSessionVariable(job), name) << job;
}

}  // namespace
}  // namespace drelk::chains
