/*
 * Sweeps a LocalStore in a temporary directory and compares the runs that survive with each case's
 * expected set. The cases write real attempts through the store's writer, with start times counted
 * back from a fixed now. A separate test starts and stops a Sweeper repeatedly, with and without
 * an explicit Stop.
 */
#include "temporal-service/runlog/retention.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/testing/temp_dir.h"
#include "temporal-service/runlog/local_store.h"

namespace drelk::runlog {
namespace {

using platform::fixtures::TempDir;
using namespace std::chrono_literals;

const SystemTime kNow = SystemTime(std::chrono::seconds(1800000000));

struct RunSpec {
    std::string job;
    std::string workflow;
    // The first attempt starts a second later than this says: at 721h a run is 720 h 59 min 59 s
    // old, still past a bound of 720h.
    std::chrono::hours age;  // how long ago it started
    int attempts = 1;
    bool running = false;    // its last attempt has not ended
    std::size_t bytes = 10;
};

struct SweepCase {
    const char* name;
    std::vector<RunSpec> runs;
    Retention retention;
    // In OldestFirstOverTheSize four runs of about 4250 bytes make 17000; dropping a/r1 leaves
    // 12750 and dropping b/r1 leaves 8500, which is within 9000, so a/r2 stays.
    std::uint64_t maxBytes;
    std::set<std::string> wantKept;  // "job/workflow"
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class SweepTest : public testing::TestWithParam<SweepCase> {};

TEST_P(SweepTest, KeepsWhatTheRulesKeep) {
    const SweepCase& c = GetParam();
    TempDir dir;
    LocalStore store(dir.path());
    for (const RunSpec& r : c.runs) {
        for (int a = 1; a <= r.attempts; ++a) {
            AttemptMeta meta;
            meta.key = {r.job, r.workflow, "run", static_cast<std::uint32_t>(a)};
            meta.start = kNow - r.age + std::chrono::seconds(a);
            // 1 MiB each, well above the 4000 bytes of the largest case, so the bounds on head and
            // tail do not come into play.
            meta.keepHead = meta.keepTail = 1 << 20;
            auto w = store.Create(meta);
            ASSERT_TRUE(w.has_value());
            ASSERT_TRUE((*w)->Append(Stream::kStdout, std::string(r.bytes, 'x')).has_value());
            // Skipping Finish on the last attempt leaves it without an end, which Sweep takes as
            // running.
            if (!(r.running && a == r.attempts)) ASSERT_TRUE((*w)->Finish(AttemptEnd{}).has_value());
        }
    }
    SweepSettings settings{.retention = c.retention, .maxBytes = c.maxBytes, .every = 1min, .retentionOf = {}};
    auto swept = Sweep(store, settings, kNow);
    ASSERT_TRUE(swept.has_value()) << swept.error().text();
    std::set<std::string> kept;
    auto left = store.List("", "");
    ASSERT_TRUE(left.has_value());
    for (const AttemptMeta& m : *left) kept.insert(m.key.jobId + "/" + m.key.workflowId);
    EXPECT_EQ(kept, c.wantKept);
}

// Each small file holds about 250 bytes (its records and meta) plus its output.
INSTANTIATE_TEST_SUITE_P(
    Cases, SweepTest,
    testing::Values(
        SweepCase{"ByCountPerJob",
                  {{"a", "r1", 5h}, {"a", "r2", 4h, 3}, {"a", "r3", 3h}, {"b", "r1", 9h}},
                  {.runs = 2, .age = 0s},
                  0,
                  {"a/r2", "a/r3", "b/r1"}},
        SweepCase{"ByAge",
                  {{"a", "old", 800h}, {"a", "new", 1h}, {"b", "old", 721h, 1, true}},
                  {.runs = 0, .age = 720h},
                  0,
                  {"a/new"}},
        SweepCase{"RunningRunsDoNotCount",
                  {{"a", "r1", 3h}, {"a", "r2", 2h}, {"a", "r3", 1h, 1, true}},
                  {.runs = 1, .age = 0s},
                  0,
                  {"a/r2", "a/r3"}},
        SweepCase{"OldestFirstOverTheSize",
                  {{"a", "r1", 5h, 1, false, 4000}, {"b", "r1", 4h, 1, false, 4000}, {"a", "r2", 3h, 1, false, 4000},
                   {"b", "r2", 2h, 1, true, 4000}},
                  {.runs = 0, .age = 0s},
                  9000,
                  {"a/r2", "b/r2"}},
        SweepCase{"NothingToDo", {{"a", "r1", 1h}}, {}, 0, {"a/r1"}}),
    [](const testing::TestParamInfo<SweepCase>& p) { return p.param.name; });

TEST(SweeperTest, StartsAndStops) {
    TempDir dir;
    LocalStore store(dir.path());
    for (int i = 0; i < 200; ++i) {
        // With an hour between sweeps, a stop request that did not wake the wait would hold the
        // test up at the join.
        Sweeper sweeper(store, SweepSettings{.retention = {}, .maxBytes = 0, .every = 1h, .retentionOf = {}});
        sweeper.Start();
        // Odd rounds leave the stopping to the destructor; in even ones the destructor calls Stop
        // a second time.
        if (i % 2 == 0) sweeper.Stop();
    }
}

}  // namespace
}  // namespace drelk::runlog
