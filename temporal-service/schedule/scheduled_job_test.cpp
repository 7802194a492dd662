/*
 * Tests how a job's definition and owner are written into a Temporal schedule and read back out of
 * it. The definition can sit in two places, the schedule's memo and the fourth input of its
 * workflow action, and the tests settle which one wins and how a missing record differs from an
 * unreadable one. Further tests cover the recipe path read from the action, the decoding of a
 * whole describe onto a job record, and the spec fingerprint used to compare schedules. The
 * schedules are protobuf messages built in memory by two small helpers, so no server takes part.
 */
#include "temporal-service/schedule/scheduled_job.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/temporal/runtime/payload.h"
#include "temporal-service/schedule/schedule_settings.h"
#include "temporal/api/common/v1/message.pb.h"
#include "temporal/api/schedule/v1/message.pb.h"

namespace drelk::schedule {
namespace {

namespace tc = platform::temporal;
namespace schedulev1 = temporal::api::schedule::v1;
using api::JobSettings;
using api::Setting;

// A Setting has three states in these tests: not given (default), given with a value, and given
// without one, which an update takes as a wish to clear it. This helper makes the second state.
template <class T>
Setting<T> set(T v) {
    return Setting<T>{.given = true, .value = std::move(v)};
}
// Fixes the type to std::string. A bare set("UTC") would deduce const char* and yield a setting of
// the wrong type.
Setting<std::string> text(std::string v) { return set(std::move(v)); }

// A schedule as create makes it today: a cron string, the job workflow with
// its two inputs, empty policies and state.
schedulev1::Schedule todaysSchedule() {
    schedulev1::Schedule s;
    s.mutable_spec()->add_cron_string("0 3 * * *");
    auto* start = s.mutable_action()->mutable_start_workflow();
    start->mutable_workflow_type()->set_name("DrelkJobWorkflow");
    *start->mutable_input() = tc::EncodeTexts({"job", "/r.yaml"});
    // Calling a mutable accessor marks the submessage as present though nothing is put in it.
    // Protobuf tells that apart from a submessage never touched.
    s.mutable_policies();
    s.mutable_state();
    return s;
}

// A described schedule whose action starts `type` with `inputs` (each a
// json/plain payload unless it is null: then a binary/plain one).
tc::wsv1::DescribeScheduleResponse describedAction(std::string_view type, std::vector<const char*> inputs) {
    tc::wsv1::DescribeScheduleResponse d;
    auto* start = d.mutable_schedule()->mutable_action()->mutable_start_workflow();
    start->mutable_workflow_type()->set_name(std::string(type));
    // The text becomes the payload's data as it stands, so callers pass finished JSON with its own
    // quotes: "\"/p\"" stores the four characters of /p in quotes.
    for (const char* json : inputs) {
        auto* p = start->mutable_input()->add_payloads();
        (*p->mutable_metadata())["encoding"] = json ? "json/plain" : "binary/plain";
        p->set_data(json ? json : "raw");
    }
    return d;
}

// Writes each definition to a memo and reads it back. The first job leaves its settings at their
// defaults and the second gives several, so both forms must survive the trip unchanged.
TEST(JobDefinition, IsKeptInTheMemo) {
    // A vector, not an array: g++ 12 wrongly finds the array's second
    // element's settings maybe uninitialized.
    const std::vector<JobDefinition> jobs{
        {.Cron = "CRON_TZ=Europe/Berlin 0 3 * * *", .RecipePath = "/r/<a>.yaml"},
        {.Cron = "@every 10s",
         .RecipePath = "/r.yaml",
         .Settings = {.Timezone = text("UTC"), .CatchupWindow = text("90m"), .PauseOnFailure = set(true),
                      .MaxRuns = set<std::int64_t>(3), .Timeout = text("1h"), .Retries = set<std::int64_t>(2)}},
    };
    for (const JobDefinition& job : jobs) {
        SCOPED_TRACE(job.Cron);
        temporal::api::common::v1::Memo memo;
        (*memo.mutable_fields())["other"] = tc::EncodeText("kept");
        SetDefinitionMemo(job, memo);
        // The "other" field was there first. Two fields afterwards show that the definition is
        // added beside it, not put in place of the whole map.
        EXPECT_EQ(memo.fields().size(), 2u);
        EXPECT_EQ(memo.fields().at(std::string(kJobMemoKey)).metadata().at("encoding"), "json/plain");
        EXPECT_EQ(DefinitionInMemo(memo).value(), job);
    }
    temporal::api::common::v1::Memo memo;
    SetDefinitionMemo(jobs[1], memo);
    // Pins the stored JSON exactly: key names, their order and the missing spaces. Settings that
    // were not given, such as overlap or start_at, leave no key at all, not even a null.
    EXPECT_EQ(memo.fields().at(std::string(kJobMemoKey)).data(),
              R"({"cron":"@every 10s","recipe_path":"/r.yaml","settings":{"timezone":"UTC","catchup_window":"90m",)"
              R"("pause_on_failure":true,"max_runs":3,"timeout":"1h","retries":2}})");
}

TEST(JobOwner, IsKeptInTheMemoBesideTheDefinition) {
    temporal::api::common::v1::Memo memo;
    EXPECT_EQ(OwnerInMemo(memo), std::nullopt);
    SetOwnerMemo("", memo);  // the API open: nobody owns the job
    // An empty owner writes no field, so a job without an owner reads back as nullopt and not as
    // an owner named "".
    EXPECT_TRUE(memo.fields().empty());
    SetDefinitionMemo({.Cron = "0 3 * * *", .RecipePath = "/r.yaml"}, memo);
    // The quotes inside the name check that it is escaped when written and unescaped when read.
    SetOwnerMemo("ci \"bot\"", memo);
    EXPECT_EQ(memo.fields().size(), 2u);
    EXPECT_EQ(OwnerInMemo(memo), "ci \"bot\"");
    EXPECT_TRUE(DefinitionInMemo(memo).has_value());
    // An owner that cannot be read is no owner.
    (*memo.mutable_fields())[std::string(kOwnerMemoKey)].set_data("{not json");
    // Only the payload's data was replaced and its encoding stayed, so it is the JSON that fails
    // to parse. OwnerInMemo returns a plain optional and reports no reason, unlike
    // DefinitionInMemo, which answers a broken record with DataLoss.
    EXPECT_EQ(OwnerInMemo(memo), std::nullopt);
}

TEST(JobDefinition, TheCurrentOneIsKeptInTheActionsFourthInput) {
    // The two definitions differ in both cron and settings, so a read from the wrong place cannot
    // pass for the right one.
    const JobDefinition created{.Cron = "0 3 * * *", .RecipePath = "/r.yaml", .Settings = {.Timezone = set<std::string>("UTC")}};
    const JobDefinition updated{.Cron = "0 4 * * *", .RecipePath = "/r.yaml", .Settings = {.Retries = set<std::int64_t>(2)}};
    temporal::api::common::v1::Memo memo;
    SetDefinitionMemo(created, memo);

    schedulev1::Schedule s = todaysSchedule();
    EXPECT_EQ(DefinitionOf(s, memo).value(), created);  // no fourth input: the memo's
    EXPECT_TRUE(DefinitionOf(s, temporal::api::common::v1::Memo{}).error().NotFound());

    ApplyJobSettings(created.Settings, s);
    SetDefinitionInput(created, s);
    // The schedule began with two inputs. The record is found by position, so the third input must
    // be there even when it holds nothing: the time zone given here is not a limit, which leaves
    // "{}".
    ASSERT_EQ(s.action().start_workflow().input().payloads_size(), 4);
    EXPECT_EQ(s.action().start_workflow().input().payloads(2).data(), "{}");  // no limits

    // An update rewrites the limits and the record; the memo stays as created.
    UpdateJobSettings(created.Settings, updated.Settings, s);
    SetDefinitionInput(updated, s);
    const auto& input = s.action().start_workflow().input();
    // Still four: the update replaces the third and fourth inputs where they are. Appending
    // instead would leave the old record at index 3, where it would still be read.
    ASSERT_EQ(input.payloads_size(), 4);
    EXPECT_EQ(input.payloads(1).data(), R"("/r.yaml")");
    EXPECT_EQ(input.payloads(2).data(), R"({"retries":2})");
    EXPECT_EQ(input.payloads(3).data(), R"({"cron":"0 4 * * *","recipe_path":"/r.yaml","settings":{"retries":2}})");
    // Input and memo now disagree, and the input wins. The memo is only the fallback for schedules
    // that have no fourth input.
    EXPECT_EQ(DefinitionOf(s, memo).value(), updated);
    EXPECT_EQ(DefinitionInMemo(memo).value(), created);
}

// Nothing kept (NotFound) and a kept definition that cannot be read
// (DataLoss, saying why) are told apart.
TEST(JobDefinition, NothingKeptIsNotACorruptDefinition) {
    // Builds the payload by hand, because SetDefinitionMemo takes a JobDefinition and could not
    // produce the broken JSON needed here.
    auto memoWith = [](const char* encoding, std::string data) {
        temporal::api::common::v1::Memo memo;
        auto& p = (*memo.mutable_fields())[std::string(kJobMemoKey)];
        (*p.mutable_metadata())["encoding"] = encoding;
        p.set_data(std::move(data));
        return memo;
    };
    // The reason is compared as a prefix. For the text cut short it ends at "cannot be read: ",
    // which leaves the JSON parser's own wording open. The "not an object" data is a JSON string
    // whose content merely looks like an array.
    struct Case {
        const char* name;
        temporal::api::common::v1::Memo memo;
        platform::StatusCode code;  // kOk: read
        std::string reason;         // the error's text (read: empty)
    } cases[] = {
        {"no memo", {}, platform::StatusCode::kNotFound, "the schedule keeps no job definition"},
        {"null", memoWith("json/plain", "null"), platform::StatusCode::kNotFound, "the schedule keeps no job definition"},
        {"cut short", memoWith("json/plain", "{"), platform::StatusCode::kDataLoss,
         "the job kept in the schedule's memo cannot be read: "},
        {"not an object", memoWith("json/plain", R"("[1]")"), platform::StatusCode::kDataLoss,
         "the job kept in the schedule's memo cannot be read: not a JSON object"},
        {"cron of another type", memoWith("json/plain", R"({"cron":3})"), platform::StatusCode::kDataLoss,
         "the job kept in the schedule's memo cannot be read: \"cron\" is not a string"},
        {"settings of the wrong type", memoWith("json/plain", R"({"cron":"x","settings":{"retries":"many"}})"),
         platform::StatusCode::kDataLoss, "the job kept in the schedule's memo cannot be read: Invalid retries"},
        // Written by the CLI (`--memo` takes JSON) with only what it knows.
        {"partial", memoWith("json/plain", R"( {"cron":"0 * * * *"} )"), platform::StatusCode::kOk, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = DefinitionInMemo(c.memo);
        if (c.code == platform::StatusCode::kOk) {
            ASSERT_TRUE(job) << job.error().text();
            // Keys missing from the JSON leave their fields at the defaults, and blanks around the
            // object do no harm.
            EXPECT_EQ(*job, (JobDefinition{.Cron = "0 * * * *"}));
            continue;
        }
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().code, c.code);
        EXPECT_TRUE(job.error().text().starts_with(c.reason)) << job.error().text();
    }
    // A corrupt fourth input is reported as such, not passed over for the memo.
    schedulev1::Schedule s;
    auto* input = s.mutable_action()->mutable_start_workflow()->mutable_input();
    *input = tc::EncodeTexts({"job", "/r.yaml", "{}", "not json"});
    temporal::api::common::v1::Memo memo;
    // The memo holds a readable definition on purpose: if the broken input were skipped,
    // DefinitionOf would succeed here and the test would notice. EncodeTexts quotes its texts, so
    // the fourth payload is a JSON string and not an object.
    SetDefinitionMemo({.Cron = "0 3 * * *"}, memo);
    auto job = DefinitionOf(s, memo);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().code, platform::StatusCode::kDataLoss);
    // The message names the action input where the memo's errors name the memo, so a reader can
    // tell which of the two records is broken.
    EXPECT_TRUE(job.error().text().starts_with("the job kept in the schedule's action input cannot be read: "));
}

TEST(RunRecipePathOf, TakesTheSecondInputOfTheJobWorkflowOnly) {
    struct Case {
        const char* name;
        tc::wsv1::DescribeScheduleResponse described;
        std::string want;  // empty: none named
        platform::StatusCode code = platform::StatusCode::kNotFound;  // when none
    } cases[] = {
        {"job workflow", describedAction("DrelkJobWorkflow", {"\"a\"", "\"/r/x.yaml\""}), "/r/x.yaml"},
        {"escaped", describedAction("DrelkJobWorkflow", {"\"a\"", "\"/r/\\u003cx\\u003e\""}), "/r/<x>"},
        {"extra inputs ignored", describedAction("DrelkJobWorkflow", {"\"a\"", "\"/p\"", "\"more\""}), "/p"},
        {"one input", describedAction("DrelkJobWorkflow", {"\"a\""}), ""},
        {"empty path", describedAction("DrelkJobWorkflow", {"\"a\"", "\"\""}), ""},
        {"other workflow", describedAction("OtherWorkflow", {"\"a\"", "\"/p\""}), ""},
        {"not a text", describedAction("DrelkJobWorkflow", {"\"a\"", nullptr}), "", platform::StatusCode::kDataLoss},
        {"no action", tc::wsv1::DescribeScheduleResponse(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the response without an action, schedule() returns protobuf's default instance, so
        // the function sees an empty schedule and not a null.
        auto path = RunRecipePathOf(c.described.schedule());
        if (c.want.empty()) {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().code, c.code);
        } else {
            EXPECT_EQ(path.value(), c.want);
        }
    }
}

// One describe decoded once: the definition, the runs' path, the schedule's
// fingerprint; the record takes the definition's cron, path and settings.
TEST(ScheduledJob, ADescribeDecodedOnceOntoTheRecord) {
    const JobDefinition kept{.Cron = "0 4 * * *", .RecipePath = "/kept.yaml", .Settings = {.Retries = set<std::int64_t>(2)}};
    // Two paths with different precedence. The runs' path is the action's second input, else the
    // definition's. The record's path is the definition's, else the one the record already has,
    // else the runs' path: with no definition and "/mine" on the record, "/mine" stays while the
    // runs use "/run.yaml".
    struct Case {
        const char* name;
        bool keepsDefinition;
        const char* runPath;  // the action's second input; null: one input only
        api::JobStatus record;
        std::string wantCron, wantRecordPath, wantRunPath;
    } cases[] = {
        {"definition and runs' path", true, "\"/run.yaml\"", {.CronExpr = "old", .RecipePath = "/old"}, "0 4 * * *",
         "/kept.yaml", "/run.yaml"},
        {"definition only", true, nullptr, {.CronExpr = "old"}, "0 4 * * *", "/kept.yaml", "/kept.yaml"},
        {"made before definitions", false, "\"/run.yaml\"", {.CronExpr = "old"}, "old", "/run.yaml", "/run.yaml"},
        {"made before, record keeps its path", false, "\"/run.yaml\"", {.RecipePath = "/mine"}, "", "/mine",
         "/run.yaml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tc::wsv1::DescribeScheduleResponse d = c.runPath ? describedAction("DrelkJobWorkflow", {"\"j\"", c.runPath})
                                                         : describedAction("DrelkJobWorkflow", {"\"j\""});
        d.mutable_schedule()->mutable_spec()->set_timezone_name("UTC");
        if (c.keepsDefinition) SetDefinitionMemo(kept, *d.mutable_memo());
        auto job = ReadScheduledJob(d);
        ASSERT_TRUE(job) << job.error().text();
        EXPECT_EQ(job->RecipePath(), c.wantRunPath);
        EXPECT_EQ(job->definition.has_value(), c.keepsDefinition);
        EXPECT_EQ(job->specFingerprint, SpecFingerprint(d.schedule().spec()));
        // ApplyToRecord changes the record in place, so it gets a copy and the case keeps its
        // starting values for the settings check below.
        api::JobStatus record = c.record;
        ApplyToRecord(*job, record);
        EXPECT_EQ(record.CronExpr, c.wantCron);
        EXPECT_EQ(record.RecipePath, c.wantRecordPath);
        EXPECT_EQ(record.Settings, c.keepsDefinition ? kept.Settings : c.record.Settings);
    }
    // A corrupt definition is an error, never a schedule that keeps none.
    tc::wsv1::DescribeScheduleResponse d = describedAction("DrelkJobWorkflow", {"\"j\"", "\"/run.yaml\""});
    (*d.mutable_memo()->mutable_fields())[std::string(kJobMemoKey)] = tc::EncodeJsonObject("{\"cron\":[]}");
    // The action names a good path here, yet the read as a whole must fail. Falling back to that
    // path would make a damaged job look like one made before definitions were kept.
    auto job = ReadScheduledJob(d);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().code, platform::StatusCode::kDataLoss);
}

// The fingerprint leaves out the time zone data a describe adds, so a page's
// spec and a describe's compare equal.
TEST(SpecFingerprint, LeavesOutTheTimeZoneData) {
    schedulev1::ScheduleSpec page;
    page.set_timezone_name("Europe/Berlin");
    page.add_structured_calendar()->add_hour()->set_start(3);
    schedulev1::ScheduleSpec described = page;
    described.set_timezone_data("TZif...");
    EXPECT_EQ(SpecFingerprint(page), SpecFingerprint(described));
    // Moves the hour from 3 to 4. Without this second half a fingerprint that ignored the whole
    // spec would pass as well.
    described.mutable_structured_calendar(0)->mutable_hour(0)->set_start(4);
    EXPECT_NE(SpecFingerprint(page), SpecFingerprint(described));
}

}  // namespace
}  // namespace drelk::schedule
