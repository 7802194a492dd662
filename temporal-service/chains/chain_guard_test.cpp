// The graph check in front of create and update, and delete's: refused
// before the actions behind are asked, and a request that sets no `after`
// never lists.
#include "temporal-service/chains/chain_guard.h"

#include <gtest/gtest.h>

#include "temporal-service/testing/recording_actions.h"

namespace drelk::chains {
namespace {

// Marks After as given only when there are links, so `job("extract")` stands in the listing as a
// job that waits for nothing.
api::JobStatus job(std::string id, std::vector<api::AfterLink> after = {}) {
    api::JobStatus s{.ID = std::move(id)};
    if (!after.empty()) s.Settings.After = {.given = true, .value = std::move(after)};
    return s;
}

// The optional keeps two requests apart that would otherwise look alike: nullopt leaves After not
// given, while an empty vector gives it with no links, which is how an update clears them.
api::JobRequest request(std::string action, std::string id, std::optional<std::vector<api::AfterLink>> after) {
    api::JobRequest r{.Action = std::move(action), .JobID = std::move(id)};
    if (after) r.Settings.After = {.given = true, .value = std::move(after)};
    return r;
}

TEST(ChainGuard, ChecksTheListedGraphBeforeAskingBehind) {
    struct Case {
        std::string name;
        api::JobRequest req;
        std::vector<std::string> calls;  // what the actions behind were asked, in order
        std::string refusal;             // empty: passed on
    };
    // Each case meets the same listing: transform waits for extract on success, load waits for
    // extract on failure. Letting extract wait for transform therefore closes extract, transform,
    // extract. The first case creates load although load is listed, and still reaches the create,
    // so the guard leaves an id in use to the actions behind. The refused delete names load before
    // transform, the reverse of the listing's order.
    const std::vector<Case> cases{
        {"create after a listed job", request("create", "load", {{{"transform", "success"}}}), {"list", "create"}, ""},
        {"no after: no listing", request("create", "new", std::nullopt), {"create"}, ""},
        {"after cleared: no listing", request("update", "transform", std::vector<api::AfterLink>{}), {"update"}, ""},
        {"itself needs no listing", request("create", "x", {{{"x", "success"}}}), {},
         "Invalid after: a job cannot wait for itself"},
        {"a bad on needs no listing", request("update", "x", {{{"extract", "maybe"}}}), {},
         R"(Invalid after: on "maybe" for job "extract" is not one of success, failure, always)"},
        {"an unknown job", request("create", "load", {{{"nope", "success"}}}), {"list"},
         R"(Invalid after: job "nope" does not exist)"},
        {"an update closing a cycle", request("update", "extract", {{{"transform", "always"}}}), {"list"},
         R"(Invalid after: waiting for "transform" would close a cycle: extract after transform after extract)"},
        {"delete of a job others wait for", request("delete", "extract", std::nullopt), {"list"},
         "Job 'extract' cannot be deleted: jobs wait for it: load, transform"},
        {"delete of a job none waits for", request("delete", "load", std::nullopt), {"list", "delete"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so the calls compared below are this case's only.
        testing::RecordingActions behind;
        behind.answers["list"] = api::ActionAnswer{.Jobs = {job("extract"), job("transform", {{"extract", "success"}}),
                                                            job("load", {{"extract", "failure"}})}};
        ChainGuard guard(behind);
        // Picks the guard's method by the request's action; whatever is neither create nor delete
        // goes to the update.
        const api::ActionResult r = c.req.Action == "create"   ? guard.createSchedule(c.req)
                                    : c.req.Action == "delete" ? guard.deleteSchedule(c.req)
                                                               : guard.updateSchedule(c.req);
        // The order counts as well as the names: {"list", "create"} shows that the graph was read
        // first, and an empty list shows that the refusal came before any listing.
        std::vector<std::string> asked;
        for (const auto& call : behind.calls) asked.push_back(call.action);
        EXPECT_EQ(asked, c.calls);
        if (c.refusal.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // asked of a result that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error().text();
        } else {
            // Must be an ASSERT: it leaves the test before the next line would read the error of a
            // result that has none.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), c.refusal);
        }
    }
}

TEST(ChainGuard, AnIncompleteListingRefuses) {
    testing::RecordingActions behind;
    // The one job that was read is the very job the link names, so the refusal can come only from
    // Complete being false, not from an unknown job.
    behind.answers["list"] = api::ActionAnswer{.Message = "page 2 failed: unavailable", .Jobs = {job("extract")},
                                               .Complete = false};
    ChainGuard guard(behind);
    const auto r = guard.createSchedule(request("create", "load", {{{"extract", "success"}}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Failed to read the jobs to check after: page 2 failed: unavailable");
    EXPECT_EQ(behind.last(), "list");
}

// A delete goes on when what a listing could read names no job that waits
// (a namespace too large to list in time must not stop every delete).
TEST(ChainGuard, ADeleteAfterAnIncompleteListingGoesOnUnlessItNamesAWaiter) {
    // Both deletes meet the same partial listing, in which load waits for extract. Deleting load
    // finds no waiter and goes on to the delete; deleting extract finds load and stops after the
    // listing.
    for (const auto& [deleted, asked] : {std::pair{"load", std::vector<std::string>{"list", "delete"}},
                                         std::pair{"extract", std::vector<std::string>{"list"}}}) {
        SCOPED_TRACE(deleted);
        testing::RecordingActions behind;
        behind.answers["list"] = api::ActionAnswer{.Message = "page 2 failed: deadline exceeded",
                                                   .Jobs = {job("extract"), job("load", {{"extract", "success"}})},
                                                   .Complete = false};
        ChainGuard guard(behind);
        const auto r = guard.deleteSchedule(request("delete", deleted, std::nullopt));
        // `deleted` is a const char* here, so it is made a string first; a bare == would compare
        // pointers instead of texts.
        EXPECT_EQ(r.has_value(), std::string(deleted) == "load");
        std::vector<std::string> calls;
        for (const auto& call : behind.calls) calls.push_back(call.action);
        EXPECT_EQ(calls, asked);
    }
}

}  // namespace
}  // namespace drelk::chains
