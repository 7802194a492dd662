// Reading a job's runs against the fake frontend: visibility pages followed
// and filtered, the visibility rate limit retried, close events read.
#include "temporal-service/history/job_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/testing/fake_server.h"
#include "temporal/api/history/v1/message.pb.h"

namespace drelk::history {
namespace {

namespace tc = platform::temporal;
using namespace std::chrono_literals;

// Builds a listed run without search attributes, so `RunKindOf` can recognise it by its workflow
// id alone. It has no close time either, even when `status` is a closed one.
workflowv1::WorkflowExecutionInfo manualRun(const std::string& workflowId, std::int64_t startSeconds,
                                            tc::enumsv1::WorkflowExecutionStatus status =
                                                tc::enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING) {
    workflowv1::WorkflowExecutionInfo info;
    info.mutable_execution()->set_workflow_id(workflowId);
    info.mutable_execution()->set_run_id("run-of-" + workflowId);
    info.mutable_start_time()->set_seconds(startSeconds);
    info.set_status(status);
    return info;
}

TEST(JobRuns, FollowsEveryPageKeepsTheJobsRunsAndRidesOutTheRateLimit) {
    struct Case {
        const char* name;
        int refusals;             // RESOURCE_EXHAUSTED answers before each page
        grpc::StatusCode refusal;
        bool ok;
        int calls;  // ListWorkflowExecutions calls made
    };
    // The good cases read two pages. With 2 refusals before each page that makes 2 * (2 + 1) = 6
    // calls. INVALID_ARGUMENT is not worth a retry, so the first refusal ends the listing after 1
    // call.
    const Case cases[] = {
        {"answered at once", 0, grpc::StatusCode::OK, true, 2},
        {"rate limited, retried", 2, grpc::StatusCode::RESOURCE_EXHAUSTED, true, 6},
        {"refused for good, not retried", 1, grpc::StatusCode::INVALID_ARGUMENT, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tc::fake::ServerFixture f;
        std::mutex mu;  // guards refusedSincePage and queries
        int refusedSincePage = 0;
        std::vector<std::string> queries;
        f.service.listWorkflowExecutions.Answer([&](const tc::wsv1::ListWorkflowExecutionsRequest& req,
                                                    tc::wsv1::ListWorkflowExecutionsResponse& resp) {
            std::lock_guard lock(mu);
            queries.push_back(req.query());
            // Refuses until the case's count is reached, then answers and starts counting again,
            // so the second page meets as many refusals as the first.
            if (refusedSincePage < c.refusals) {
                ++refusedSincePage;
                return grpc::Status(c.refusal, "namespace rate limit exceeded");
            }
            refusedSincePage = 0;
            if (req.next_page_token().empty()) {
                *resp.add_executions() = manualRun("manual-a-1", 1);
                *resp.add_executions() = manualRun("manual-a-b-2", 2);  // job "a-b", not "a"
                // A token that is not empty makes `JobRuns` ask again. The second answer sets
                // none, which ends its loop.
                resp.set_next_page_token("p2");
            } else {
                *resp.add_executions() = manualRun("manual-a-3", 3);
            }
            return grpc::Status::OK;
        });
        // The deadline leaves room for the waits between retries; a much shorter one could turn
        // the rate-limited case into a failure.
        auto runs = JobRuns(*f.client, "a", RunsQuery("a", std::nullopt), tc::Clock::now() + 10s);
        EXPECT_EQ(f.service.listWorkflowExecutions.Calls(), c.calls);
        if (!c.ok) {
            ASSERT_FALSE(runs);
            EXPECT_EQ(runs.error().code, platform::StatusCode::kInvalidArgument) << runs.error().text();
            continue;
        }
        ASSERT_TRUE(runs) << runs.error().text();
        std::vector<std::string> ids;
        for (const JobRun& r : *runs) ids.push_back(r.info.execution().workflow_id());
        // "manual-a-b-2" also starts with "manual-a-", but what follows is "b-2" and not digits
        // alone, so it is left out. The order is that of the pages.
        EXPECT_EQ(ids, (std::vector<std::string>{"manual-a-1", "manual-a-3"}));
        std::lock_guard lock(mu);
        // Retries and later pages must repeat the same query; just the page token may change
        // between calls.
        for (const auto& q : queries) EXPECT_EQ(q, RunsQuery("a", std::nullopt));
    }
}

// One failed run's close event is answered in three ways, to tell a run that is gone (kept,
// without its failure text) from an event that cannot be read (the whole call fails).
TEST(Records, CloseEventsGiveResultsAndADroppedRunKeepsItsRecord) {
    struct Case {
        const char* name;
        grpc::StatusCode closeEvent;  // how the failed run's close event is answered
        bool ok;
    };
    const Case cases[] = {
        {"every event read", grpc::StatusCode::OK, true},
        {"failed run dropped since", grpc::StatusCode::NOT_FOUND, true},
        {"event unreadable", grpc::StatusCode::PERMISSION_DENIED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tc::fake::ServerFixture f;
        // Answers by workflow id and not by call count, because `Records` reads several close
        // events at once and their order of arrival is not fixed.
        f.service.getWorkflowExecutionHistory.Answer([&](const tc::wsv1::GetWorkflowExecutionHistoryRequest& req,
                                                         tc::wsv1::GetWorkflowExecutionHistoryResponse& resp) {
            auto* event = resp.mutable_history()->add_events();
            if (req.execution().workflow_id() == "manual-a-1") {
                *event->mutable_workflow_execution_completed_event_attributes()->mutable_result()->add_payloads() =
                    tc::EncodeText("session-1");
                return grpc::Status::OK;
            }
            if (c.closeEvent != grpc::StatusCode::OK) return grpc::Status(c.closeEvent, "fake");
            event->mutable_workflow_execution_failed_event_attributes()->mutable_failure()->set_message("boom");
            return grpc::Status::OK;
        });
        // The running run comes first on purpose: it needs no event, so the events' positions are
        // one behind the runs'. events[0] belongs to runs[1] and events[1] to runs[2], and pairing
        // them by the same index would put the results on the wrong runs.
        const std::vector<JobRun> runs{
            {manualRun("manual-a-3", 3), "manual"},
            {manualRun("manual-a-2", 2, tc::enumsv1::WORKFLOW_EXECUTION_STATUS_FAILED), "manual"},
            {manualRun("manual-a-1", 1, tc::enumsv1::WORKFLOW_EXECUTION_STATUS_COMPLETED), "manual"},
        };
        auto records = Records(*f.client, runs, tc::Clock::now() + 10s);
        // Holds for the failing case as well: the refused event is not retried, and the other one
        // is still asked for.
        EXPECT_EQ(f.service.getWorkflowExecutionHistory.Calls(), 2) << "only closed runs need their event";
        if (!c.ok) {
            ASSERT_FALSE(records);
            EXPECT_EQ(records.error().code, platform::StatusCode::kPermissionDenied) << records.error().text();
            continue;
        }
        ASSERT_TRUE(records) << records.error().text();
        ASSERT_EQ(records->size(), 3u);
        EXPECT_EQ((*records)[0].Status, "running");
        EXPECT_EQ((*records)[1].Status, "failed");
        // A dropped run keeps its "failed" status, which comes from the listing; just the failure
        // text, which comes from the event, is unset.
        EXPECT_EQ((*records)[1].Failure, c.closeEvent == grpc::StatusCode::OK ? std::optional<std::string>("boom")
                                                                              : std::nullopt);
        // The completed run gets its own result even when the failed run before it in the list had
        // no event.
        EXPECT_EQ((*records)[2].SessionID, std::optional<std::string>("session-1"));
    }
}

}  // namespace
}  // namespace drelk::history
