#include "temporal-service/service/job_owners.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace drelk {
namespace {

using namespace std::chrono_literals;
using Clock = JobOwners::Clock;

const Clock::time_point t0{};

TEST(JobOwners, CountsThePagesAndThisProcesssCreates) {
    JobOwners owners(30s);
    // Two on the pages: a limit of 2 is reached, 3 is not.
    EXPECT_FALSE(owners.Claim("ci", "c", 2, {"a", "b"}, t0).has_value());
    ASSERT_TRUE(owners.Claim("ci", "c", 3, {"a", "b"}, t0).has_value());
    // Under way: counted, though no page shows it.
    auto refused = owners.Claim("ci", "d", 3, {"a", "b"}, t0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "Job limit reached: 'ci' owns 3 jobs and may own at most 3 (max_jobs in DRELK_ACCESS_FILE); delete one "
              "first");
    EXPECT_EQ(refused.error().code, platform::StatusCode::kResourceExhausted);
    // Done, and shown by the pages too: counted once.
    owners.Created("c", t0 + 1s);
    EXPECT_TRUE(owners.Claim("ci", "d", 4, {"a", "b", "c"}, t0 + 1s).has_value());
    owners.Abandoned("d");
    EXPECT_FALSE(owners.Claim("ci", "d", 3, {"a", "b"}, t0 + 2s).has_value());
    // Another principal's creates are not ci's.
    EXPECT_TRUE(owners.Claim("ops", "e", 1, {}, t0 + 2s).has_value());
    // Once remembered long enough, only the pages count.
    EXPECT_TRUE(owners.Claim("ci", "d", 3, {"a", "b"}, t0 + 40s).has_value());
}

TEST(JobOwners, AnAbandonedCreateFreesItsPlace) {
    JobOwners owners(30s);
    ASSERT_TRUE(owners.Claim("ci", "a", 1, {}, t0).has_value());
    EXPECT_FALSE(owners.Claim("ci", "b", 1, {}, t0).has_value());
    owners.Abandoned("a");
    EXPECT_TRUE(owners.Claim("ci", "b", 1, {}, t0).has_value());
}

TEST(JobOwners, ADeleteHereOutweighsOlderPages) {
    JobOwners owners(30s);
    owners.Deleted("a", t0);
    EXPECT_TRUE(owners.Claim("ci", "c", 1, {"a"}, t0 + 1s).has_value());  // the pages still show a
    owners.Abandoned("c");
    // Created again here after the delete: counted again.
    ASSERT_TRUE(owners.Claim("ci", "a", 5, {}, t0 + 2s).has_value());
    owners.Created("a", t0 + 2s);
    EXPECT_FALSE(owners.Claim("ci", "c", 1, {"a"}, t0 + 3s).has_value());
    EXPECT_FALSE(owners.Claim("ci", "c", 1, {}, t0 + 3s).has_value());  // the pages do not show it yet
    // A delete of a job created here.
    owners.Deleted("a", t0 + 4s);
    EXPECT_TRUE(owners.Claim("ci", "c", 1, {"a"}, t0 + 5s).has_value());
}

TEST(JobOwners, TheJobAskedForIsNotCountedAgainstItself) {
    // Its create fails as the job exists; the limit must not say otherwise.
    JobOwners owners(30s);
    EXPECT_TRUE(owners.Claim("ci", "a", 1, {"a"}, t0).has_value());
    EXPECT_FALSE(owners.Claim("ci", "b", 0, {}, t0).has_value());  // max_jobs = 0: none
}

}  // namespace
}  // namespace drelk
