/*
 * Tries the link rules on a small fixed pipeline and on graphs built from listed jobs. Refusals
 * are compared as full text, so the wording and the order of jobs in a cycle are part of what is
 * held. Each row of the CheckAfter table gets a fresh Pipeline(), while the test of a dropped link
 * edits its own graph between checks.
 */
#include "temporal-service/chains/chain_graph.h"

#include <gtest/gtest.h>

namespace drelk::chains {
namespace {

// extract <- transform <- load, and report after load; "lone" waits for nothing.
Graph Pipeline() {
    return Graph{{"extract", {}}, {"transform", {"extract"}}, {"load", {"transform"}}, {"report", {"load"}}, {"lone", {}}};
}

struct AfterCase {
    std::string name;
    std::string job;
    std::vector<api::AfterLink> after;
    std::string refusal;  // empty: accepted
};

TEST(CheckAfter, RefusesEachFaultAndAcceptsTheRest) {
    // In the diamond, lone reaches extract both directly and through transform, but nothing leads
    // back to lone. The last row puts a harmless link first: lone passes, and the text names
    // report, the link that closes the cycle.
    const std::vector<AfterCase> cases{
        {"no links", "extract", {}, ""},
        {"a new job after one", "new", {{"load", "success"}}, ""},
        {"after two, each way", "new", {{"load", "failure"}, {"lone", "always"}}, ""},
        {"a diamond is no cycle", "lone", {{"transform", "success"}, {"extract", "success"}}, ""},
        {"an update keeping its own link", "load", {{"transform", "success"}}, ""},
        {"an unknown job", "new", {{"extarct", "success"}},
         R"(Invalid after: job "extarct" does not exist)"},
        {"itself", "lone", {{"lone", "success"}}, "Invalid after: a job cannot wait for itself"},
        {"a new job after itself", "new", {{"new", "always"}}, "Invalid after: a job cannot wait for itself"},
        {"an unknown on", "new", {{"load", "done"}},
         R"(Invalid after: on "done" for job "load" is not one of success, failure, always)"},
        {"on's case matters", "new", {{"load", "Success"}},
         R"(Invalid after: on "Success" for job "load" is not one of success, failure, always)"},
        {"a cycle of two closed by an update", "transform", {{"load", "success"}},
         R"(Invalid after: waiting for "load" would close a cycle: transform after load after transform)"},
        {"a cycle of four closed by an update", "extract", {{"lone", "success"}, {"report", "success"}},
         R"(Invalid after: waiting for "report" would close a cycle: extract after report after load after transform after extract)"},
    };
    for (const AfterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = CheckAfter(c.job, c.after, Pipeline());
        if (c.refusal.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().text();
        } else {
            // Ends the whole test at a row wrongly accepted, because error() on the next line
            // needs a failed result.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), c.refusal);
        }
    }
}

TEST(CheckAfter, AnUpdateDroppingALinkOpensTheWayBack) {
    // transform no longer waits for extract: extract may now wait for load.
    Graph g = Pipeline();
    // Still refused here: load waits for transform, which waits for extract.
    ASSERT_FALSE(CheckAfter("extract", {{"load", "success"}}, g).has_value());
    ASSERT_TRUE(CheckAfter("transform", {}, g).has_value());
    // CheckAfter judges a copy and leaves `g` as it was, so the accepted update has to be applied
    // by hand.
    g["transform"] = {};
    EXPECT_TRUE(CheckAfter("extract", {{"load", "success"}}, g).has_value());
}

TEST(ChainGraph, ReadsTheListedJobsLinksAndWhoWaits) {
    api::JobStatus extract{.ID = "extract"};
    api::JobStatus transform{.ID = "transform"};
    transform.Settings.After = {.given = true, .value = std::vector<api::AfterLink>{{"extract", "success"}}};
    api::JobStatus audit{.ID = "audit"};
    audit.Settings.After = {.given = true, .value = std::vector<api::AfterLink>{{"extract", "failure"}}};
    const Graph g = GraphOf({extract, transform, audit});
    EXPECT_EQ(g, (Graph{{"audit", {"extract"}}, {"extract", {}}, {"transform", {"extract"}}}));
    // The graph keeps no "on" word: audit waits for a failure and transform for a success, and
    // both are listed, in id order and not in the order given.
    EXPECT_EQ(WaitingFor(g, "extract"), (std::vector<std::string>{"audit", "transform"}));
    EXPECT_TRUE(WaitingFor(g, "transform").empty());
}

TEST(ChainGraph, EachWayCountsItsOutcomes) {
    struct Row {
        std::string word;
        // The expected answers of Counts for a run that succeeded and for one that failed.
        bool onSuccess, onFailure;
    };
    for (const Row& r : std::vector<Row>{{"success", true, false}, {"failure", false, true}, {"always", true, true}}) {
        SCOPED_TRACE(r.word);
        const auto on = OnOf(r.word);
        ASSERT_TRUE(on.has_value());
        EXPECT_EQ(Counts(*on, true), r.onSuccess);
        EXPECT_EQ(Counts(*on, false), r.onFailure);
    }
    // An empty word is refused, not read as a default.
    EXPECT_FALSE(OnOf("").has_value());
}

}  // namespace
}  // namespace drelk::chains
