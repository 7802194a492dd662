/*
 * Runs each table row through the whole path of a request: the access file is parsed, credentials
 * are taken from a built request, the rules decide, and a refusal is written to a response.
 * Status, headers and body are then compared with the row.
 */
#include "temporal-service/access/http_access.h"

#include <gtest/gtest.h>

#include "temporal-service/api/actions.h"

#include <string>

namespace drelk::access {
namespace {

// The identity of the table's row of `name` (null: no such action), as the endpoint hands it on.
const request::Action* row(std::string_view name) {
    const api::Action* a = api::FindAction(name);
    return a ? &a->what : nullptr;
}

// `printf %s dash-token | sha256sum`
constexpr const char* kFile = R"([[principal]]
name = "dash"
token_sha256 = "0a1be3282471dc6eef24ada1aec827fada31f7dc6d7a229ed202fa5993890018"
role = "read"
jobs = ["billing-*"]

[[principal]]
name = "ops"
client_cert_cn = "ops"
role = "admin"
jobs = ["*"]
)";

// An `authorization` of nullopt sends no header, while "" sends an empty one; the two expect
// different challenges. `message` is spelled as it stands in the JSON body, escapes included.
struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::optional<std::string> certCN;
    const char* action;
    const char* job;
    int status;
    const char* challenge;  // WWW-Authenticate; "" when none
    const char* message;
};

class RefusalTest : public testing::TestWithParam<Case> {};

TEST_P(RefusalTest, AnswersAsTheDocumentSays) {
    const Case& c = GetParam();
    auto rules = Rules::Parse(kFile, "access.toml");
    ASSERT_TRUE(rules.has_value()) << rules.error().text();
    platform::http::Fields headers;
    if (c.authorization) headers.set(boost::beast::http::field::authorization, *c.authorization);
    auto req = platform::http::Request::Make("POST", "/jobs", headers, "{}");
    ASSERT_TRUE(req.has_value());
    const Verdict v = rules->Decide(CredentialsOf(*req, c.certCN), row(c.action), c.job);
    ASSERT_EQ(v.HttpStatus(), c.status) << v.Message();
    // An allowed row has no refusal to write, so its challenge and message go unchecked.
    if (v.Allowed()) return;
    platform::http::ResponseWriter w;
    WriteRefusal(w, v);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(w.Header("WWW-Authenticate"), c.challenge);
    EXPECT_EQ(w.Body(), std::string("{\"success\":false,\"message\":\"") + c.message + "\"}\n");
    // The token is what follows the first space: "Bearer s3cret-guess" gives "s3cret-guess".
    // Without a space, npos + 1 wraps to 0 and the whole value is searched for. An empty value is
    // skipped because an empty string is found in any body.
    if (c.authorization && !c.authorization->empty()) {
        EXPECT_EQ(std::string(w.Body()).find(c.authorization->substr(c.authorization->find(' ') + 1)),
                  std::string::npos);
    }
}

// The last two rows part the two reasons for a 403: "history" fails on the job, as "<x>" does not
// match "billing-*", while "delete" fails on the role although "billing-1" does match. Row names
// become test names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusalTest,
    testing::Values(
        Case{"NoCredentials", std::nullopt, std::nullopt, "list", "", 401, "Bearer",
             "Unauthorized: a valid bearer token or client certificate is required"},
        Case{"EmptyHeader", "", std::nullopt, "list", "", 401, "Bearer error=\"invalid_request\"",
             "Unauthorized: a valid bearer token or client certificate is required"},
        Case{"WrongToken", "Bearer s3cret-guess", std::nullopt, "list", "", 401, "Bearer error=\"invalid_token\"",
             "Unauthorized: a valid bearer token or client certificate is required"},
        Case{"UnknownCertificate", std::nullopt, "mallory", "list", "", 401, "Bearer",
             "Unauthorized: a valid bearer token or client certificate is required"},
        Case{"CertificateAdmin", std::nullopt, "ops", "delete", "nightly", 200, "", ""},
        Case{"EscapedJobInMessage", "Bearer dash-token", std::nullopt, "history", "<x>", 403, "",
             "Forbidden: 'dash' may not use action 'history' on job '\\u003cx\\u003e'"},
        Case{"RoleOfToken", "Bearer dash-token", std::nullopt, "delete", "billing-1", 403, "",
             "Forbidden: role 'read' of 'dash' does not allow action 'delete'"}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace drelk::access
