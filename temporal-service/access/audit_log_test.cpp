#include "temporal-service/access/audit_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temporal-service/api/actions.h"

namespace drelk::access {
namespace {

// The log's lines, written at the second the test sets.
struct Written {
    std::vector<std::string> lines;
    std::int64_t second = 100;
    AuditLog log{[this](std::string_view line) { lines.emplace_back(line); }, [this] { return second; }};
};

request::Answer refused() { return request::Answer{.status = 401}; }

// The identity of the table's row of `name`.
const request::Action* row(std::string_view name) {
    const api::Action* a = api::FindAction(name);
    return a ? &a->what : nullptr;
}

// Refused credentials are told at most once a second, each line with how many
// came since the one before; the first refusal after a quiet while is told at once.
TEST(AuditLog, TellsRefusedCredentialsAtMostOnceASecond) {
    struct Step {
        std::int64_t second;
        int refusals;
        std::vector<std::string> lines;  // written by this step
    };
    const auto line = [](int n) {
        return "Refused credentials on /jobs: " + std::to_string(n) + " request(s) since the last such line";
    };
    const Step steps[] = {
        {100, 1, {line(1)}},
        {100, 4, {}},
        {101, 1, {line(5)}},  // the four of second 100, and this one
        {101, 2, {}},
        {105, 3, {line(3)}},  // the two left over, and the first of these
        {106, 0, {}},
        {106, 1, {line(3)}},
    };
    Written w;
    std::size_t seen = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "second " << s.second);
        w.second = s.second;
        for (int i = 0; i < s.refusals; ++i) w.log(refused());
        const std::vector<std::string> written(w.lines.begin() + static_cast<std::ptrdiff_t>(seen), w.lines.end());
        EXPECT_EQ(written, s.lines);
        seen = w.lines.size();
    }
}

// One audit line for each action on jobs that ran or that the rules refused,
// by a named principal; nothing for reads, for answers that ran nothing, or
// when the API is open.
TEST(AuditLog, WritesOneLineForEachActionOnJobs) {
    const request::Action* runNow = row("run_now");
    const request::Action* create = row("create");
    const request::Action* list = row("list");
    ASSERT_TRUE(runNow && create && list);
    struct Case {
        const char* name;
        request::Answer answer;
        const char* line;  // nullptr: none
    };
    const Case cases[] = {
        {"success",
         {.status = 200, .action = runNow, .ran = true, .succeeded = true, .principal = "ci", .jobID = "nightly"},
         R"(Audit: principal="ci" action=run_now job="nightly" outcome="success")"},
        {"failure",
         {.status = 200, .action = create, .ran = true, .principal = "ops", .jobID = "x", .message = "Missing job_id"},
         R"(Audit: principal="ops" action=create job="x" outcome="failure: Missing job_id")"},
        {"forbidden", {.status = 403, .action = create, .principal = "ci", .jobID = "a \"b\"", .message = "Forbidden"},
         R"(Audit: principal="ci" action=create job="a \"b\"" outcome="forbidden")"},
        {"a read", {.status = 200, .action = list, .ran = true, .succeeded = true, .principal = "ci"}, nullptr},
        {"unknown action", {.status = 200, .principal = "ci", .jobID = "x"}, nullptr},
        {"bad settings", {.status = 400, .action = create, .principal = "ops", .jobID = "x"}, nullptr},
        {"open API", {.status = 200, .action = runNow, .ran = true, .succeeded = true, .jobID = "nightly"}, nullptr},
    };
    for (const Case& c : cases) {
        Written w;
        w.log(c.answer);
        EXPECT_EQ(w.lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.name;
    }
}

// A principal refused an action over and over writes at most 20 lines a
// second (the first of a later second says how many went untold), and a
// caller's long id is cut.
TEST(AuditLog, ForbiddenActionsAtMostTwentyLinesASecondAndLongIdsCut) {
    const request::Action* del = row("delete");
    ASSERT_TRUE(del);
    Written w;
    const std::string huge(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) w.log({.status = 403, .action = del, .principal = "reader", .jobID = huge});
    w.second = 101;
    w.log({.status = 403, .action = del, .principal = "reader", .jobID = "a"});
    const std::string cut = std::string(128, 'x') + "...(+" + std::to_string((1 << 20) - 128) + " bytes)";
    ASSERT_EQ(w.lines.size(), 21u);
    EXPECT_EQ(w.lines[0], "Audit: principal=\"reader\" action=delete job=\"" + cut + "\" outcome=\"forbidden\"");
    EXPECT_EQ(w.lines[20], "Audit: principal=\"reader\" action=delete job=\"a\" outcome=\"forbidden\" "
                           "refused_since_last=30");
}

}  // namespace
}  // namespace drelk::access
