#include "temporal-service/api/jobs_endpoint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drelk::api {
namespace {

// Records which action ran with which request and answers with its name.
class FakeActions final : public JobActions {
public:
    std::string ran;
    JobRequest seen;

    JobResponse createSchedule(const JobRequest& r) override { return record("create", r); }
    JobResponse deleteSchedule(const JobRequest& r) override { return record("delete", r); }
    JobResponse pauseSchedule(const JobRequest& r) override { return record("pause", r); }
    JobResponse unpauseSchedule(const JobRequest& r) override { return record("unpause", r); }
    JobResponse listSchedules() override { return record("list", {}); }
    JobResponse runNow(const JobRequest& r) override { return record("run_now", r); }
    JobResponse runHistory(const JobRequest& r) override { return record("history", r); }
    JobResponse updateSchedule(const JobRequest& r) override { return record("update", r); }
    JobResponse cancelRuns(const JobRequest& r) override { return record("cancel", r); }

private:
    JobResponse record(std::string name, const JobRequest& r) {
        ran = name;
        seen = r;
        return JobResponse{.Success = true, .Message = "ran " + name};
    }
};

// What the counter was told of one answer.
struct Counted {
    int status;
    std::string action;
    bool succeeded;
};

struct Answer {
    int status;
    std::string contentType;
    std::string body;
    std::string ran;
    bool screened = false;         // the screen answered it
    std::vector<Counted> counted;  // screened calls only
};

// The request through handleJobs, or (`screen`) as the server runs the route:
// the screen on the I/O thread, the work it hands on after it.
Answer call(std::string method, std::string body, bool screen = false) {
    FakeActions actions;
    auto req = platform::http::Request::Make(std::move(method), "/jobs?x=1", {}, std::move(body));
    EXPECT_TRUE(req.has_value());
    platform::http::ResponseWriter w;
    Answer a{};
    if (screen) {
        auto route = JobsScreen(actions, [&a](const JobsAnswer& c) {
            a.counted.push_back({c.status, std::string(c.action), c.succeeded});
        });
        auto work = route(*req, w);
        a.screened = !work;
        if (work) work(*req, w);
    } else {
        handleJobs(actions, *req, w);
    }
    a.status = w.Status();
    a.contentType = w.Header("Content-Type");
    a.body = w.Body();
    a.ran = actions.ran;
    return a;
}

TEST(JobsEndpoint, AnswersEveryRequestAsJson) {
    struct Case {
        const char* name;
        const char* method;
        const char* body;
        int status;
        const char* answer;
        const char* ran;
    };
    const Case cases[] = {
        {"get", "GET", "", 405, R"({"success":false,"message":"Method not allowed"})", ""},
        {"put with body", "PUT", R"({"action":"list"})", 405, R"({"success":false,"message":"Method not allowed"})", ""},
        {"lower-case post", "post", R"({"action":"list"})", 405, R"({"success":false,"message":"Method not allowed"})", ""},
        {"empty body", "POST", "", 400, R"({"success":false,"message":"Invalid JSON: EOF"})", ""},
        {"cut body", "POST", R"({"action":"li)", 400, R"({"success":false,"message":"Invalid JSON: unexpected EOF"})", ""},
        {"empty object", "POST", "{}", 200, R"({"success":false,"message":"Unknown action: "})", ""},
        {"null", "POST", "null", 200, R"({"success":false,"message":"Unknown action: "})", ""},
        {"capital action", "POST", R"({"action":"LIST"})", 200, R"({"success":false,"message":"Unknown action: LIST"})", ""},
        {"capital key", "POST", R"({"ACTION":"list"})", 200, R"({"success":true,"message":"ran list"})", "list"},
        {"escaped message", "POST", R"({"action":"<&>"})", 200,
         R"({"success":false,"message":"Unknown action: \u003c\u0026\u003e"})", ""},
        {"trailing bytes", "POST", R"({"action":"delete","job_id":"a"} trailing {)", 200,
         R"({"success":true,"message":"ran delete"})", "delete"},
        {"create", "POST", R"({"action":"create","job_id":"a","cron":"* * * * *","recipe_path":"/r"})", 200,
         R"({"success":true,"message":"ran create"})", "create"},
        {"pause", "POST", R"({"action":"pause"})", 200, R"({"success":true,"message":"ran pause"})", "pause"},
        {"unpause", "POST", R"({"action":"unpause"})", 200, R"({"success":true,"message":"ran unpause"})", "unpause"},
        {"run_now", "POST", R"({"action":"run_now","job_id":"a"})", 200, R"({"success":true,"message":"ran run_now"})",
         "run_now"},
        {"history", "POST", R"({"action":"history","job_id":"a","limit":5,"page_token":"t"})", 200,
         R"({"success":true,"message":"ran history"})", "history"},
        {"update", "POST", R"({"action":"update","job_id":"a","cron":"@daily"})", 200,
         R"({"success":true,"message":"ran update"})", "update"},
        {"cancel", "POST", R"({"action":"cancel","job_id":"a","workflow_id":"w"})", 200,
         R"({"success":true,"message":"ran cancel"})", "cancel"},
        {"capital history", "POST", R"({"action":"History"})", 200,
         R"({"success":false,"message":"Unknown action: History"})", ""},
    };
    for (const Case& c : cases) {
        for (bool screen : {false, true}) {
            SCOPED_TRACE(screen ? "screened" : "handled");
            Answer a = call(c.method, c.body, screen);
            EXPECT_EQ(a.status, c.status) << c.name;
            EXPECT_EQ(a.contentType, "application/json") << c.name;
            EXPECT_EQ(a.body, std::string(c.answer) + "\n") << c.name;
            EXPECT_EQ(a.ran, c.ran) << c.name;
            // Only what runs an action goes on to the handler thread.
            EXPECT_EQ(a.screened, screen && std::string_view(c.ran).empty()) << c.name;
            if (screen) {
                // Counted once, with the answer's status and the action's outcome.
                ASSERT_EQ(a.counted.size(), 1u) << c.name;
                EXPECT_EQ(a.counted[0].status, c.status) << c.name;
                EXPECT_EQ(a.counted[0].action, c.ran) << c.name;
                EXPECT_EQ(a.counted[0].succeeded, !std::string_view(c.ran).empty()) << c.name;
            }
        }
    }
}

TEST(JobsEndpoint, WrongTypesAreInvalidJson) {
    for (const char* body : {R"({"action":"list","job_id":7})", R"({"action":1})", R"(["list"])", R"("list")",
                             R"({"action":"history","limit":"5"})", R"({"action":"history","limit":0.5})",
                             R"({"action":"cancel","workflow_id":false})"}) {
        Answer a = call("POST", body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_TRUE(a.body.starts_with(R"({"success":false,"message":"Invalid JSON: )")) << body << " -> " << a.body;
        EXPECT_EQ(a.ran, "") << body;
    }
}

TEST(JobsEndpoint, PassesTheWholeRequestToTheAction) {
    FakeActions actions;
    auto req = platform::http::Request::Make(
        "POST", "/jobs", {}, R"({"action":"create","job_id":"j 1","cron":"@daily","recipe_path":"r.yaml","x":1})");
    platform::http::ResponseWriter w;
    handleJobs(actions, *req, w);
    EXPECT_EQ(actions.seen.Action, "create");
    EXPECT_EQ(actions.seen.JobID, "j 1");
    EXPECT_EQ(actions.seen.CronExpr, "@daily");
    EXPECT_EQ(actions.seen.RecipePath, "r.yaml");
}

// create and update take the settings of the same body; a bad value is their
// refusal, naming the field, and the action does not run: a wrong type as a
// body that is not a request (400), a value the setting does not take as the
// action's refusal (200). Other actions do not look at them.
TEST(JobsEndpoint, CreateAndUpdateReadTheSettings) {
    struct Case {
        const char* body;
        const char* answer;  // the message; empty: the action ran
        const char* ran;
        int status = 200;
    };
    const Case cases[] = {
        {R"({"action":"create","job_id":"a","timezone":"Europe/Berlin","max_runs":3})", "", "create"},
        {R"({"action":"update","job_id":"a","timeout":"30s","retries":null})", "", "update"},
        {R"({"action":"create","job_id":"a","catchup_window":"5s"})",
         R"(Invalid catchup_window: \"5s\" is under the server's minimum of 10s)", ""},
        {R"({"action":"update","job_id":"a","overlap":"sometimes"})",
         R"(Invalid overlap: \"sometimes\" is not one of skip, buffer_one, buffer_all, cancel_other, terminate_other, allow_all)",
         ""},
        {R"({"action":"delete","job_id":"a","timezone":"Mars/Olympus"})", "", "delete"},
        {R"({"action":"create","job_id":"a","retries":{}})", "Invalid retries: {} is not a positive whole number", "",
         400},
        {R"({"action":"update","job_id":"a","timezone":7})",
         R"(Invalid timezone: 7 is not an IANA time zone name such as \"Europe/Berlin\")", "", 400},
        {R"({"action":"list","retries":{}})", "", "list"},
    };
    for (const Case& c : cases) {
        for (bool screen : {false, true}) {
            Answer a = call("POST", c.body, screen);
            EXPECT_EQ(a.status, c.status) << c.body;
            EXPECT_EQ(a.ran, c.ran) << c.body;
            if (*c.answer != 0) {
                EXPECT_EQ(a.body, std::string(R"({"success":false,"message":")") + c.answer + "\"}\n") << c.body;
            }
            if (screen) {
                ASSERT_EQ(a.counted.size(), 1u) << c.body;
                EXPECT_EQ(a.counted[0].succeeded, *c.answer == 0) << c.body;
            }
        }
    }
    FakeActions actions;
    auto req = platform::http::Request::Make(
        "POST", "/jobs", {}, R"({"action":"update","job_id":"a","timezone":"UTC","jitter":null})");
    platform::http::ResponseWriter w;
    handleJobs(actions, *req, w);
    EXPECT_EQ(actions.seen.Settings.Timezone.value, "UTC");
    EXPECT_TRUE(actions.seen.Settings.Jitter.cleared());
    EXPECT_FALSE(actions.seen.Settings.MaxRuns.given);
}

// The body is read once, by the screen: the work it hands on runs the action
// with the request as the screen read it, whatever request it is run with.
TEST(JobsEndpoint, HandsOnTheRequestAsTheScreenReadIt) {
    FakeActions actions;
    auto screened = platform::http::Request::Make("POST", "/jobs", {},
                                                  R"({"action":"run_now","job_id":"first","recipe_path":"r"})");
    auto other = platform::http::Request::Make("POST", "/jobs", {}, R"({"action":"delete","job_id":"second"})");
    ASSERT_TRUE(screened && other);
    platform::http::ResponseWriter w;
    auto work = JobsScreen(actions)(*screened, w);
    ASSERT_TRUE(work);
    EXPECT_EQ(w.Body(), "") << "the screen leaves the answer to the work it hands on";
    EXPECT_EQ(actions.ran, "") << "the action runs on the pool, not in the screen";
    work(*other, w);
    EXPECT_EQ(actions.ran, "run_now");
    EXPECT_EQ(actions.seen.JobID, "first");
    EXPECT_EQ(actions.seen.RecipePath, "r");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), "{\"success\":true,\"message\":\"ran run_now\"}\n");
}

TEST(HealthEndpoint, IgnoresTheRequest) {
    for (const char* method : {"GET", "POST", "DELETE", "BREW"}) {
        auto req = platform::http::Request::Make(method, "/health?q", {}, "not json");
        platform::http::ResponseWriter w;
        handleHealth(*req, w);
        EXPECT_EQ(w.Status(), 200);
        EXPECT_EQ(w.Header("Content-Type"), "application/json");
        EXPECT_EQ(w.Body(), "{\"status\":\"healthy\"}\n");
    }
}

}  // namespace
}  // namespace drelk::api
