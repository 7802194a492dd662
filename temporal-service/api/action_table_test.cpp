// The table of actions against the parts that read it: every row dispatches
// at the endpoint to its own action, has a decision in the access rules by its
// role and job, a metrics label, and its line in the audit log when it changes
// jobs; a name that is no row is unknown to all of them.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temporal-service/access/access_rules.h"
#include "temporal-service/access/audit_log.h"
#include "temporal-service/api/actions.h"
#include "temporal-service/api/jobs_endpoint.h"
#include "temporal-service/metrics/http_counters.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/testing/recording_actions.h"

namespace drelk::api {
namespace {

using access::Role;

// One principal of each role; "run" is limited to the jobs "billing-*".
// Hashes by `printf %s <token> | sha256sum`.
access::RulesHolder rulesOfEveryRole() {
    auto rules = access::Rules::Parse(R"([[principal]]
name = "reader"
token_sha256 = "0328587016f9e316b9c31c94f944a2c453e1494a564062b5eab68039c75b58bf"
role = "read"
jobs = ["*"]

[[principal]]
name = "runner"
token_sha256 = "80dac8af3279f0a4db7404a9d9913e117d623bfcae5e6793ec217d49730c379c"
role = "run"
jobs = ["billing-*"]

[[principal]]
name = "admin"
token_sha256 = "10a4c7c9fc5206d6f36dc6944a81bb6f4a3cb0e25014ae3b12e6c3e52712292a"
role = "admin"
jobs = ["*"]
)",
                                      "access.toml");
    EXPECT_TRUE(rules.has_value()) << rules.error().text();
    return access::RulesHolder(std::make_shared<const access::Rules>(std::move(*rules)));
}

// What the endpoint did with one request.
struct Outcome {
    int status = 0;
    std::string body;
    std::vector<std::string> ran;  // the actions asked, in order
    const request::Action* toldAction = nullptr;
    bool toldRan = false;
    std::string metrics;             // the exposition after counting the answer
    std::vector<std::string> audit;  // the audit log's lines
};

Outcome ask(const access::RulesHolder& rules, const std::string& token, const std::string& body) {
    testing::RecordingActions actions;
    metrics::Metrics m;
    Outcome out;
    access::AuditLog audit([&out](std::string_view line) { out.audit.emplace_back(line); }, [] { return 0; });
    platform::http::Fields headers;
    headers.set(boost::beast::http::field::authorization, "Bearer " + token);
    auto req = platform::http::Request::Make("POST", "/jobs", std::move(headers), body);
    EXPECT_TRUE(req.has_value());
    platform::http::ResponseWriter w;
    // Both stages of the screen, then the work they hand on, as the server runs them.
    platform::http::BodyScreen next = JobsScreen(actions, [&](const request::Answer& a) {
        out.toldAction = a.action;
        out.toldRan = a.ran;
        metrics::CountJobsAnswer(m, a);
        audit(a);
    }, &rules)(*req, w);
    if (auto work = next ? next(*req, w) : nullptr) work(*req, w);
    out.status = w.Status();
    out.body = std::string(w.Body());
    for (const auto& call : actions.calls) out.ran.push_back(call.action);
    out.metrics = m.Text();
    return out;
}

// The value of one series in the exposition; -1 when it is not there.
double sample(const std::string& text, const std::string& series) {
    const std::string prefix = series + " ";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.starts_with(prefix)) return std::stod(line.substr(prefix.size()));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return -1;
}

std::string actionSeries(std::string_view label, bool success) {
    return "drelk_job_actions_total{action=\"" + std::string(label) + "\",outcome=\"" +
           (success ? "success" : "failure") + "\"}";
}

TEST(ActionTable, EveryRowIsOneActionEverywhere) {
    const access::RulesHolder rules = rulesOfEveryRole();
    std::set<std::string_view> names, labels;
    ASSERT_FALSE(AllActions().empty());
    for (const Action& row : AllActions()) {
        SCOPED_TRACE(std::string(row.what.name));
        EXPECT_TRUE(names.insert(row.what.name).second) << "two rows of one name";
        EXPECT_TRUE(labels.insert(row.what.metricsLabel).second) << "two rows of one label";
        EXPECT_EQ(FindAction(row.what.name), &row);
        ASSERT_NE(row.run, nullptr);
        const std::string body = R"({"action":")" + std::string(row.what.name) + R"(","job_id":"billing-1"})";

        // The endpoint runs the row's own action and answers what it said;
        // the observer is told the row; the metrics count it under its label;
        // the audit log writes it when it changes jobs.
        const Outcome admin = ask(rules, "admin-token", body);
        EXPECT_EQ(admin.status, 200);
        EXPECT_EQ(admin.ran, std::vector<std::string>{std::string(row.what.name)});
        EXPECT_EQ(admin.body, R"({"success":true,"message":"ran )" + std::string(row.what.name) + "\"}\n");
        EXPECT_EQ(admin.toldAction, &row.what);
        EXPECT_TRUE(admin.toldRan);
        EXPECT_EQ(sample(admin.metrics, actionSeries(row.what.metricsLabel, true)), 1) << admin.metrics;
        EXPECT_EQ(sample(admin.metrics, actionSeries(row.what.metricsLabel, false)), 0) << admin.metrics;
        EXPECT_EQ(admin.audit.size(), row.what.changesJobs ? 1u : 0u);

        // The rules decide by the row's role, and by its job when it acts on one.
        struct Asker {
            const char* token;
            Role role;
            const char* job;
            bool jobCovered;
        };
        const Asker askers[] = {
            {"read-token", Role::kRead, "billing-1", true},
            {"run-token", Role::kRun, "billing-1", true},
            {"run-token", Role::kRun, "other-1", false},
            {"admin-token", Role::kAdmin, "other-1", true},
        };
        for (const Asker& a : askers) {
            SCOPED_TRACE(std::string(a.token) + " on " + a.job);
            const bool allowed = a.role >= row.what.role && (a.jobCovered || !row.what.onOneJob);
            const Outcome o =
                ask(rules, a.token, R"({"action":")" + std::string(row.what.name) + R"(","job_id":")" + a.job + "\"}");
            EXPECT_EQ(o.status, allowed ? 200 : 403) << o.body;
            EXPECT_EQ(o.ran.size(), allowed ? 1u : 0u);
            EXPECT_EQ(o.toldAction, &row.what);
            EXPECT_EQ(o.audit.size(), row.what.changesJobs ? 1u : 0u);
            if (!allowed) {
                EXPECT_NE(o.body.find("'" + std::string(row.what.name) + "'"), std::string::npos) << o.body;
            }
        }
    }
    // Every series of drelk_job_actions_total is one of a row.
    const std::string text = metrics::Metrics().Text();
    std::size_t series = 0;
    for (std::size_t at = text.find("\ndrelk_job_actions_total{"); at != std::string::npos;
         at = text.find("\ndrelk_job_actions_total{", at + 1)) {
        ++series;
    }
    EXPECT_EQ(series, 2 * AllActions().size()) << text;
}

// whoami answers who the rules took the caller for, whatever the role: the
// endpoint hands the identity on with the request, and the action answers it.
TEST(ActionTable, WhoAmIAnswersTheCallerAsTheRulesKnowIt) {
    const access::RulesHolder locked = rulesOfEveryRole();
    const access::RulesHolder open;
    struct Case {
        const access::RulesHolder* rules;
        const char* token;
        const char* want;
    };
    const Case cases[] = {
        {&locked, "read-token", R"("data":{"principal":"reader","role":"read","jobs":["*"]})"},
        {&locked, "run-token", R"("data":{"principal":"runner","role":"run","jobs":["billing-*"]})"},
        {&locked, "admin-token", R"("data":{"principal":"admin","role":"admin","jobs":["*"]})"},
        {&open, "", R"("data":{"principal":"","role":"admin","jobs":["*"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        testing::RecordingActions recorded;
        metrics::Metrics m;
        platform::http::Fields headers;
        if (*c.token != '\0') headers.set(boost::beast::http::field::authorization, std::string("Bearer ") + c.token);
        auto req = platform::http::Request::Make("POST", "/jobs", std::move(headers), R"({"action":"whoami"})");
        ASSERT_TRUE(req.has_value());
        platform::http::ResponseWriter w;
        platform::http::BodyScreen next = JobsScreen(recorded, [](const request::Answer&) {}, c.rules)(*req, w);
        if (auto work = next ? next(*req, w) : nullptr) work(*req, w);
        ASSERT_EQ(recorded.calls.size(), 1u);
        // The action itself, as every JobActions answers it unless it overrides it.
        const JobRequest& asked = recorded.calls[0].request;
        ActionResult answer = recorded.JobActions::whoAmI(asked);
        ASSERT_TRUE(answer.has_value());
        const std::string body = WriteJobResponse(JobResponse{.Success = true, .Data = answer->Data});
        EXPECT_NE(body.find(c.want), std::string::npos) << body;
    }
}

TEST(ActionTable, ANameThatIsNoRowIsUnknownEverywhere) {
    const access::RulesHolder rules = rulesOfEveryRole();
    for (const char* name : {"explode", "LIST", "run-now", "list ", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FindAction(name), nullptr);
        // Any known principal is told it is unknown; nothing runs or is counted.
        const Outcome o = ask(rules, "read-token", R"({"action":")" + std::string(name) + R"(","job_id":"x"})");
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, R"({"success":false,"message":"Unknown action: )" + std::string(name) + "\"}\n");
        EXPECT_TRUE(o.ran.empty());
        EXPECT_EQ(o.toldAction, nullptr);
        EXPECT_FALSE(o.toldRan);
        EXPECT_TRUE(o.audit.empty());
        EXPECT_EQ(o.metrics.find("action=\"" + std::string(name) + "\""), std::string::npos);
        EXPECT_EQ(sample(o.metrics, R"(drelk_http_requests_total{route="/jobs",status="200"})"), 1);
    }
}

}  // namespace
}  // namespace drelk::api
