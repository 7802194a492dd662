/*
 * Tests the gap comparison on plain lists of times, then the probe sequence against a fake
 * Temporal server. The server tests install handlers that record or check what each request
 * carried, run the check through the fixture's client, and compare the outcome with the recorded
 * ids or call counts. No real schedule is involved, so the firings are whatever a handler puts in
 * its response.
 */
#include "temporal-service/service/firing_gap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/util/time_util.h>

#include "platform/temporal/testing/fake_server.h"
#include "temporal/api/schedule/v1/message.pb.h"

namespace drelk {
namespace {

using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;

// 2026-01-01T00:00:00Z plus `offset`.
SystemTime at(std::chrono::milliseconds offset) { return SystemTime(1767225600s) + offset; }

TEST(CheckGaps, RefusesTheFirstPairCloserThanTheLeast) {
    struct Case {
        const char* name;
        std::vector<SystemTime> times;
        std::chrono::milliseconds min;
        std::string want;  // empty: allowed
    };
    // The expected texts also fix how durations and times are printed: 90s reads 1m30s, and a
    // quarter second appears as .25 without trailing zeros. In OnePairClose the gaps are 1h, 90s
    // and 1h58m30s, so with a least of 2min only the middle pair is refused.
    const std::vector<Case> cases{
        {"Off", {at(0ms), at(1s)}, 0ms, ""},
        {"NoFirings", {}, 60s, ""},
        {"OneFiring", {at(0ms)}, 60s, ""},
        {"ExactlyTheLeast", {at(0ms), at(60s), at(120s)}, 60s, ""},
        {"EverySecond", {at(0ms), at(1s), at(2s)}, 60s,
         "Invalid cron: firings 1s apart (2026-01-01T00:00:00Z and 2026-01-01T00:00:01Z), closer than "
         "DRELK_MIN_INTERVAL=1m"},
        // Most gaps wide, one narrow: the narrow one is named.
        {"OnePairClose", {at(0ms), at(1h), at(1h + 90s), at(3h)}, 2min,
         "Invalid cron: firings 1m30s apart (2026-01-01T01:00:00Z and 2026-01-01T01:01:30Z), closer than "
         "DRELK_MIN_INTERVAL=2m"},
        {"UnderASecond", {at(0ms), at(250ms)}, 1s,
         "Invalid cron: firings 250ms apart (2026-01-01T00:00:00Z and 2026-01-01T00:00:00.25Z), closer than "
         "DRELK_MIN_INTERVAL=1s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ok = CheckGaps(c.times, c.min, "Invalid cron");
        if (c.want.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(ok.has_value()) << ok.error().text();
        } else {
            ASSERT_FALSE(ok.has_value());
            EXPECT_EQ(ok.error().text(), c.want);
        }
    }
}

namespace tc = platform::temporal;
using google::protobuf::util::TimeUtil;

// The one-hour jitter and the named zone are there to be checked: the probe must drop the first
// and carry over the second.
tc::schedulev1::ScheduleSpec cronSpec(const char* cron) {
    tc::schedulev1::ScheduleSpec spec;
    spec.add_cron_string(cron);
    spec.set_timezone_name("Europe/Berlin");
    spec.mutable_jitter()->set_seconds(3600);
    return spec;
}

tc::Deadline soon() { return tc::Clock::now() + 10s; }

// Each case runs the full create, list and delete sequence, and differs only in the listing's
// answer: wide firings, close firings, or an error status.
TEST(CheckFiringGap, AsksThePausedProbeAndDeletesItWhateverTheAnswer) {
    struct Case {
        const char* name;
        std::vector<const char*> firings;  // the probe's, as the server lists them
        grpc::StatusCode listed;
        std::string want;  // empty: allowed
    };
    const std::vector<Case> cases{
        {"apart", {"2027-01-01T00:00:00Z", "2027-01-01T00:02:00Z"}, grpc::StatusCode::OK, ""},
        {"close", {"2027-01-01T00:00:00Z", "2027-01-01T00:00:10Z"}, grpc::StatusCode::OK,
         "Invalid cron: firings 10s apart (2027-01-01T00:00:00Z and 2027-01-01T00:00:10Z), closer than "
         "DRELK_MIN_INTERVAL=1m"},
        {"list fails", {}, grpc::StatusCode::UNAVAILABLE, "Failed to check DRELK_MIN_INTERVAL: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tc::fake::ServerFixture f;
        // The handlers and the test body share these strings, so each access takes this lock.
        std::mutex mu;
        std::string created, listed, deleted;  // the probe's id in each call
        f.service.createSchedule.Answer([&](const tc::wsv1::CreateScheduleRequest& r, tc::wsv1::CreateScheduleResponse&) {
            std::lock_guard lock(mu);
            created = r.schedule_id();
            const auto& s = r.schedule();
            EXPECT_TRUE(s.state().paused());
            EXPECT_EQ(s.spec().cron_string(0), "0 * * * *");
            EXPECT_EQ(s.spec().timezone_name(), "Europe/Berlin");
            EXPECT_FALSE(s.spec().has_jitter());  // jitter only delays a firing
            return grpc::Status::OK;
        });
        f.service.listScheduleMatchingTimes.Answer(
            [&](const tc::wsv1::ListScheduleMatchingTimesRequest& r, tc::wsv1::ListScheduleMatchingTimesResponse& resp) {
                std::lock_guard lock(mu);
                listed = r.schedule_id();
                for (const char* t : c.firings) TimeUtil::FromString(t, resp.add_start_time());
                return c.listed == grpc::StatusCode::OK ? grpc::Status::OK : tc::fake::status(c.listed);
            });
        f.service.deleteSchedule.Answer([&](const tc::wsv1::DeleteScheduleRequest& r, tc::wsv1::DeleteScheduleResponse&) {
            std::lock_guard lock(mu);
            deleted = r.schedule_id();
            return grpc::Status::OK;
        });
        auto ok = CheckFiringGap(*f.client, cronSpec("0 * * * *"), 60s, {soon(), "ops"});
        if (c.want.empty()) {
            EXPECT_TRUE(ok.has_value()) << ok.error().text();
        } else {
            ASSERT_FALSE(ok.has_value());
            // Only the start of the text is compared, because the listing's failure appends the
            // RPC error's own wording after the prefix. rfind with position 0 matches at the
            // beginning or not at all.
            EXPECT_EQ(ok.error().text().rfind(c.want, 0), 0u) << ok.error().text();
        }
        std::lock_guard lock(mu);
        EXPECT_EQ(created.rfind(kProbeSchedulePrefix, 0), 0u) << created;
        // All three calls must name the same probe. In the failed-listing case, this also proves
        // that the delete was still sent, since the string would otherwise be empty.
        EXPECT_EQ(listed, created);
        EXPECT_EQ(deleted, created);
    }
}

// Covers both early returns: a cron with a least of zero, and a least of 60s with a spec that has
// no timing. The call count shows that neither reached the server.
TEST(CheckFiringGap, AsksNothingWhenOffOrWhenNothingFires) {
    tc::fake::ServerFixture f;
    EXPECT_TRUE(CheckFiringGap(*f.client, cronSpec("* * * * *"), 0ms, {soon()}).has_value());
    EXPECT_TRUE(CheckFiringGap(*f.client, tc::schedulev1::ScheduleSpec(), 60s, {soon()}).has_value());
    EXPECT_EQ(f.service.createSchedule.Calls(), 0);
}

// The bad cron text is not parsed locally. A non-empty cron list is enough to go on to the create
// call, whose refusal becomes the check's error.
TEST(CheckFiringGap, AProbeTheServerRefusesFailsTheCheckAndListsNothing) {
    tc::fake::ServerFixture f;
    f.service.createSchedule.AnswerAlways(tc::fake::status(grpc::StatusCode::INVALID_ARGUMENT));
    auto ok = CheckFiringGap(*f.client, cronSpec("bad cron"), 60s, {soon()});
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().text(), "Failed to check DRELK_MIN_INTERVAL: rpc error: code = InvalidArgument desc = fake");
    // Call counts cannot be negative, so a sum of zero means neither call was made.
    EXPECT_EQ(f.service.listScheduleMatchingTimes.Calls() + f.service.deleteSchedule.Calls(), 0);
}

TEST(CheckFiringGap, ReckonsFromALaterStart) {
    tc::fake::ServerFixture f;
    std::mutex mu;
    std::string from;
    // The handler adds no firings, so the gap comparison passes and the test looks only at the
    // start time requested.
    f.service.listScheduleMatchingTimes.Answer(
        [&](const tc::wsv1::ListScheduleMatchingTimesRequest& r, tc::wsv1::ListScheduleMatchingTimesResponse&) {
            std::lock_guard lock(mu);
            from = TimeUtil::ToString(r.start_time());
            return grpc::Status::OK;
        });
    tc::schedulev1::ScheduleSpec spec = cronSpec("* * * * *");
    // The start must be later than the current time, or the check would list from now instead. The
    // expected value is this instant less 1ms.
    TimeUtil::FromString("2031-01-01T00:00:00Z", spec.mutable_start_time());
    ASSERT_TRUE(CheckFiringGap(*f.client, spec, 60s, {soon()}).has_value());
    std::lock_guard lock(mu);
    EXPECT_EQ(from, "2030-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace drelk
