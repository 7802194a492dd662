// The `logs` answer and history's attempts of a run whose attempt lost its
// end (the process running it stopped before writing it).
#include "temporal-service/service/logs_action.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"
#include "temporal-service/runlog/local_store.h"

namespace drelk {
namespace {

// Builds attempts in a real local store under a temporary directory and reads them back without a
// server; each test states itself whether the run has closed.
class LostEndTest : public ::testing::Test {
protected:
    // Attempt `attempt` of run "r" of workflow "wf", written "out" and ended
    // or left as a SIGKILL leaves it.
    void Attempt(std::uint32_t attempt, bool ended) {
        runlog::AttemptMeta meta;
        meta.key = {"job", "wf", "r", attempt};
        // Fixed start times one second apart keep the attempts distinct and the results
        // independent of the clock.
        meta.start = runlog::SystemTime(std::chrono::seconds(1800000000 + attempt));
        meta.keepHead = meta.keepTail = 1024;
        auto writer = store_.Create(meta);
        // A failed ASSERT returns from this helper alone; the calling test carries on and fails at
        // its later checks.
        ASSERT_TRUE(writer) << writer.error().text();
        ASSERT_TRUE((*writer)->Append(runlog::Stream::kStdout, "out\n"));
        if (ended) {
            ASSERT_TRUE((*writer)->Finish(runlog::AttemptEnd{.end = meta.start + std::chrono::seconds(1), .exitCode = 0}));
        } else {
            // Flushing makes the output readable while no end is recorded, which is the state the
            // tests are about.
            ASSERT_TRUE((*writer)->Flush());
        }
    }
    api::LogsResponse Answer(std::uint32_t attempt, bool runClosed) {
        auto view = runlog::ReadLog(store_, "job", "wf", {.runId = "r", .attempt = attempt});
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
        EXPECT_TRUE(view) << view.error().text();
        return LogsAnswerOf(std::move(*view), "wf", runClosed);
    }
    static std::string Json(const api::LogsResponse& answer) {
        return api::WriteJobResponse(api::JobResponse{.Success = true, .Data = answer});
    }

    // Declared before the store, which is built from its path and so is also destroyed before the
    // directory goes.
    platform::fixtures::TempDir dir_;
    runlog::LocalStore store_{dir_.path()};
};

// The steps share one store and build on each other: attempt 1 is read alone first, and the second
// attempt is added only afterwards.
TEST_F(LostEndTest, AnAttemptWithoutItsEndIsCompleteOnceTheRunWentOnOrClosed) {
    Attempt(1, false);
    {
        SCOPED_TRACE("the only attempt of an open run: running");
        auto a = Answer(1, false);
        EXPECT_FALSE(a.Complete);
        EXPECT_FALSE(a.Cost.Ended);
        // An unset Ended must be absent from the JSON altogether, not written as an empty value.
        EXPECT_EQ(Json(a).find(R"("ended")"), std::string::npos) << Json(a);
    }
    {
        SCOPED_TRACE("the run closed without another attempt");
        // The stored log is the same as in the step before; the closed flag alone turns running
        // into lost.
        auto a = Answer(1, true);
        EXPECT_TRUE(a.Complete);
        EXPECT_EQ(a.Cost.Ended, api::kAttemptEndLost);
    }
    Attempt(2, true);
    {
        SCOPED_TRACE("the retry ran");
        // The run is still open here, so it is the existence of attempt 2 that makes attempt 1
        // lost.
        auto a = Answer(1, false);
        EXPECT_TRUE(a.Complete);
        EXPECT_NE(Json(a).find(R"("complete":true)"), std::string::npos) << Json(a);
        EXPECT_NE(Json(a).find(R"("ended":"lost")"), std::string::npos) << Json(a);
        EXPECT_FALSE(a.Cost.EndedAt);
    }
    {
        SCOPED_TRACE("the retry's own log ended as it should");
        // Attempt 0 selects the run's last attempt, here 2.
        auto a = Answer(0, false);
        EXPECT_EQ(a.Cost.Attempt, 2U);
        EXPECT_TRUE(a.Complete);
        EXPECT_FALSE(a.Cost.Ended);
        EXPECT_EQ(a.Cost.ExitCode, 0);
    }
}

TEST_F(LostEndTest, HistoryShowsTheLostEnds) {
    Attempt(1, false);
    Attempt(2, false);
    // Both attempts lack an end, so the status decides about attempt 2 alone: running leaves it
    // open, failed makes it lost. Attempt 1 is lost either way.
    for (const std::string& status : std::vector<std::string>{"running", "failed"}) {
        SCOPED_TRACE(status);
        std::vector<api::RunRecord> runs{api::RunRecord{.WorkflowID = "wf", .RunID = "r", .Status = status}};
        AddAttempts(store_, "job", runs, true);
        ASSERT_TRUE(runs[0].Attempts);
        ASSERT_EQ(runs[0].Attempts->size(), 2U);
        EXPECT_EQ((*runs[0].Attempts)[0].Ended, api::kAttemptEndLost);
        const bool closed = status != "running";
        EXPECT_EQ((*runs[0].Attempts)[1].Ended.has_value(), closed);
        ASSERT_TRUE(runs[0].LastAttempt);
        EXPECT_EQ(runs[0].LastAttempt->Attempt, 2U);
        EXPECT_EQ(runs[0].LastAttempt->Ended.has_value(), closed);
    }
}

}  // namespace
}  // namespace drelk
