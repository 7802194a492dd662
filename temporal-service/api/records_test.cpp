/*
 * Pins the exact text of the JSON answers to job requests and the way a JSON body becomes a
 * JobRequest. The writer side is a table: each row pairs a JobResponse with its whole expected
 * line, so key order, left-out keys, escapes and the closing newline are compared at once. The
 * reader side calls ReadJobBody, whose result has two levels: the outer one fails when the body
 * cannot be read as a request, while `settings` inside it fails alone when just a setting is
 * wrong. Each test asserts the outer level before it looks at `request`.
 */
#include "temporal-service/api/records.h"

#include <gtest/gtest.h>

#include <string>

namespace drelk::api {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// One row of the writer table. `name` becomes the test's suffix through the lambda that closes the
// table, so gtest needs it unique and made of letters, digits or underscores.
struct WriteCase {
    const char* name;
    // Fields a row does not name keep their defaults; the rows about left-out keys rely on that.
    JobResponse resp;
    std::string want;
};

class WriteJobResponseTest : public testing::TestWithParam<WriteCase> {};

// Compares text, not parsed JSON: a moved key or an added space fails the row even where the JSON
// would mean the same.
TEST_P(WriteJobResponseTest, WritesCompactJsonLine) {
    const WriteCase& c = GetParam();
    EXPECT_EQ(WriteJobResponse(c.resp), c.want);
}

// The instant is 07:00:00.120 UTC and the offset 5 * 3600 + 1800 = 19800 seconds, or +05:30.
// ListedJobs expects 2024-05-01T12:30:00.12+05:30: the offset is added to the clock time, and the
// last zero of the fraction is dropped.
const LocalTime kCreated{sys_days{2024y / May / 1} + 7h + 120ms, 5 * 3600 + 1800};

INSTANTIATE_TEST_SUITE_P(
    Table, WriteJobResponseTest,
    testing::Values(
        WriteCase{"EmptyList", JobResponse{.Success = true, .Message = ""}, "{\"success\":true,\"message\":\"\"}\n"},
        WriteCase{"FailureEscapesMessage", JobResponse{.Success = false, .Message = "Unknown action: <a&b>"},
                  "{\"success\":false,\"message\":\"Unknown action: \\u003ca\\u0026b\\u003e\"}\n"},
        WriteCase{"ListCompleteKeepsItsFields",
                  JobResponse{.Success = true, .Message = "", .Jobs = {JobStatus{.ID = "j"}}, .Complete = true},
                  "{\"success\":true,\"message\":\"\",\"jobs\":[{\"id\":\"j\",\"cron\":\"\",\"recipe_path\":\"\","
                  "\"currently_running\":false,\"paused\":false,\"created_at\":\"1970-01-01T00:00:00Z\"}]}\n"},
        WriteCase{"ListShowsWhatWaitsAndForWhat",
                  JobResponse{.Success = true, .Message = "", .Jobs = {JobStatus{
                      .ID = "j", .Settings = {.After = {.given = true, .value = std::vector<AfterLink>{{"e", "failure"}}}},
                      .WaitedBy = {"k", "l"}}}},
                  "{\"success\":true,\"message\":\"\",\"jobs\":[{\"id\":\"j\",\"cron\":\"\",\"recipe_path\":\"\","
                  "\"currently_running\":false,\"paused\":false,\"created_at\":\"1970-01-01T00:00:00Z\","
                  "\"after\":[{\"job\":\"e\",\"on\":\"failure\"}],\"waited_by\":[\"k\",\"l\"]}]}\n"},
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
                  "{\"success\":true,\"message\":\"Cancellation requested\",\"data\":{\"workflow_ids\":[]}}\n"},
        WriteCase{"BackfillTimes",
                  JobResponse{.Success = true,
                              .Message = "Backfill requested",
                              .Data = BackfillResponse{.FiringTimes = {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"}}},
                  "{\"success\":true,\"message\":\"Backfill requested\","
                  "\"data\":{\"firing_times\":[\"2026-01-01T00:00:00Z\",\"2026-01-02T00:00:00Z\"]}}\n"},
        WriteCase{"WhoAmI",
                  JobResponse{.Success = true,
                              .Message = "",
                              .Data = WhoAmIResponse{.Principal = "ci", .Role = "run", .Jobs = {"billing-*", "ops"}}},
                  "{\"success\":true,\"message\":\"\","
                  "\"data\":{\"principal\":\"ci\",\"role\":\"run\",\"jobs\":[\"billing-*\",\"ops\"]}}\n"}),
    [](const testing::TestParamInfo<WriteCase>& p) { return p.param.name; });

// Same form as the job answers: no spaces between tokens and one newline at the end.
TEST(HealthAnswerTest, IsStatusHealthyLine) { EXPECT_EQ(HealthAnswer(), "{\"status\":\"healthy\"}\n"); }

// Keys match whatever their letter case (Recipe_Path fills RecipePath), and `action` is found
// although it comes last.
TEST(ReadJobBodyTest, FillsFieldsByKey) {
    auto read = ReadJobBody(R"({"cron":"0 * * * *","Recipe_Path":"/r","job_id":"j1","action":"create"})");
    // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
    // result that holds a value.
    ASSERT_TRUE(read.has_value()) << read.error().text();
    const JobRequest* req = &read->request;
    EXPECT_EQ(req->Action, "create");
    EXPECT_EQ(req->JobID, "j1");
    EXPECT_EQ(req->CronExpr, "0 * * * *");
    EXPECT_EQ(req->RecipePath, "/r");
}

TEST(ReadJobBodyTest, ReadsHistoryCancelAndBackfillKeys) {
    auto read = ReadJobBody(R"({"action":"history","Limit":5,"PAGE_TOKEN":"t","Workflow_Id":"w","From":"a","to":"b"})");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->request.Limit, 5);
    EXPECT_EQ(read->request.PageToken, "t");
    EXPECT_EQ(read->request.WorkflowID, "w");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces and the template list.
    EXPECT_EQ((std::pair{read->request.From, read->request.To}), (std::pair<std::string, std::string>{"a", "b"}));
    auto none = ReadJobBody(R"({"action":"history"})");
    ASSERT_TRUE(none.has_value());
    // A body without the key is no error and leaves the limit at 0.
    EXPECT_EQ(none->request.Limit, 0);
}

// Settings come from the same pass: one of the wrong type leaves the request
// read (the endpoint still knows who asks for what) and says which it is.
TEST(ReadJobBodyTest, ReadsSettingsInTheSamePass) {
    // Three cases in one body: TimeZone matches despite its case, null counts as clearing the
    // setting rather than as leaving it out, and `retries` sits one object down under the unknown
    // key x. The nested one must neither fill the top-level setting nor fail the read with its
    // wrong type.
    auto read = ReadJobBody(R"({"action":"create","TimeZone":"UTC","max_runs":null,"x":{"retries":"no"}})");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    ASSERT_TRUE(read->settings.has_value()) << read->settings.error().text();
    EXPECT_EQ(read->request.Settings.Timezone.value, "UTC");
    EXPECT_TRUE(read->request.Settings.MaxRuns.cleared());
    EXPECT_FALSE(read->request.Settings.Retries.given);

    auto wrong = ReadJobBody(R"({"action":"pause","job_id":"j","timezone":"UTC","max_runs":"5"})");
    ASSERT_TRUE(wrong.has_value()) << wrong.error().text();
    EXPECT_EQ(wrong->request.Action, "pause");
    EXPECT_EQ(wrong->request.JobID, "j");
    ASSERT_FALSE(wrong->settings.has_value());
    EXPECT_EQ(wrong->settings.error().text(), R"(Invalid max_runs: "5" is not a positive whole number)");
    // The timezone before the bad max_runs was valid, yet it is gone too: after a failure the
    // settings equal a default JobSettings, so a caller never sees half of them.
    EXPECT_EQ(wrong->request.Settings, JobSettings{});

    // The body stops inside an array given for timezone. Broken JSON outranks the wrong type: the
    // outer result fails, not just `settings`.
    auto cut = ReadJobBody(R"({"action":"create","timezone":["UTC")");
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().text(), "unexpected EOF");
}

TEST(ReadJobBodyTest, ReadsTheFlagsOfLogsAndHistory) {
    struct Case {
        std::string_view body;
        bool follow, attempts;
    };
    // A missing flag and a null one both read as false. The third row sets the two flags
    // differently, so a mix-up between them would show.
    const Case cases[] = {
        {R"({"action":"logs"})", false, false},
        {R"({"action":"logs","Follow":true})", true, false},
        {R"({"action":"logs","follow":null,"attempts":true})", false, true},
        {R"({"action":"logs","follow":false,"attempts":false})", false, false},
    };
    for (const Case& c : cases) {
        auto read = ReadJobBody(c.body);
        ASSERT_TRUE(read.has_value()) << c.body;
        // The body is streamed as the row's label, since the loop sets no trace of its own.
        EXPECT_EQ(read->request.Follow, c.follow) << c.body;
        EXPECT_EQ(read->request.Attempts, c.attempts) << c.body;
    }
}

TEST(ReadJobBodyTest, FailureTextsNameFieldAndRecord) {
    // A wrong type is told by the JSON kind found, the key and the type wanted. The value itself
    // is shown for 2.5 in `limit`, where a number is right but a fraction is not. An array in
    // place of the object has no key to name, so the text names the record instead. An empty body
    // gives "EOF", unlike the "unexpected EOF" of a body cut part way.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "EOF"},
        {R"({"limit":"20"})", "cannot unmarshal string into field limit of type int"},
        {R"({"limit":2.5})", "cannot unmarshal number 2.5 into field limit of type int"},
        {R"({"page_token":1})", "cannot unmarshal number into field page_token of type string"},
        {R"({"workflow_id":["w"]})", "cannot unmarshal array into field workflow_id of type string"},
        {R"({"job_id":7})", "cannot unmarshal number into field job_id of type string"},
        {R"({"from":true})", "cannot unmarshal bool into field from of type string"},
        {"[]", "cannot unmarshal array into value of type JobRequest"},
        {R"({"follow":"yes"})", "cannot unmarshal string into field follow of type bool"},
        {R"({"attempts":1})", "cannot unmarshal number into field attempts of type bool"},
    };
    for (auto [body, want] : cases) {
        auto req = ReadJobBody(body);
        ASSERT_FALSE(req.has_value()) << body;
        EXPECT_EQ(req.error().text(), want) << body;
    }
}

}  // namespace
}  // namespace drelk::api
