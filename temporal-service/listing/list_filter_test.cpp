/*
 * Checks the list filter through its public functions, with tables of cases run in a loop.
 * Requests go through ReadListFilter first, so the tests of Admits and ServerQuery also depend on
 * the parsing of selectors and outcomes. The last test feeds LastOutcomeOf directly with built
 * action lists. Expected queries and refusals are compared as whole strings, so a change of
 * wording, spacing or term order shows up here.
 */
#include "temporal-service/listing/list_filter.h"

#include <gtest/gtest.h>

#include "temporal/api/enums/v1/workflow.pb.h"

namespace drelk::listing {
namespace {

namespace enumsv1 = temporal::api::enums::v1;
using Actions = google::protobuf::RepeatedPtrField<temporal::api::schedule::v1::ScheduleActionResult>;

// For requests that are expected to parse. A refusal fails the test but returns an empty filter,
// so the remaining cases still run.
ListFilter filterOf(const api::JobRequest& req) {
    auto f = ReadListFilter(req);
    // The streamed text is evaluated only when the check fails, so error() is not read on a result
    // that holds a filter.
    EXPECT_TRUE(f) << f.error().text();
    return f ? *f : ListFilter{};
}

// Positions in selector messages count from 1: team=data, has 10 characters, so the key missing
// after the comma is reported at character 11. The Failed case pins down that outcomes are case
// sensitive.
TEST(ListFilter, RefusesABadSelectorOrOutcome) {
    struct Case {
        api::JobRequest req;
        std::string message;
    } cases[] = {
        {{.Selector = "team=data,"}, "Invalid selector: expected a label key at character 11"},
        {{.LastOutcome = "succeeded"},
         R"(Invalid last_outcome: "succeeded" is not one of completed, failed, canceled, timed_out, none)"},
        {{.LastOutcome = "Failed"},
         R"(Invalid last_outcome: "Failed" is not one of completed, failed, canceled, timed_out, none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto f = ReadListFilter(c.req);
        // Leaves the test at once when a filter came back, since the next line reads the error.
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().text(), c.message);
    }
    EXPECT_TRUE(filterOf({}).Empty());
    // Asking for jobs that are not paused is a filter, unlike leaving paused unset.
    EXPECT_FALSE(filterOf({.Paused = false}).Empty());
}

TEST(ListFilter, AdmitsOnTheJobAsAnswered) {
    // The two jobs differ in id, paused state and labels, so a filter on any one of these can
    // admit one and turn away the other.
    const api::JobStatus paused{.ID = "etl-nightly",
                                .Paused = true,
                                .Settings = {.Labels = {.given = true, .value = api::LabelSet{{"team", "data"}}}}};
    // Has no labels, which is why both team!=data and !team admit it.
    const api::JobStatus running{.ID = "web-backup", .Paused = false};
    // Most rows set a single filter; the last sets all four, which must hold together. The prefix
    // etl-nightly-x is longer than the id it resembles and admits neither job.
    struct Case {
        api::JobRequest req;
        std::string_view outcome;  // of both jobs
        bool pausedAdmitted, runningAdmitted;
    } cases[] = {
        {{}, "none", true, true},
        {{.Paused = true}, "none", true, false},
        {{.Paused = false}, "none", false, true},
        {{.IdPrefix = "etl-"}, "none", true, false},
        {{.IdPrefix = "etl-nightly-x"}, "none", false, false},
        {{.Selector = "team=data"}, "none", true, false},
        {{.Selector = "team!=data"}, "none", false, true},
        {{.Selector = "!team"}, "none", false, true},
        {{.LastOutcome = "failed"}, "failed", true, true},
        {{.LastOutcome = "failed"}, "completed", false, false},
        {{.LastOutcome = "none"}, "none", true, true},
        {{.Selector = "team", .Paused = true, .LastOutcome = "timed_out", .IdPrefix = "etl"}, "timed_out", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.req.Selector << " paused=" << c.req.Paused.value_or(false) << " "
                                        << c.req.IdPrefix << " " << c.req.LastOutcome << " on " << c.outcome);
        const ListFilter f = filterOf(c.req);
        EXPECT_EQ(f.Admits(paused, c.outcome), c.pausedAdmitted);
        EXPECT_EQ(f.Admits(running, c.outcome), c.runningAdmitted);
    }
}

// A filter reaches the query only if its flag is on and the query can express it. For
// team=data,canary only the team=data term is sent, and the bare canary key is left for Admits;
// !canary alone adds nothing.
TEST(ListFilter, TheServerQueryHoldsWhatTheServerMayApply) {
    using Applies = ListFilter::ServerApplies;
    // The flags are set apart from the request, so the same paused filter is tried with the server
    // allowed to apply it and not.
    struct Case {
        api::JobRequest req;
        Applies applies;
        std::string query;
    } cases[] = {
        {{}, {.labels = true, .paused = true}, R"(ScheduleId STARTS_WITH "drelk-job-")"},
        {{.IdPrefix = "etl-"}, {}, R"(ScheduleId STARTS_WITH "drelk-job-etl-")"},
        // A prefix the query cannot hold as it is is applied to the pages alone.
        {{.IdPrefix = "a\"b"}, {}, R"(ScheduleId STARTS_WITH "drelk-job-")"},
        {{.Paused = true}, {.paused = true}, R"(ScheduleId STARTS_WITH "drelk-job-" AND TemporalSchedulePaused = true)"},
        {{.Paused = false}, {.paused = true}, R"(ScheduleId STARTS_WITH "drelk-job-" AND TemporalSchedulePaused = false)"},
        {{.Paused = true}, {.paused = false}, R"(ScheduleId STARTS_WITH "drelk-job-")"},
        {{.Selector = "team=data,canary"}, {.labels = true},
         R"(ScheduleId STARTS_WITH "drelk-job-" AND DrelkLabels = "team=data")"},
        {{.Selector = "team=data"}, {.labels = false}, R"(ScheduleId STARTS_WITH "drelk-job-")"},
        {{.Selector = "!canary"}, {.labels = true}, R"(ScheduleId STARTS_WITH "drelk-job-")"},
        // The outcome is never the server's to apply.
        {{.LastOutcome = "failed"}, {.labels = true, .paused = true}, R"(ScheduleId STARTS_WITH "drelk-job-")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(filterOf(c.req).ServerQuery(c.applies), c.query);
    }
}

// The pair failed, completed and its reverse give different answers, which proves that order
// decides and not severity. A running or unspecified action is passed over: alone it gives none,
// after a failed one it gives failed.
TEST(ListFilter, TheLastOutcomeIsTheLastEndedRuns) {
    const auto actions = [](std::initializer_list<enumsv1::WorkflowExecutionStatus> statuses) {
        Actions out;
        // Add appends at the end, so statuses are written oldest first, the order LastOutcomeOf
        // expects.
        for (auto s : statuses) out.Add()->set_start_workflow_status(s);
        return out;
    };
    struct Case {
        Actions recent;
        std::string_view outcome;
    } cases[] = {
        {actions({}), "none"},
        {actions({enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING}), "none"},
        {actions({enumsv1::WORKFLOW_EXECUTION_STATUS_UNSPECIFIED}), "none"},
        {actions({enumsv1::WORKFLOW_EXECUTION_STATUS_FAILED, enumsv1::WORKFLOW_EXECUTION_STATUS_COMPLETED}), "completed"},
        {actions({enumsv1::WORKFLOW_EXECUTION_STATUS_COMPLETED, enumsv1::WORKFLOW_EXECUTION_STATUS_FAILED}), "failed"},
        {actions({enumsv1::WORKFLOW_EXECUTION_STATUS_FAILED, enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING}), "failed"},
        {actions({enumsv1::WORKFLOW_EXECUTION_STATUS_CANCELED}), "canceled"},
        {actions({enumsv1::WORKFLOW_EXECUTION_STATUS_TERMINATED}), "canceled"},
        {actions({enumsv1::WORKFLOW_EXECUTION_STATUS_TIMED_OUT}), "timed_out"},
    };
    for (const Case& c : cases) {
        // Several rows share an outcome, so this trace alone may not tell which row failed.
        SCOPED_TRACE(c.outcome);
        EXPECT_EQ(LastOutcomeOf(c.recent), c.outcome);
    }
}

}  // namespace
}  // namespace drelk::listing
