/*
 * Checks that the schedule rewrite changes what the update names and nothing else. A base schedule
 * with spec, action, policies and state filled in is rewritten, and the whole result is compared
 * with an expected copy edited by hand. A second test covers an action that has no inputs.
 */
#include "temporal-service/schedule/schedule_update.h"

#include <gtest/gtest.h>

#include "platform/temporal/runtime/payload.h"

namespace drelk::schedule {
namespace {

namespace tc = platform::temporal;

// A schedule as DescribeSchedule gives one back: compiled calendar, paused
// with a note, the job workflow's action with its two inputs.
tc::schedulev1::Schedule described() {
    tc::schedulev1::Schedule s;
    auto* cal = s.mutable_spec()->add_structured_calendar();
    cal->add_minute()->set_start(30);
    s.mutable_spec()->set_timezone_name("UTC");
    auto* start = s.mutable_action()->mutable_start_workflow();
    start->set_workflow_id("workflow-j-{{.ScheduledTime.Unix}}");
    start->mutable_workflow_type()->set_name("DrelkJobWorkflow");
    start->mutable_task_queue()->set_name("drelk-task-queue");
    *start->mutable_input() = tc::EncodeTexts({"j", "/old.yaml"});
    s.mutable_policies()->set_overlap_policy(tc::enumsv1::SCHEDULE_OVERLAP_POLICY_SKIP);
    s.mutable_state()->set_paused(true);
    s.mutable_state()->set_notes("Paused via API");
    return s;
}

TEST(UpdatedSchedule, ChangesOnlyWhatIsNamed) {
    struct Case {
        const char* name;
        std::string cron, recipe;
        tc::schedulev1::Schedule want;
    };
    // The expected spec holds the new cron string alone: the "UTC" zone goes away together with
    // the old calendar.
    tc::schedulev1::Schedule newCron = described();
    newCron.clear_spec();
    newCron.mutable_spec()->add_cron_string("*/5 * * * *");
    tc::schedulev1::Schedule newRecipe = described();
    *newRecipe.mutable_action()->mutable_start_workflow()->mutable_input()->mutable_payloads(1) =
        tc::EncodeText("/new.yaml");
    // Built on newCron, so it differs from it just in the second input.
    tc::schedulev1::Schedule both = newCron;
    *both.mutable_action()->mutable_start_workflow()->mutable_input()->mutable_payloads(1) = tc::EncodeText("/new.yaml");
    const Case cases[] = {
        {"cron only", "*/5 * * * *", "", newCron},
        {"recipe only", "", "/new.yaml", newRecipe},
        {"both", "*/5 * * * *", "/new.yaml", both},
        {"neither", "", "", described()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tc::schedulev1::Schedule got = UpdatedSchedule(described(), c.cron, c.recipe);
        // The full debug text also catches changes to the workflow id, task queue, overlap policy
        // or notes.
        EXPECT_EQ(got.DebugString(), c.want.DebugString());
        EXPECT_TRUE(got.state().paused());
    }
}

TEST(UpdatedSchedule, FillsMissingInputsBeforeTheRecipe) {
    tc::schedulev1::Schedule s = described();
    // Dropping the input leaves zero payloads, fewer than the two needed to place a path at index
    // 1.
    s.mutable_action()->mutable_start_workflow()->clear_input();
    tc::schedulev1::Schedule got = UpdatedSchedule(s, "", "/r.yaml");
    auto texts = tc::DecodeTexts(got.action().start_workflow().input(), 2);
    ASSERT_TRUE(texts);
    // The first place is filled with an empty text, so the path still comes second.
    EXPECT_EQ(*texts, (std::vector<std::string>{"", "/r.yaml"}));
}

}  // namespace
}  // namespace drelk::schedule
