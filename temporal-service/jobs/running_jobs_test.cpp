#include "temporal-service/jobs/running_jobs.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drelk::jobs {
namespace {

// A job runs while any of its attempts does; jobs are told apart exactly.
TEST(RunningJobs, CountsAttemptsPerJob) {
    struct Step {
        bool mark;  // mark, else unmark
        const char* job;
        bool aRunning, bRunning;  // after the step
    };
    const Step steps[] = {
        {true, "a", true, false},   {true, "a", true, false},  // a scheduled run and a run_now overlap
        {false, "a", true, false},  {true, "b", true, true},   {false, "a", false, true},
        {false, "a", false, true},  // an unmark without a mark leaves the others alone
        {false, "b", false, false},
    };
    RunningJobs running;
    for (const Step& s : steps) {
        if (s.mark) {
            running.markJobAsRunning(s.job);
        } else {
            running.markJobAsNotRunning(s.job);
        }
        EXPECT_EQ(running.IsRunning("a"), s.aRunning) << (s.mark ? "mark " : "unmark ") << s.job;
        EXPECT_EQ(running.IsRunning("b"), s.bRunning) << (s.mark ? "mark " : "unmark ") << s.job;
        EXPECT_FALSE(running.IsRunning("A"));
    }
}

// Attempts on many threads: no mark or unmark is lost, and a job that holds
// an attempt throughout is seen running at every moment.
TEST(RunningJobs, KeepsEveryAttemptAcrossThreads) {
    RunningJobs running;
    running.markJobAsRunning("held");
    std::atomic<bool> done{false};
    std::atomic<int> unseen{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (!running.IsRunning("held")) ++unseen;
        }
    });
    std::vector<std::thread> attempts;
    for (int t = 0; t < 4; ++t) {
        attempts.emplace_back([&running, t] {
            const std::string own = "own-" + std::to_string(t);
            for (int i = 0; i < 100; ++i) {
                running.markJobAsRunning("held");
                running.markJobAsRunning(own);
                running.markJobAsNotRunning("held");
                running.markJobAsNotRunning(own);
            }
        });
    }
    for (auto& a : attempts) a.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(unseen.load(), 0);
    EXPECT_TRUE(running.IsRunning("held"));
    for (int t = 0; t < 4; ++t) EXPECT_FALSE(running.IsRunning("own-" + std::to_string(t)));
    running.markJobAsNotRunning("held");
    EXPECT_FALSE(running.IsRunning("held"));
}

}  // namespace
}  // namespace drelk::jobs
