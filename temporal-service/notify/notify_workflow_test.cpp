/*
 * Checks the parts of notification that are plain functions: which event an outcome gives, which
 * strings the child workflow receives and which retry options a schedule yields. The tests call
 * these directly and compare values, so they need no worker, server or network. The inputs are
 * also read back with TargetNames and ReadEvent, the readers the workflow uses, which holds writer
 * and reader to the same format.
 */
#include "temporal-service/notify/notify_workflow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "temporal-service/notify/event.h"

namespace drelk::notify {
namespace {

using namespace std::chrono_literals;

// Which event each notify_on gives each outcome, after each kind of run.
TEST(EventTypeForTest, NotifyOnByOutcomeTable) {
    // One combination of outcome and previous run, with the type expected under each setting;
    // nullopt means no event.
    struct Row {
        RunOutcome outcome;
        Previous previous;
        std::optional<std::string> failure, always, change;
    };
    const std::optional<std::string> none;
    const Row rows[] = {
        // completed (first try, or retried then completed: the attempt count does not matter)
        {RunOutcome::Completed, Previous::Unknown, none, "run.completed", none},
        {RunOutcome::Completed, Previous::Completed, none, "run.completed", none},
        // recovered: the first completion after a failure
        {RunOutcome::Completed, Previous::Failed, none, "run.recovered", "run.recovered"},
        // failed after retries
        {RunOutcome::Failed, Previous::Unknown, "run.failed", "run.failed", "run.failed"},
        {RunOutcome::Failed, Previous::Completed, "run.failed", "run.failed", "run.failed"},
        {RunOutcome::Failed, Previous::Failed, "run.failed", "run.failed", none},
        // timed out
        {RunOutcome::TimedOut, Previous::Completed, "run.timed_out", "run.timed_out", "run.timed_out"},
        {RunOutcome::TimedOut, Previous::Failed, "run.timed_out", "run.timed_out", none},
        // canceled
        {RunOutcome::Canceled, Previous::Unknown, none, "run.canceled", none},
        {RunOutcome::Canceled, Previous::Failed, none, "run.canceled", none},
    };
    for (const Row& r : rows) {
        // Names the failing row by its enum values: "outcome 1 previous 2" is a failed run after a
        // failed one.
        SCOPED_TRACE(::testing::Message() << "outcome " << static_cast<int>(r.outcome) << " previous "
                                          << static_cast<int>(r.previous));
        EXPECT_EQ(EventTypeFor(NotifyOn::Failure, r.outcome, r.previous), r.failure);
        EXPECT_EQ(EventTypeFor(NotifyOn::Always, r.outcome, r.previous), r.always);
        EXPECT_EQ(EventTypeFor(NotifyOn::Change, r.outcome, r.previous), r.change);
    }
    EXPECT_EQ(NotifyOnOf("change"), NotifyOn::Change);
    // An unknown word gives nullopt, not a default, so the caller has to deal with it.
    EXPECT_EQ(NotifyOnOf("never"), std::nullopt);
}

TEST(NotifyInputsTest, CarriesTheEventAndTheNamesOnly) {
    // 1767322800 is 2026-01-02T03:00:00Z, and the close comes 9 seconds later, as the expected
    // JSON shows.
    RunFacts facts{.jobId = "nightly",
                   .workflowId = "drelk-job-nightly-2026-01-02T03:00:00Z",
                   .runId = "r1",
                   .startTime = std::chrono::system_clock::from_time_t(1767322800),
                   .closeTime = std::chrono::system_clock::from_time_t(1767322809),
                   .attempts = 3,
                   .outcome = RunOutcome::Failed,
                   .failure = "exit status 1"};
    auto inputs = NotifyInputs(NotifyOn::Failure, {"ops", "chat"}, facts);
    ASSERT_TRUE(inputs);
    ASSERT_EQ(inputs->size(), 2u);
    // Compared as exact text, so key order counts too. A failed run has no session id in it.
    EXPECT_EQ((*inputs)[0],
              R"({"type":"run.failed","job_id":"nightly","workflow_id":"drelk-job-nightly-2026-01-02T03:00:00Z",)"
              R"("run_id":"r1","kind":"scheduled","started_at":"2026-01-02T03:00:00Z","closed_at":"2026-01-02T03:00:09Z",)"
              R"("attempts":3,"failure":"exit status 1"})");
    EXPECT_EQ((*inputs)[1], R"(["ops","chat"])");
    EXPECT_EQ(TargetNames((*inputs)[1]), (std::vector<std::string>{"ops", "chat"}));
    // These facts do call for an event under Failure, so only the empty target list can give
    // nullopt here.
    EXPECT_FALSE(NotifyInputs(NotifyOn::Failure, {}, facts));
    // The failure text stays in the facts on purpose: the last check shows that a completed run's
    // event leaves it out.
    facts.outcome = RunOutcome::Completed;
    facts.workflowId = "manual-nightly-1767322800";
    EXPECT_FALSE(NotifyInputs(NotifyOn::Failure, {"ops"}, facts));
    auto done = NotifyInputs(NotifyOn::Always, {"ops"}, facts);
    ASSERT_TRUE(done);
    auto event = ReadEvent((*done)[0]);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, "manual");
    EXPECT_EQ(event->sessionId, "");
    EXPECT_EQ(event->failure, std::nullopt);
}

TEST(DeliveryOptionsTest, BacksOffForADayAndStopsAtGone) {
    auto o = DeliveryOptions(DeliverySchedule{}, DeliveryLimits{});
    ASSERT_TRUE(o.retryPolicy);
    EXPECT_EQ(o.scheduleToCloseTimeout, 24h);
    // The default connect and answer limits together make 40 s, and DeliveryOptions adds 5 s.
    EXPECT_EQ(o.startToCloseTimeout, 45s);
    EXPECT_EQ(o.retryPolicy->initialInterval, 10s);
    EXPECT_EQ(o.retryPolicy->backoffCoefficient, 2.0);
    EXPECT_EQ(o.retryPolicy->maximumInterval, 1h);
    EXPECT_EQ(o.retryPolicy->maximumAttempts, 0);
    EXPECT_EQ(o.retryPolicy->nonRetryableErrorTypes, std::vector<std::string>{"TargetGoneError"});
    // The cap shrinks with the backoff: 100 ms times 360 is 36 s, below the one-hour limit.
    auto quick = DeliveryOptions(DeliverySchedule{.backoff = 100ms, .giveUp = 20s}, DeliveryLimits{});
    EXPECT_EQ(quick.retryPolicy->initialInterval, 100ms);
    EXPECT_EQ(quick.retryPolicy->maximumInterval, 36s);
    EXPECT_EQ(quick.scheduleToCloseTimeout, 20s);
}

}  // namespace
}  // namespace drelk::notify
