/*
 * Checks how job settings are carried onto a Temporal schedule message and which combinations are
 * refused. Two table tests start from the same base schedule, run settings through
 * ApplyJobSettings or UpdateJobSettings, and compare the short debug text of its parts, so a field
 * set by accident shows up as extra text. The update test applies one set of settings first and
 * merges changes over it. The last two tests call plain checks that need no schedule.
 */
#include "temporal-service/schedule/schedule_settings.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "platform/temporal/runtime/payload.h"
#include "temporal/api/common/v1/message.pb.h"
#include "temporal/api/schedule/v1/message.pb.h"

namespace drelk::schedule {
namespace {

namespace tc = platform::temporal;
namespace schedulev1 = temporal::api::schedule::v1;
namespace enumsv1 = temporal::api::enums::v1;
using api::JobSettings;
using api::Setting;

// A setting that carries a value. The update test also builds Setting{.given = true} by hand, with
// no value: that form asks for the setting to be cleared, while a default one leaves it alone.
template <class T>
Setting<T> set(T v) {
    return Setting<T>{.given = true, .value = std::move(v)};
}
// Takes a std::string so that a literal can be passed: set("UTC") alone would deduce const char*
// and give the wrong Setting type.
Setting<std::string> text(std::string v) { return set(std::move(v)); }

// A schedule as create makes it today: a cron string, the job workflow with
// its two inputs, empty policies and state.
schedulev1::Schedule todaysSchedule() {
    schedulev1::Schedule s;
    s.mutable_spec()->add_cron_string("0 3 * * *");
    auto* start = s.mutable_action()->mutable_start_workflow();
    start->mutable_workflow_type()->set_name("DrelkJobWorkflow");
    *start->mutable_input() = tc::EncodeTexts({"job", "/r.yaml"});
    s.mutable_policies();
    s.mutable_state();
    return s;
}

// One line of text with unset fields left out; a proto3 bool of false also prints nothing, hence
// the empty policies of the "pause_on_failure false" case.
std::string textOf(const google::protobuf::Message& m) { return m.ShortDebugString(); }

TEST(ScheduleSettings, FillTheSchedulesOwnFields) {
    // Durations and times are expected as seconds plus nanos: 1m30s is 90 seconds, 1.5s is 1
    // second and 500000000 nanos, and 16:04:05+01:00 is 15:04:05 UTC, giving 1767366245. Nanos
    // count forward even before the epoch, so half a second before 1970 is -1 seconds plus
    // 500000000 nanos.
    struct Case {
        std::string name;
        JobSettings settings;
        std::string spec;      // ScheduleSpec, short debug form (field number order)
        std::string policies;  // SchedulePolicies
        // A run limit needs two fields together: max_runs 4 gives limited_actions true and
        // remaining_actions 4.
        std::string state;     // ScheduleState
        std::string thirdInput;  // empty: two inputs
    } cases[] = {
        {"none: as today", {}, R"(cron_string: "0 3 * * *")", "", "", ""},
        {"timezone", {.Timezone = text("Europe/Berlin")}, R"(cron_string: "0 3 * * *" timezone_name: "Europe/Berlin")", "", "", ""},
        {"jitter", {.Jitter = text("1m30s")}, R"(jitter { seconds: 90 } cron_string: "0 3 * * *")", "", "", ""},
        {"fractional jitter", {.Jitter = text("1.5s")}, R"(jitter { seconds: 1 nanos: 500000000 } cron_string: "0 3 * * *")", "", "", ""},
        {"start and end",
         {.StartAt = text("2026-01-02T16:04:05+01:00"), .EndAt = text("2026-02-01T00:00:00.25Z")},
         R"(start_time { seconds: 1767366245 } end_time { seconds: 1769904000 nanos: 250000000 } cron_string: "0 3 * * *")",
         "", "", ""},
        {"before the epoch", {.StartAt = text("1969-12-31T23:59:59.5Z")},
         R"(start_time { seconds: -1 nanos: 500000000 } cron_string: "0 3 * * *")", "", "", ""},
        {"skip", {.Overlap = text("skip")}, R"(cron_string: "0 3 * * *")", "overlap_policy: SCHEDULE_OVERLAP_POLICY_SKIP", "", ""},
        {"buffer_one", {.Overlap = text("buffer_one")}, R"(cron_string: "0 3 * * *")", "overlap_policy: SCHEDULE_OVERLAP_POLICY_BUFFER_ONE", "", ""},
        {"buffer_all", {.Overlap = text("buffer_all")}, R"(cron_string: "0 3 * * *")", "overlap_policy: SCHEDULE_OVERLAP_POLICY_BUFFER_ALL", "", ""},
        {"cancel_other", {.Overlap = text("cancel_other")}, R"(cron_string: "0 3 * * *")", "overlap_policy: SCHEDULE_OVERLAP_POLICY_CANCEL_OTHER", "", ""},
        {"terminate_other", {.Overlap = text("terminate_other")}, R"(cron_string: "0 3 * * *")", "overlap_policy: SCHEDULE_OVERLAP_POLICY_TERMINATE_OTHER", "", ""},
        {"allow_all", {.Overlap = text("allow_all")}, R"(cron_string: "0 3 * * *")", "overlap_policy: SCHEDULE_OVERLAP_POLICY_ALLOW_ALL", "", ""},
        {"catchup_window", {.CatchupWindow = text("10m")}, R"(cron_string: "0 3 * * *")", "catchup_window { seconds: 600 }", "", ""},
        {"pause_on_failure", {.PauseOnFailure = set(true)}, R"(cron_string: "0 3 * * *")", "pause_on_failure: true", "", ""},
        {"pause_on_failure false", {.PauseOnFailure = set(false)}, R"(cron_string: "0 3 * * *")", "", "", ""},
        {"max_runs", {.MaxRuns = set<std::int64_t>(4)}, R"(cron_string: "0 3 * * *")", "", "limited_actions: true remaining_actions: 4", ""},
        {"timeout", {.Timeout = text("30m")}, R"(cron_string: "0 3 * * *")", "", "", R"({"timeout":"30m"})"},
        {"retries", {.Retries = set<std::int64_t>(5)}, R"(cron_string: "0 3 * * *")", "", "", R"({"retries":5})"},
        {"both limits", {.Timeout = text("2h"), .Retries = set<std::int64_t>(1)}, R"(cron_string: "0 3 * * *")", "", "",
         R"({"timeout":"2h","retries":1})"},
        {"notify", {.Notify = set<std::vector<std::string>>({"ops"}), .NotifyOn = text("change")},
         R"(cron_string: "0 3 * * *")", "", "", R"({"notify":["ops"],"notify_on":"change"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        schedulev1::Schedule s = todaysSchedule();
        ApplyJobSettings(c.settings, s);
        EXPECT_EQ(textOf(s.spec()), c.spec);
        EXPECT_EQ(textOf(s.policies()), c.policies);
        EXPECT_EQ(textOf(s.state()), c.state);
        const auto& input = s.action().start_workflow().input();
        // ASSERT, not EXPECT: with too few payloads the indexed reads below would run past the
        // end.
        ASSERT_EQ(input.payloads_size(), c.thirdInput.empty() ? 2 : 3);
        EXPECT_EQ(input.payloads(1).data(), R"("/r.yaml")");
        if (!c.thirdInput.empty()) {
            EXPECT_EQ(input.payloads(2).metadata().at("encoding"), "json/plain");
            EXPECT_EQ(input.payloads(2).data(), c.thirdInput);
        }
    }
}

// Settings merged over earlier ones must not undo what happened since: the pause, its note and the
// runs already used. With a count of 10 and 7 left, an unchanged count stays at 7, a new count of
// 2 starts at 2, and a cleared count removes both limit fields.
TEST(ScheduleSettings, AnUpdateKeepsThePausedStateAndAnUnchangedCount) {
    schedulev1::Schedule described = todaysSchedule();
    const JobSettings kept{.Timezone = text("UTC"), .Overlap = text("buffer_all"), .MaxRuns = set<std::int64_t>(10),
                           .Timeout = text("30m")};
    ApplyJobSettings(kept, described);
    described.mutable_state()->set_paused(true);
    described.mutable_state()->set_notes("Paused via API");
    described.mutable_state()->set_remaining_actions(7);  // three runs used

    struct Case {
        std::string name;
        JobSettings change;
        std::string state;
        std::string policies;
        std::string timezone;
        int inputs;
    } cases[] = {
        {"nothing", {}, R"(notes: "Paused via API" paused: true limited_actions: true remaining_actions: 7)",
         "overlap_policy: SCHEDULE_OVERLAP_POLICY_BUFFER_ALL", "UTC", 3},
        {"a new count", {.MaxRuns = set<std::int64_t>(2)}, R"(notes: "Paused via API" paused: true limited_actions: true remaining_actions: 2)",
         "overlap_policy: SCHEDULE_OVERLAP_POLICY_BUFFER_ALL", "UTC", 3},
        {"count cleared", {.MaxRuns = Setting<std::int64_t>{.given = true}}, R"(notes: "Paused via API" paused: true)",
         "overlap_policy: SCHEDULE_OVERLAP_POLICY_BUFFER_ALL", "UTC", 3},
        {"overlap and zone cleared, timeout cleared",
         {.Timezone = Setting<std::string>{.given = true}, .Overlap = Setting<std::string>{.given = true},
          .Timeout = Setting<std::string>{.given = true}},
         R"(notes: "Paused via API" paused: true limited_actions: true remaining_actions: 7)", "", "", 2},
        {"a new zone", {.Timezone = text("Asia/Tokyo")},
         R"(notes: "Paused via API" paused: true limited_actions: true remaining_actions: 7)",
         "overlap_policy: SCHEDULE_OVERLAP_POLICY_BUFFER_ALL", "Asia/Tokyo", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        schedulev1::Schedule s = described;
        // Both the old and the merged settings are passed, since the merged ones alone say 10 and
        // cannot tell that the count is unchanged and its 7 must stay.
        UpdateJobSettings(kept, api::Merged(kept, c.change), s);
        EXPECT_EQ(textOf(s.state()), c.state);
        EXPECT_EQ(textOf(s.policies()), c.policies);
        EXPECT_EQ(s.spec().timezone_name(), c.timezone);
        EXPECT_EQ(s.spec().cron_string(0), "0 3 * * *");
        EXPECT_EQ(s.action().start_workflow().input().payloads_size(), c.inputs);
    }
}

// A zone may come from the cron text or from the timezone setting, not from both. The refusal
// names the prefix that was found, CRON_TZ= or TZ=, and the leading space in the last case must
// not hide it.
TEST(ScheduleSettings, ACronsOwnZoneAndATimezoneDoNotMix) {
    const JobSettings zoned{.Timezone = set<std::string>("UTC")};
    struct Case {
        std::string cron;
        JobSettings settings;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"0 3 * * *", zoned, ""},
        {"CRON_TZ=Asia/Tokyo 0 3 * * *", {}, ""},
        {"CRON_TZ=Asia/Tokyo 0 3 * * *", zoned,
         "Invalid timezone: the cron already names its zone with CRON_TZ=; give one or the other"},
        {" TZ=Asia/Tokyo 0 3 * * *", zoned, "Invalid timezone: the cron already names its zone with TZ=; give one or the other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cron);
        auto r = CheckCronZone(c.cron, c.settings);
        // Success is read as "", so one comparison covers accepted and refused cases.
        EXPECT_EQ(r ? "" : r.error().text(), c.refusal);
    }
}

// A note comes back for a paused schedule whose note says something of its own; the API's standard
// text and an empty note give nullopt, as does the schedule that is not paused.
TEST(ScheduleSettings, PausedNotes) {
    EXPECT_EQ(PausedNoteOf(true, "paused due to workflow failure: x: Failed"), "paused due to workflow failure: x: Failed");
    EXPECT_EQ(PausedNoteOf(true, "Paused via API"), std::nullopt);
    EXPECT_EQ(PausedNoteOf(true, ""), std::nullopt);
    EXPECT_EQ(PausedNoteOf(false, "Unpaused via API"), std::nullopt);
}

}  // namespace
}  // namespace drelk::schedule
