/*
 * Runs the "/jobs" route and the health handler in process against a recording fake of the
 * actions, and checks the status, headers, body, the action that ran and what the observer was
 * told. `call` builds a fresh fake, request and writer for one request and returns what they held,
 * while tests that need rules, preset results or a look between the stages build those objects
 * themselves. `screenBoth` takes a request through the header stage and then the body stage; work
 * it returns has to be run with the same writer before the answer can be read. The screens keep
 * references to the fake and the rules holder, so both are declared before the screen and outlive
 * its work.
 */
#include "temporal-service/api/jobs_endpoint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temporal-service/testing/recording_actions.h"

namespace drelk::api {
namespace {

using FakeActions = testing::RecordingActions;

// What the counter was told of one answer.
struct Counted {
    int status;
    // The action's name if the answer was reported with `ran` set, otherwise empty. It is a copy,
    // so it doesn't depend on the action the observer was shown.
    std::string action;
    bool succeeded;
};

// What one `call` left behind. The fields own their text because the writer and the fake are
// locals of `call` and are gone when a test reads this.
struct Answer {
    int status;
    std::string contentType;
    std::string allow;
    std::string body;
    // Name of the last action the fake recorded; empty when the request was answered without
    // reaching one.
    std::string ran;
    // Stays false for calls through handleJobs, where the caller can't tell which stage answered.
    bool screened = false;         // the screen answered it
    std::vector<Counted> counted;  // screened calls only
};

// Both stages of the screen as the server runs them on the I/O thread: the
// work they hand on, or nothing when they answered.
platform::http::Deferred screenBoth(const platform::http::HeaderScreen& screen, const platform::http::Request& r,
                                    platform::http::ResponseWriter& w) {
    platform::http::BodyScreen next = screen(r, w);
    // A null body stage means the header stage has already written its answer, so there is nothing
    // left to call. A null result from the body stage means the same one step later.
    return next ? next(r, w) : nullptr;
}

// The request through handleJobs, or (`screen`) as the server runs the route:
// the screen on the I/O thread, the work it hands on after it.
Answer call(std::string method, std::string body, bool screen = false) {
    // Declared ahead of the route and the work, which both hold a reference to it.
    FakeActions actions;
    // The target carries a query string on every call. Neither stage looks at the target, so it
    // must make no difference to the answer.
    auto req = platform::http::Request::Make(std::move(method), "/jobs?x=1", {}, std::move(body));
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns an Answer.
    EXPECT_TRUE(req.has_value());
    platform::http::ResponseWriter w;
    Answer a{};
    if (screen) {
        // Captures `a` by reference. That holds because the observer is called synchronously,
        // either inside the screen or inside the work, and both finish before `a` is returned.
        auto route = JobsScreen(actions, [&a](const request::Answer& c) {
            // `action` is null for answers given before a known action was found, such as a 405,
            // so the name is read only when `ran` is set.
            a.counted.push_back({c.status, c.ran ? std::string(c.action->name) : std::string(), c.succeeded});
        });
        auto work = screenBoth(route, *req, w);
        // The screen returns work only when it has left the answer open, so no work means it
        // answered by itself.
        a.screened = !work;
        // The same writer goes on to the work. The body stage cleared it before handing on, so the
        // status and headers read below come from the work alone.
        if (work) work(*req, w);
    } else {
        // handleJobs passes an empty observer and no rules, so `counted` stays empty on this path.
        handleJobs(actions, *req, w);
    }
    a.status = w.Status();
    a.contentType = w.Header("Content-Type");
    a.allow = w.Header("Allow");
    a.body = w.Body();
    a.ran = actions.last();
    return a;
}

// Pins the exact bytes of the answers and shows that the plain handler and the two-stage route
// agree on each of them.
TEST(JobsEndpoint, AnswersEveryRequestAsJson) {
    struct Case {
        const char* name;
        const char* method;
        const char* body;
        int status;
        // The expected body without its closing newline, which the comparison adds.
        const char* answer;
        // The action that must run; empty when the request has to be answered without one.
        const char* ran;
    };
    // Methods and action names match by exact case while JSON keys do not: "LIST" is unknown, yet
    // the key "ACTION" is read. `{}` and `null` are accepted as requests with an empty action, so
    // they get 200 and "Unknown action: " instead of 400. Reading stops after the first JSON
    // value, so text behind a complete object is ignored, whereas a cut object is a 400.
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
            // Adds the path taken to a failure's output, since the row's name is the same for both
            // passes.
            SCOPED_TRACE(screen ? "screened" : "handled");
            Answer a = call(c.method, c.body, screen);
            EXPECT_EQ(a.status, c.status) << c.name;
            EXPECT_EQ(a.contentType, "application/json") << c.name;
            // Only the 405 answer names the allowed method; for other statuses the header has to
            // be absent, which reads as an empty string.
            EXPECT_EQ(a.allow, c.status == 405 ? "POST" : "") << c.name;
            EXPECT_EQ(a.body, std::string(c.answer) + "\n") << c.name;
            EXPECT_EQ(a.ran, c.ran) << c.name;
            // Only what runs an action goes on to the handler thread.
            EXPECT_EQ(a.screened, screen && std::string_view(c.ran).empty()) << c.name;
            if (screen) {
                // Counted once, with the answer's status and the action's outcome.
                ASSERT_EQ(a.counted.size(), 1u) << c.name;
                // The fatal check on the size above protects this index: a missing count ends the
                // test there instead of reading past the end.
                EXPECT_EQ(a.counted[0].status, c.status) << c.name;
                EXPECT_EQ(a.counted[0].action, c.ran) << c.name;
                // In this table an action that runs also succeeds, because the fake has no preset
                // result here. Failing results of actions that did run are covered by
                // WritesTheActionsResult.
                EXPECT_EQ(a.counted[0].succeeded, !std::string_view(c.ran).empty()) << c.name;
            }
        }
    }
}

// These bodies are well-formed JSON of the wrong shape: a field of the wrong type, or an array or
// string where the object belongs. They must be refused with 400 before any action is looked up.
TEST(JobsEndpoint, WrongTypesAreInvalidJson) {
    for (const char* body : {R"({"action":"list","job_id":7})", R"({"action":1})", R"(["list"])", R"("list")",
                             R"({"action":"history","limit":"5"})", R"({"action":"history","limit":0.5})",
                             R"({"action":"cancel","workflow_id":false})"}) {
        Answer a = call("POST", body);
        EXPECT_EQ(a.status, 400) << body;
        // Only the prefix is compared, as the rest of the message depends on the field and the
        // value that failed.
        EXPECT_TRUE(a.body.starts_with(R"({"success":false,"message":"Invalid JSON: )")) << body << " -> " << a.body;
        EXPECT_EQ(a.ran, "") << body;
    }
}

// Follows the fields from the body into the request the action receives. The unknown key "x" has
// to be dropped without failing the request.
TEST(JobsEndpoint, PassesTheWholeRequestToTheAction) {
    FakeActions actions;
    auto req = platform::http::Request::Make(
        "POST", "/jobs", {}, R"({"action":"create","job_id":"j 1","cron":"@daily","recipe_path":"r.yaml","x":1})");
    platform::http::ResponseWriter w;
    handleJobs(actions, *req, w);
    EXPECT_EQ(actions.calls.back().request.Action, "create");
    EXPECT_EQ(actions.calls.back().request.JobID, "j 1");
    EXPECT_EQ(actions.calls.back().request.CronExpr, "@daily");
    EXPECT_EQ(actions.calls.back().request.RecipePath, "r.yaml");
}

// What an action answers, written as the answer's body: a refusal as a
// failure with its text, a listing that is not complete as a failure with the
// jobs it read, the rest as a success with what the action gave.
TEST(JobsEndpoint, WritesTheActionsResult) {
    struct Case {
        const char* name;
        const char* action;
        ActionResult result;
        const char* body;
        // Separate from the status, which is 200 in each row: a refused delete is answered with
        // 200 but counted as failed.
        bool succeeded;  // as counted
    };
    // Success follows from `Complete`: unset, as in the "message" row, it counts as true; false,
    // as in the incomplete listing, it turns the answer into a failure that still carries job "a".
    // A refusal has no answer at all, so only its text is written.
    const Case cases[] = {
        {"refusal", "delete", platform::fail("Missing job_id"), R"({"success":false,"message":"Missing job_id"})",
         false},
        {"message", "pause", ActionAnswer{.Message = "Schedule paused successfully"},
         R"({"success":true,"message":"Schedule paused successfully"})", true},
        {"data", "run_now",
         ActionAnswer{.Message = "Job execution started", .Data = RunNowResponse{.SessionID = "manual-a-1"}},
         R"({"success":true,"message":"Job execution started","data":{"session_id":"manual-a-1"}})", true},
        {"complete listing", "list", ActionAnswer{.Jobs = {JobStatus{.ID = "a"}}, .Complete = true},
         R"({"success":true,"message":"","jobs":[{"id":"a",)", true},
        {"incomplete listing", "list",
         ActionAnswer{.Message = "Listing incomplete: x", .Jobs = {JobStatus{.ID = "a"}}, .Complete = false},
         R"({"success":false,"message":"Listing incomplete: x","jobs":[{"id":"a",)", false},
    };
    for (const Case& c : cases) {
        FakeActions actions;
        // Presets what the fake returns for this action name, in place of its usual "ran ..."
        // message.
        actions.answers.emplace(c.action, c.result);
        // Builds the body from the row's action; for "pause" it is
        // {"action":"pause","job_id":"a"}.
        auto req = platform::http::Request::Make("POST", "/jobs", {},
                                                 std::string(R"({"action":")") + c.action + R"(","job_id":"a"})");
        ASSERT_TRUE(req.has_value());
        platform::http::ResponseWriter w;
        std::vector<bool> succeeded;
        // The route is a temporary that is gone after this statement. The work remains usable
        // because it shares ownership of the observer and refers to `actions` and `succeeded`,
        // which live to the end of the loop body.
        auto work = screenBoth(JobsScreen(actions, [&succeeded](const request::Answer& a) { succeeded.push_back(a.succeeded); }),
                               *req, w);
        // Each row names a known action with valid input, so the screen must hand on work; without
        // this check the call below could go through a null function.
        ASSERT_TRUE(work) << c.name;
        work(*req, w);
        EXPECT_EQ(w.Status(), 200) << c.name;
        const std::string body(w.Body());
        // A listed job has more fields after its id, so a listing is compared by its beginning
        // only. The "complete":false marker is then looked for separately and must be there
        // exactly when the listing failed.
        if (std::string_view(c.action) == "list") {
            EXPECT_TRUE(body.starts_with(c.body)) << c.name << ": " << body;
            EXPECT_EQ(body.find(R"("complete":false)") != std::string::npos, !c.succeeded) << c.name << ": " << body;
        } else {
            EXPECT_EQ(body, std::string(c.body) + "\n") << c.name;
        }
        // Comparing whole vectors checks two things at once: that the observer was told exactly
        // once, and with the right outcome.
        EXPECT_EQ(succeeded, std::vector<bool>{c.succeeded}) << c.name;
    }
}

// create and update take the settings of the same body; a bad value is their
// refusal, naming the field, and the action does not run: a wrong type as a
// body that is not a request (400), a value the setting does not take as the
// action's refusal (200). A wrong type is a bad body whatever the action
// (the document describes one request for every action); other actions do
// not judge the values.
TEST(JobsEndpoint, CreateUpdateAndBackfillReadTheSettings) {
    struct Case {
        const char* body;
        // Written as it stands inside the JSON body, so quotes within the message appear escaped.
        const char* answer;  // the message; empty: the action ran
        const char* ran;
        int status = 200;
    };
    // Two checks act in order. Types are judged while the body is read, before the action matters,
    // so `list` with "retries":{} is a 400, and so is the row with an empty action, which never
    // gets as far as "Unknown action". Values are judged later and only for settings the action
    // takes: "Mars/Olympus" passes for delete and list, which drop it, and for backfill, which
    // keeps only the overlap.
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
        {R"({"action":"list","retries":{}})", "Invalid retries: {} is not a positive whole number", "", 400},
        {R"({"action":"","pause_on_failure":1})", "Invalid pause_on_failure: 1 is not true or false", "", 400},
        {R"({"action":"list","timezone":"Mars/Olympus"})", "", "list"},
        // backfill takes overlap alone, judged as create judges it.
        {R"({"action":"backfill","job_id":"a","overlap":"allow_all","timezone":"Mars/Olympus"})", "", "backfill"},
        {R"({"action":"backfill","job_id":"a","overlap":"sometimes"})",
         R"(Invalid overlap: \"sometimes\" is not one of skip, buffer_one, buffer_all, cancel_other, terminate_other, allow_all)",
         ""},
    };
    for (const Case& c : cases) {
        for (bool screen : {false, true}) {
            Answer a = call("POST", c.body, screen);
            EXPECT_EQ(a.status, c.status) << c.body;
            EXPECT_EQ(a.ran, c.ran) << c.body;
            // An empty expected message means the action ran; its body is the fake's own, so only
            // the status and the action's name are checked for it.
            if (*c.answer != 0) {
                EXPECT_EQ(a.body, std::string(R"({"success":false,"message":")") + c.answer + "\"}\n") << c.body;
            }
            if (screen) {
                ASSERT_EQ(a.counted.size(), 1u) << c.body;
                // Success can't be read from the status here: a catchup window of 5s is refused
                // with 200 and still has to be counted as failed.
                EXPECT_EQ(a.counted[0].succeeded, *c.answer == 0) << c.body;
            }
        }
    }
    FakeActions actions;
    // Covers the three states of a setting: "timezone" has a value, "jitter" is null and so
    // cleared, and "max_runs" is absent and so not given. An update has to tell the last two
    // apart.
    auto req = platform::http::Request::Make(
        "POST", "/jobs", {}, R"({"action":"update","job_id":"a","timezone":"UTC","jitter":null})");
    platform::http::ResponseWriter w;
    handleJobs(actions, *req, w);
    EXPECT_EQ(actions.calls.back().request.Settings.Timezone.value, "UTC");
    EXPECT_TRUE(actions.calls.back().request.Settings.Jitter.cleared());
    EXPECT_FALSE(actions.calls.back().request.Settings.MaxRuns.given);

    auto backfill = platform::http::Request::Make(
        "POST", "/jobs", {},
        R"({"action":"backfill","job_id":"a","from":"2026-01-01T00:00:00Z","to":"2026-01-02T00:00:00Z","overlap":"skip","retries":2})");
    // Reuses the writer and the fake of the update above. That is fine because only the last
    // recorded request is examined from here on.
    handleJobs(actions, *backfill, w);
    EXPECT_EQ((std::tuple{actions.calls.back().request.From, actions.calls.back().request.To}),
              (std::tuple{std::string("2026-01-01T00:00:00Z"), std::string("2026-01-02T00:00:00Z")}));
    // Compares the settings as a whole: "retries" was valid and sent with the body, but backfill
    // takes only the overlap, so everything else must be back at its default.
    EXPECT_EQ(actions.calls.back().request.Settings, (JobSettings{.Overlap = {.given = true, .value = "skip"}}));
}

// The body is read once, by the screen: the work it hands on runs the action
// with the request as the screen read it, whatever request it is run with.
TEST(JobsEndpoint, HandsOnTheRequestAsTheScreenReadIt) {
    FakeActions actions;
    auto screened = platform::http::Request::Make("POST", "/jobs", {},
                                                  R"({"action":"run_now","job_id":"first","recipe_path":"r"})");
    // Differs from the screened request in both action and job, so a work that read its own
    // argument would record delete on "second" instead of run_now on "first".
    auto other = platform::http::Request::Make("POST", "/jobs", {}, R"({"action":"delete","job_id":"second"})");
    ASSERT_TRUE(screened && other);
    platform::http::ResponseWriter w;
    auto work = screenBoth(JobsScreen(actions), *screened, w);
    ASSERT_TRUE(work);
    EXPECT_EQ(w.Body(), "") << "the screen leaves the answer to the work it hands on";
    EXPECT_EQ(actions.last(), "") << "the action runs on the pool, not in the screen";
    // The work ignores the request it is given and uses the one it captured when the body was
    // screened.
    work(*other, w);
    EXPECT_EQ(actions.last(), "run_now");
    EXPECT_EQ(actions.calls.back().request.JobID, "first");
    EXPECT_EQ(actions.calls.back().request.RecipePath, "r");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), "{\"success\":true,\"message\":\"ran run_now\"}\n");
}

// Tokens "ci-token" (run, billing-* only) and "admin-token" (admin, every job);
// hashes by `printf %s <token> | sha256sum`.
access::RulesHolder testRules() {
    // The rules hold only hashes of the tokens, so a token changed in the tests below needs a new
    // hash here, or its rows turn into 401s.
    auto rules = access::Rules::Parse(R"([[principal]]
name = "ci"
token_sha256 = "948b8c2427cd29047839b8e4a27a08763f8befbafa86be5cce8e46217d75e58a"
role = "run"
jobs = ["billing-*"]

[[principal]]
name = "ops"
token_sha256 = "10a4c7c9fc5206d6f36dc6944a81bb6f4a3cb0e25014ae3b12e6c3e52712292a"
role = "admin"
jobs = ["*"]
)",
                                      "access.toml");
    EXPECT_TRUE(rules.has_value());
    // Returning a freshly built temporary constructs the holder directly in the caller's variable,
    // so it is neither copied nor moved.
    return access::RulesHolder(std::make_shared<const access::Rules>(std::move(*rules)));
}

// The screen decides every request by the rules before any action runs:
// refusals are answered on the I/O thread, and counted with who asked.
TEST(JobsEndpoint, TheRulesDecideBeforeAnyActionRuns) {
    struct Case {
        const char* name;
        const char* authorization;  // nullptr: no header
        const char* body;
        int status;
        const char* challenge;  // WWW-Authenticate
        const char* ran;
        const char* principal;  // as counted
    };
    // The rows fix the order of the checks. A bad body without credentials is a 401, since the
    // header stage refuses first; the same body from "ci" is a 400. For "ci" the role and the job
    // pattern must both agree: run_now on "billing-1" matches billing-*, "other-1" does not, and
    // delete is refused even on "billing-1". An unknown action from a known principal passes the
    // rules and gets the usual 200 failure.
    const Case cases[] = {
        {"no credentials", nullptr, R"({"action":"list"})", 401, "Bearer", "", ""},
        {"no credentials, bad body", nullptr, "{", 401, "Bearer", "", ""},
        {"wrong token", "Bearer nope", R"({"action":"list"})", 401, R"(Bearer error="invalid_token")", "", ""},
        {"wrong token, unknown action", "Bearer nope", R"({"action":"x"})", 401, R"(Bearer error="invalid_token")",
         "", ""},
        {"malformed header", "Basic Y2k6eA==", R"({"action":"list"})", 401, R"(Bearer error="invalid_request")", "",
         ""},
        {"empty bearer", "Bearer ", R"({"action":"list"})", 401, R"(Bearer error="invalid_request")", "", ""},
        {"known principal, bad body", "Bearer ci-token", "{", 400, "", "", "ci"},
        {"role too low", "Bearer ci-token", R"({"action":"delete","job_id":"billing-1"})", 403, "", "", "ci"},
        {"job outside the patterns", "Bearer ci-token", R"({"action":"run_now","job_id":"other-1"})", 403, "", "",
         "ci"},
        {"role and pattern allow", "Bearer ci-token", R"({"action":"run_now","job_id":"billing-1"})", 200, "",
         "run_now", "ci"},
        {"scheme in other case", "bearer ci-token", R"({"action":"cancel","job_id":"billing-2"})", 200, "", "cancel",
         "ci"},
        {"admin anywhere", "Bearer admin-token", R"({"action":"delete","job_id":"other-1"})", 200, "", "delete",
         "ops"},
        {"unknown action of a principal", "Bearer ci-token", R"({"action":"x"})", 200, "", "", "ci"},
    };
    // The screens keep a plain pointer to this holder, so it is declared outside the loop and
    // outlives them all.
    const access::RulesHolder rules = testRules();
    for (const Case& c : cases) {
        FakeActions actions;
        platform::http::Fields headers;
        if (c.authorization) headers.set(boost::beast::http::field::authorization, c.authorization);
        auto req = platform::http::Request::Make("POST", "/jobs", std::move(headers), c.body);
        ASSERT_TRUE(req.has_value()) << c.name;
        std::vector<std::string> counted;  // principal, job of each answer
        platform::http::ResponseWriter w;
        auto work = screenBoth(JobsScreen(actions, [&counted](const request::Answer& a) {
            counted.push_back(std::string(a.principal));
        }, &rules), *req, w);
        // No work is left after a 400, 401, 403 or an unknown action; those answers are already in
        // the writer.
        if (work) work(*req, w);
        EXPECT_EQ(w.Status(), c.status) << c.name;
        EXPECT_EQ(w.Header("Content-Type"), "application/json") << c.name;
        // An empty expectation means the challenge header must be missing, so a 403 or 400 does
        // not ask a known caller to authenticate again.
        EXPECT_EQ(w.Header("WWW-Authenticate"), c.challenge) << c.name;
        EXPECT_EQ(actions.last(), c.ran) << c.name;
        // A vector with one empty string stands for one answer to an unidentified caller; an empty
        // vector would mean that nothing was counted.
        EXPECT_EQ(counted, std::vector<std::string>{c.principal}) << c.name;
        // No answer ever carries a presented token.
        for (const char* token : {"ci-token", "admin-token", "nope", "Y2k6eA"}) {
            // The last text searched for is the Basic row's credential without its padding, so it
            // would be found with or without the trailing signs.
            EXPECT_EQ(w.Body().find(token), std::string::npos) << c.name << ": " << w.Body();
        }
        if (c.status == 403) {
            EXPECT_TRUE(w.Body().starts_with(R"({"success":false,"message":"Forbidden: )")) << c.name << w.Body();
        }
    }
}

// What needs no body is answered from the header, so a refused caller's body
// is never read: another method, two Authorization fields, credentials of no
// principal. The rest waits for the body.
TEST(JobsEndpoint, TheHeaderAloneDecidesWhoAsks) {
    struct Case {
        const char* name;
        const char* method;
        // Each entry becomes an Authorization field of its own; an empty list sends none.
        std::vector<const char*> authorizations;
        const access::RulesHolder* rules;
        int status;       // 0: the header stage hands on to the body stage
        const char* body;  // the header stage's answer
    };
    const access::RulesHolder rules = testRules();
    // A holder without rules. The header stage then skips the credential checks altogether, which
    // is why two Authorization fields pass under it but are a 400 under `rules`.
    const access::RulesHolder open;
    // One text for both a missing and a wrong token, so the message does not tell a caller which
    // of the two it was.
    const char* unauthorized =
        "{\"success\":false,\"message\":\"Unauthorized: a valid bearer token or client certificate is required\"}\n";
    // The GET row sends no credentials and still expects 405, not 401, because the method is
    // checked first. An empty second field still counts as a second one.
    const Case cases[] = {
        {"no credentials", "POST", {}, &rules, 401, unauthorized},
        {"wrong token", "POST", {"Bearer nope"}, &rules, 401, unauthorized},
        {"two tokens", "POST", {"Bearer ci-token", "Bearer admin-token"}, &rules, 400,
         "{\"success\":false,\"message\":\"Invalid request: more than one Authorization header\"}\n"},
        {"two, one empty", "POST", {"Bearer ci-token", ""}, &rules, 400,
         "{\"success\":false,\"message\":\"Invalid request: more than one Authorization header\"}\n"},
        {"not POST", "GET", {}, &rules, 405, "{\"success\":false,\"message\":\"Method not allowed\"}\n"},
        {"a principal", "POST", {"Bearer ci-token"}, &rules, 0, ""},
        {"open", "POST", {}, &open, 0, ""},
        {"open, two headers", "POST", {"Bearer a", "Bearer b"}, &open, 0, ""},
    };
    for (const Case& c : cases) {
        FakeActions actions;
        platform::http::Fields headers;
        // `insert` adds a field beside one of the same name; `set` would replace it, and the rows
        // with two fields would then send only the last.
        for (const char* value : c.authorizations) headers.insert(boost::beast::http::field::authorization, value);
        auto req = platform::http::Request::Make(c.method, "/jobs", std::move(headers), R"({"action":"list"})");
        ASSERT_TRUE(req.has_value());
        platform::http::ResponseWriter w;
        int counted = 0;
        // Calls the header stage alone. `next` is never run, so whatever was written or counted
        // comes from the header stage.
        platform::http::BodyScreen next = JobsScreen(actions, [&counted](const request::Answer&) { ++counted; }, c.rules)(*req, w);
        EXPECT_EQ(next == nullptr, c.status != 0) << c.name;
        if (c.status == 0) {
            // Handing on must leave no trace: nothing written and nothing counted, as the later
            // stage will give the one answer.
            EXPECT_EQ(w.Body(), "") << c.name;
            EXPECT_EQ(counted, 0) << c.name;
            continue;
        }
        EXPECT_EQ(w.Status(), c.status) << c.name;
        EXPECT_EQ(w.Header("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(w.Body(), c.body) << c.name;
        EXPECT_EQ(counted, 1) << c.name;
    }
}

// A principal limited to some jobs lists only those; one of every job, and an
// open API, list them all.
TEST(JobsEndpoint, ListingsShowOnlyTheJobsThePrincipalSees) {
    const access::RulesHolder rules = testRules();
    const access::RulesHolder open;
    struct Case {
        const char* token;
        const access::RulesHolder* rules;
        const char* jobs;  // the ids answered, in the body's form
    };
    const Case cases[] = {
        {"ci-token", &rules, R"([{"id":"billing-1")"},
        {"admin-token", &rules, R"([{"id":"billing-1")"},
        {nullptr, &open, R"([{"id":"billing-1")"},
    };
    for (const Case& c : cases) {
        FakeActions actions;
        // The fake lists these jobs for every caller, so a job missing from the body was removed
        // while the answer was written.
        actions.listed = {"billing-1", "other-1", "billing-2"};
        platform::http::Fields headers;
        if (c.token) headers.set(boost::beast::http::field::authorization, std::string("Bearer ") + c.token);
        auto req = platform::http::Request::Make("POST", "/jobs", std::move(headers), R"({"action":"list"})");
        ASSERT_TRUE(req.has_value());
        platform::http::ResponseWriter w;
        // The empty observer also shows that an answer is written when nobody is to be told of it.
        auto work = screenBoth(JobsScreen(actions, {}, c.rules), *req, w);
        ASSERT_TRUE(work);
        work(*req, w);
        const std::string body(w.Body());
        // The expected text opens the array, so "billing-1" has to come first: filtering keeps the
        // order of the jobs that remain.
        EXPECT_NE(body.find(c.jobs), std::string::npos) << body;
        EXPECT_NE(body.find(R"("id":"billing-2")"), std::string::npos) << body;
        // The null check comes first because a string_view must not be built from a null pointer,
        // and the open row has no token.
        const bool limited = c.token && std::string_view(c.token) == "ci-token";
        // Checks both directions: "other-1" must be missing for "ci" and present for the other
        // two.
        EXPECT_EQ(body.find(R"("id":"other-1")") == std::string::npos, limited) << body;
    }
}

// The handler reads nothing of the request, so an unusual method such as "BREW", a query string
// and a body that is not JSON must all get the same answer.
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
