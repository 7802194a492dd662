#include "temporal-service/api/records.h"

#include <gtest/gtest.h>

#include <string>

namespace drelk::api {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct WriteCase {
    const char* name;
    JobResponse resp;
    std::string want;
};

class WriteJobResponseTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteJobResponseTest, WritesCompactJsonLine) {
    const WriteCase& c = GetParam();
    EXPECT_EQ(WriteJobResponse(c.resp), c.want);
}

const LocalTime kCreated{sys_days{2024y / May / 1} + 7h + 120ms, 5 * 3600 + 1800};

INSTANTIATE_TEST_SUITE_P(
    Table, WriteJobResponseTest,
    testing::Values(
        WriteCase{"EmptyList", JobResponse{.Success = true, .Message = ""}, "{\"success\":true,\"message\":\"\"}\n"},
        WriteCase{"FailureEscapesMessage", JobResponse{.Success = false, .Message = "Unknown action: <a&b>"},
                  "{\"success\":false,\"message\":\"Unknown action: \\u003ca\\u0026b\\u003e\"}\n"},
        WriteCase{"ListCompleteAfterJobs",
                  JobResponse{.Success = true, .Message = "", .Jobs = {JobStatus{.ID = "j"}}, .Complete = true},
                  "{\"success\":true,\"message\":\"\",\"jobs\":[{\"id\":\"j\",\"cron\":\"\",\"recipe_path\":\"\","
                  "\"currently_running\":false,\"paused\":false,\"created_at\":\"1970-01-01T00:00:00Z\"}],"
                  "\"complete\":true}\n"},
        WriteCase{"ListIncompleteWithoutJobs",
                  JobResponse{.Success = false, .Message = "m", .Complete = false},
                  "{\"success\":false,\"message\":\"m\",\"complete\":false}\n"},
        WriteCase{"RunNowKeyOrder",
                  JobResponse{.Success = true, .Message = "Job execution started",
                              .Data = RunNowResponse{.SessionID = "manual-j1-1"}},
                  "{\"success\":true,\"message\":\"Job execution started\",\"data\":{\"session_id\":\"manual-j1-1\"}}\n"},
        WriteCase{"ListedJobs",
                  JobResponse{.Success = true,
                              .Message = "",
                              .Jobs = {JobStatus{.ID = "j<1>",
                                                 .CronExpr = "* * * * *",
                                                 .RecipePath = "/r.yaml",
                                                 .LastRun = "2024-05-01T06:00:00Z",
                                                 .CurrentlyRunning = true,
                                                 .Paused = false,
                                                 .CreatedAt = kCreated},
                                       JobStatus{.ID = "j2", .LastRun = "", .Paused = true, .CreatedAt = {}}}},
                  "{\"success\":true,\"message\":\"\",\"jobs\":["
                  "{\"id\":\"j\\u003c1\\u003e\",\"cron\":\"* * * * *\",\"recipe_path\":\"/r.yaml\","
                  "\"last_run\":\"2024-05-01T06:00:00Z\",\"currently_running\":true,\"paused\":false,"
                  "\"created_at\":\"2024-05-01T12:30:00.12+05:30\"},"
                  "{\"id\":\"j2\",\"cron\":\"\",\"recipe_path\":\"\",\"currently_running\":false,\"paused\":true,"
                  "\"created_at\":\"1970-01-01T00:00:00Z\"}]}\n"},
        WriteCase{"HistoryRunsInKeyOrder",
                  JobResponse{.Success = true,
                              .Message = "",
                              .Data = HistoryResponse{
                                  .Runs = {RunRecord{.WorkflowID = "manual-j-1",
                                                     .RunID = "r1",
                                                     .Kind = "manual",
                                                     .Status = "running",
                                                     .StartedAt = "2024-05-01T06:00:00Z"},
                                           RunRecord{.WorkflowID = "workflow-j-{{.ScheduledTime.Unix}}-x",
                                                     .RunID = "r2",
                                                     .Kind = "scheduled",
                                                     .Status = "completed",
                                                     .StartedAt = "2024-05-01T05:00:00Z",
                                                     .ClosedAt = "2024-05-01T05:00:01Z",
                                                     .SessionID = ""},
                                           RunRecord{.WorkflowID = "w3",
                                                     .RunID = "r3",
                                                     .Kind = "scheduled",
                                                     .Status = "failed",
                                                     .StartedAt = "s",
                                                     .ClosedAt = "c",
                                                     .Failure = "a: <b>"}},
                                  .NextPageToken = "tok"}},
                  "{\"success\":true,\"message\":\"\",\"data\":{\"runs\":["
                  "{\"workflow_id\":\"manual-j-1\",\"run_id\":\"r1\",\"kind\":\"manual\",\"status\":\"running\","
                  "\"started_at\":\"2024-05-01T06:00:00Z\"},"
                  "{\"workflow_id\":\"workflow-j-{{.ScheduledTime.Unix}}-x\",\"run_id\":\"r2\",\"kind\":\"scheduled\","
                  "\"status\":\"completed\",\"started_at\":\"2024-05-01T05:00:00Z\","
                  "\"closed_at\":\"2024-05-01T05:00:01Z\",\"session_id\":\"\"},"
                  "{\"workflow_id\":\"w3\",\"run_id\":\"r3\",\"kind\":\"scheduled\",\"status\":\"failed\","
                  "\"started_at\":\"s\",\"closed_at\":\"c\",\"failure\":\"a: \\u003cb\\u003e\"}],"
                  "\"next_page_token\":\"tok\"}}\n"},
        WriteCase{"HistoryEmptyLastPage",
                  JobResponse{.Success = true, .Message = "", .Data = HistoryResponse{}},
                  "{\"success\":true,\"message\":\"\",\"data\":{\"runs\":[]}}\n"},
        WriteCase{"CancelIds",
                  JobResponse{.Success = true,
                              .Message = "Cancellation requested",
                              .Data = CancelResponse{.WorkflowIDs = {"manual-j-1", "w\"2"}}},
                  "{\"success\":true,\"message\":\"Cancellation requested\","
                  "\"data\":{\"workflow_ids\":[\"manual-j-1\",\"w\\\"2\"]}}\n"},
        WriteCase{"CancelNothingOpen",
                  JobResponse{.Success = true, .Message = "Cancellation requested", .Data = CancelResponse{}},
                  "{\"success\":true,\"message\":\"Cancellation requested\",\"data\":{\"workflow_ids\":[]}}\n"}),
    [](const testing::TestParamInfo<WriteCase>& p) { return p.param.name; });

TEST(HealthAnswerTest, IsStatusHealthyLine) { EXPECT_EQ(HealthAnswer(), "{\"status\":\"healthy\"}\n"); }

TEST(ReadJobRequestTest, FillsFieldsByKey) {
    auto req = ReadJobRequest(R"({"cron":"0 * * * *","Recipe_Path":"/r","job_id":"j1","action":"create"})");
    ASSERT_TRUE(req.has_value()) << req.error().text();
    EXPECT_EQ(req->Action, "create");
    EXPECT_EQ(req->JobID, "j1");
    EXPECT_EQ(req->CronExpr, "0 * * * *");
    EXPECT_EQ(req->RecipePath, "/r");
}

TEST(ReadJobRequestTest, ReadsHistoryAndCancelKeys) {
    auto req = ReadJobRequest(R"({"action":"history","Limit":5,"PAGE_TOKEN":"t","Workflow_Id":"w"})");
    ASSERT_TRUE(req.has_value()) << req.error().text();
    EXPECT_EQ(req->Limit, 5);
    EXPECT_EQ(req->PageToken, "t");
    EXPECT_EQ(req->WorkflowID, "w");
    auto none = ReadJobRequest(R"({"action":"history"})");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->Limit, 0);
}

TEST(ReadJobRequestTest, FailureTextsNameFieldAndRecord) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "EOF"},
        {R"({"limit":"20"})", "cannot unmarshal string into field limit of type int"},
        {R"({"limit":2.5})", "cannot unmarshal number 2.5 into field limit of type int"},
        {R"({"page_token":1})", "cannot unmarshal number into field page_token of type string"},
        {R"({"workflow_id":["w"]})", "cannot unmarshal array into field workflow_id of type string"},
        {R"({"job_id":7})", "cannot unmarshal number into field job_id of type string"},
        {"[]", "cannot unmarshal array into value of type JobRequest"},
    };
    for (auto [body, want] : cases) {
        auto req = ReadJobRequest(body);
        ASSERT_FALSE(req.has_value()) << body;
        EXPECT_EQ(req.error().text(), want) << body;
    }
}

}  // namespace
}  // namespace drelk::api
