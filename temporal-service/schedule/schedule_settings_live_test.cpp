// A job's settings on a real Temporal server (TEMPORAL_ADDRESS; skipped when
// unset): a schedule created with every setting and the job's memo in one
// call describes back with them, its firings follow the time zone, the memo
// comes with its ListSchedules entry, and an update rewrites the settings and
// the job's definition (in the action's input) while the schedule stays paused. tests/CMakeLists.txt runs it
// against the integration tests' dev server.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/temporal/client/schedules.h"
#include "platform/temporal/runtime/payload.h"
#include "temporal-service/schedule/schedule_settings.h"
#include "temporal-service/schedule/scheduled_job.h"
#include "temporal/api/common/v1/message.pb.h"
#include "temporal/api/schedule/v1/message.pb.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::schedule {
namespace {

namespace tc = platform::temporal;
using namespace std::chrono_literals;
using api::JobSettings;
using api::Setting;

template <class T>
Setting<T> set(T v) {
    return Setting<T>{.given = true, .value = std::move(v)};
}

tc::Deadline soon() { return tc::Clock::now() + 20s; }

// Waits, within a bound, for the server to show what `done` checks: schedule
// updates are applied asynchronously and listings are eventually consistent.
template <class F>
auto waitFor(F read, auto done) {
    auto got = read();
    for (int i = 0; i < 100 && !done(got); ++i) {
        std::this_thread::sleep_for(100ms);
        got = read();
    }
    return got;
}

class ScheduleSettingsLive : public ::testing::Test {
protected:
    void SetUp() override {
        const char* address = std::getenv("TEMPORAL_ADDRESS");
        if (address == nullptr) GTEST_SKIP() << "no Temporal server";
        tc::ConnectOptions options;
        options.address = address;
        auto c = tc::Client::Connect(std::move(options));
        ASSERT_TRUE(c) << c.error().text();
        client_ = *c;
    }
    void TearDown() override {
        if (client_) (void)tc::DeleteSchedule(*client_, id_, soon());
    }

    tc::wsv1::DescribeScheduleResponse describe() {
        auto d = tc::DescribeSchedule(*client_, id_, soon());
        EXPECT_TRUE(d) << d.error().text();
        return d ? *d : tc::wsv1::DescribeScheduleResponse{};
    }

    std::shared_ptr<tc::Client> client_;
    // One id per test run: a run repeated in a loop never meets the schedule it deleted.
    static inline int runs_ = 0;
    const std::string id_ = fmt::format("drelk-job-settings-live-{}-{}", ::getpid(), ++runs_);
};

TEST_F(ScheduleSettingsLive, CreatedDescribedListedAndUpdated) {
    const JobDefinition job{.Cron = "0 3 * * *",
                      .RecipePath = "/r.yaml",
                      .Settings = {.Timezone = set<std::string>("Asia/Tokyo"),
                                   .Overlap = set<std::string>("buffer_one"),
                                   .CatchupWindow = set<std::string>("90m"),
                                   .Jitter = set<std::string>("1s"),
                                   .StartAt = set<std::string>("2026-01-01T00:00:00Z"),
                                   .EndAt = set<std::string>("2099-01-01T00:00:00Z"),
                                   .PauseOnFailure = set(true),
                                   .MaxRuns = set<std::int64_t>(5),
                                   .Timeout = set<std::string>("30m"),
                                   .Retries = set<std::int64_t>(2)}};
    const tc::StartWorkflowAction action{.workflowId = "drelk-job-settings-live",
                                         .workflowType = "DrelkJobWorkflow",
                                         .taskQueue = "drelk-settings-live-no-worker",
                                         .input = tc::EncodeTexts({"settings-live", job.RecipePath})};
    auto created = tc::CreateSchedule(*client_, id_, {job.Cron}, action, soon(),
                                      [&](tc::schedulev1::Schedule& s, tc::commonv1::Memo& memo, tc::commonv1::SearchAttributes&) {
                                          ApplyJobSettings(job.Settings, s);
                                          SetDefinitionInput(job, s);
                                          SetDefinitionMemo(job, memo);
                                      });
    ASSERT_TRUE(created) << created.error().text();

    const tc::wsv1::DescribeScheduleResponse d = describe();
    const auto& spec = d.schedule().spec();
    EXPECT_EQ(spec.timezone_name(), "Asia/Tokyo");
    EXPECT_EQ(spec.jitter().seconds(), 1);
    EXPECT_EQ(spec.start_time().seconds(), 1767225600);
    EXPECT_EQ(spec.end_time().seconds(), 4070908800);
    const auto& policies = d.schedule().policies();
    EXPECT_EQ(policies.overlap_policy(), tc::enumsv1::SCHEDULE_OVERLAP_POLICY_BUFFER_ONE);
    EXPECT_EQ(policies.catchup_window().seconds(), 5400);
    EXPECT_TRUE(policies.pause_on_failure());
    EXPECT_TRUE(d.schedule().state().limited_actions());
    EXPECT_EQ(d.schedule().state().remaining_actions(), 5);
    const auto& input = d.schedule().action().start_workflow().input();
    ASSERT_EQ(input.payloads_size(), 4);
    EXPECT_EQ(tc::DecodeArgument(input.payloads(2)).value_or(""), R"({"timeout":"30m","retries":2})");
    EXPECT_EQ(DefinitionInMemo(d.memo()).value(), job);
    EXPECT_EQ(DefinitionOf(d.schedule(), d.memo()).value(), job);
    // 03:00 in Tokyo (UTC+9, no daylight saving) is 18:00 UTC; the jitter adds under a second.
    ASSERT_GT(d.info().future_action_times_size(), 0);
    for (const auto& t : d.info().future_action_times()) EXPECT_EQ(t.seconds() % 86400, 18 * 3600) << t.seconds();

    // The memo comes with the listing's entry, no describe needed.
    auto listed = waitFor(
        [&]() -> std::optional<tc::schedulev1::ScheduleListEntry> {
            auto page = tc::ListSchedulesPage(*client_, "", soon());
            if (!page) return std::nullopt;
            for (const auto& e : page->schedules()) {
                if (e.schedule_id() == id_) return e;
            }
            return std::nullopt;
        },
        [](const auto& e) { return e.has_value(); });
    ASSERT_TRUE(listed) << "not listed";
    EXPECT_EQ(DefinitionInMemo(listed->memo()).value(), job);

    // An update of part of the settings while paused: the rest and the pause stay.
    ASSERT_TRUE(tc::PauseSchedule(*client_, id_, kApiPauseNote, soon()));
    const auto paused = waitFor([&] { return describe(); }, [](const auto& r) { return r.schedule().state().paused(); });
    const JobSettings change{.Timezone = set<std::string>("Europe/Berlin"),
                             .MaxRuns = Setting<std::int64_t>{.given = true},
                             .Timeout = Setting<std::string>{.given = true}};
    JobDefinition updated = job;
    updated.Settings = api::Merged(job.Settings, change);
    tc::schedulev1::Schedule s = paused.schedule();
    updated.Cron = "0 4 * * *";
    s.clear_spec();
    s.mutable_spec()->add_cron_string(updated.Cron);
    UpdateJobSettings(job.Settings, updated.Settings, s);
    SetDefinitionInput(updated, s);
    auto u = tc::UpdateSchedule(*client_, id_, s, paused.conflict_token(), soon());
    ASSERT_TRUE(u) << u.error().text();

    const auto after = waitFor([&] { return describe(); },
                               [](const auto& r) { return r.schedule().spec().timezone_name() == "Europe/Berlin"; });
    EXPECT_EQ(after.schedule().spec().timezone_name(), "Europe/Berlin");
    EXPECT_TRUE(after.schedule().state().paused());
    EXPECT_EQ(after.schedule().state().notes(), kApiPauseNote);
    EXPECT_FALSE(after.schedule().state().limited_actions());
    EXPECT_EQ(after.schedule().policies().overlap_policy(), tc::enumsv1::SCHEDULE_OVERLAP_POLICY_BUFFER_ONE);
    const auto& afterInput = after.schedule().action().start_workflow().input();
    ASSERT_EQ(afterInput.payloads_size(), 4);
    EXPECT_EQ(tc::DecodeArgument(afterInput.payloads(2)).value_or(""), R"({"retries":2})");
    EXPECT_EQ(DefinitionOf(after.schedule(), after.memo()).value(), updated);
    EXPECT_EQ(DefinitionInMemo(after.memo()).value(), job);  // a workflow-backed schedule's memo stays as created
    // 04:00 in Berlin is 03:00 UTC in winter, 02:00 in summer.
    for (const auto& t : after.info().future_action_times()) {
        const auto hour = t.seconds() % 86400;
        EXPECT_TRUE(hour == 3 * 3600 || hour == 2 * 3600) << t.seconds();
    }
}

}  // namespace
}  // namespace drelk::schedule
