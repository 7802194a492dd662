/*
 * Tests the access rules from the file's text to the verdict, without a server. One sample file
 * with four principals feeds most tests: tables of cases check decisions, Authorization headers
 * and faulty files, and single tests cover what a table does not show. The holder tests write real
 * files and reload them, with failures and with threads deciding at the same time. Several
 * expectations count on the exact layout of the sample file, such as its line numbers and its
 * single read role.
 */
#include "temporal-service/access/access_rules.h"

#include <gtest/gtest.h>

#include "temporal-service/api/actions.h"
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace drelk::access {
namespace {

// The identity of the table's row of `name` (null: no such action), as the endpoint hands it on.
const request::Action* row(std::string_view name) {
    // Null is a meaningful result here: Decide then checks the principal alone, which the
    // "explode" rows rely on.
    const api::Action* a = api::FindAction(name);
    return a ? &a->what : nullptr;
}

// Hashes by sha256sum(1): `printf %s ci-token | sha256sum`.
constexpr const char* kCiHash = "948b8c2427cd29047839b8e4a27a08763f8befbafa86be5cce8e46217d75e58a";
// Being in upper case, this hash takes the A to F branch of the hex reader, so a successful login
// as the reader also shows that letter case does not matter.
constexpr const char* kReaderHash = "BA5005A40CF5212E4AC0190104CC127EDAB013294BB71279A975B27A80982D45";  // upper case
constexpr const char* kAdminHash = "10a4c7c9fc5206d6f36dc6944a81bb6f4a3cb0e25014ae3b12e6c3e52712292a";

std::string accessFile() {
    return std::string(R"(# the operator's principals
[[principal]]
name = "ci"
token_sha256 = ")") + kCiHash + R"("
role = "run"
jobs = ["billing-*", "report-[0-9]"]

[[principal]]
name = "reader"
token_sha256 = ")" + kReaderHash + R"("
role = "read"
jobs = ["*"]

[[principal]]
name = "admin"
token_sha256 = ")" + kAdminHash + R"("
role = "admin"
jobs = ["*"]

[[principal]]
name = "ops"
client_cert_cn = "ops.example"
role = "admin"
jobs = ["ops-*"]
)";
}

// Parses the sample afresh on each call, so tests share no state. EXPECT is used because a fatal
// ASSERT cannot stand in a function that returns a value.
Rules rules() {
    auto r = Rules::Parse(accessFile(), "access.toml");
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return *r;
}

// The header string is a temporary, which is enough because Credentials keeps its own copy of the
// token. No certificate is passed, so the token alone decides.
Credentials bearer(std::string_view token) { return Credentials::FromRequest("Bearer " + std::string(token), {}); }

// One row per principal × action × job: what the rules decide.
struct DecideCase {
    const char* token;   // bearer token; nullptr: the client certificate below
    const char* certCN;  // verified client certificate CN; nullptr: none
    const char* action;
    // A view with its own length, so that an id can hold a NUL: "report-3", the NUL and "other"
    // make 8 + 1 + 5 = 14 characters.
    std::string_view job;
    int status;          // 200, 401 or 403
};

class DecideTest : public testing::TestWithParam<DecideCase> {};

// Runs one row of the table through FromRequest and Decide, the two calls a caller makes for a
// request, and checks the verdict's text as well as its status.
TEST_P(DecideTest, DecidesByRoleActionAndPattern) {
    const DecideCase& c = GetParam();
    // A null pointer in the row becomes an absent header or certificate, which is not the same as
    // an empty one. The temporary strings last until the call returns, and the credentials hold
    // copies.
    const Credentials creds = Credentials::FromRequest(
        c.token ? std::optional<std::string>("Bearer " + std::string(c.token)) : std::nullopt,
        c.certCN ? std::optional<std::string_view>(c.certCN) : std::nullopt);
    const Verdict v = rules().Decide(creds, row(c.action), c.job);
    // The verdict's message is printed on a failure, since the row alone does not tell which check
    // refused.
    EXPECT_EQ(v.HttpStatus(), c.status) << v.Message();
    EXPECT_EQ(v.Allowed(), c.status == 200);
    if (c.status == 403) {
        // The refusal names the action, and never the token nor another job.
        EXPECT_NE(v.Message().find(std::string("'") + c.action + "'"), std::string::npos) << v.Message();
        // For ci asking to delete, the text is "Forbidden: role 'run' of 'ci' does not allow
        // action 'delete'". It names the caller's role and name but says nothing of how the caller
        // logged in.
        EXPECT_EQ(v.Message().find("token"), std::string::npos) << v.Message();
        // A refusal over a job must not list the globs that would have been accepted.
        EXPECT_EQ(v.Message().find("billing-*"), std::string::npos) << v.Message();
        if (c.token) {
            EXPECT_EQ(v.Message().find(c.token), std::string::npos) << v.Message();
        }
    }
    if (c.status == 401) {
        // A caller who was not identified has no name to report, even when the certificate
        // presented with a wrong token is a known one.
        EXPECT_TRUE(v.PrincipalName().empty());
    }
}

// Every action under every role, in and out of the principal's patterns.
std::vector<DecideCase> decideCases() {
    const char* actions[] = {"list",   "history", "run_now", "cancel",  "backfill",
                             "create", "update",  "delete",  "pause",   "unpause"};
    // Gives the least role for an action: 0 for read, 1 for run, 2 for admin. It is written out
    // here and not taken from the table of actions, so a role changed there by mistake makes rows
    // fail.
    auto level = [](std::string_view a) {
        if (a == "list" || a == "history") return 0;
        if (a == "run_now" || a == "cancel" || a == "backfill") return 1;
        return 2;
    };
    std::vector<DecideCase> out;
    for (const char* a : actions) {
        const int need = level(a);
        // reader: role read, every job.
        out.push_back({"reader-token", nullptr, a, "nightly", need <= 0 ? 200 : 403});
        // ci: role run, billing-* and report-[0-9] only.
        out.push_back({"ci-token", nullptr, a, "billing-7", need <= 1 ? 200 : 403});
        // Covered by the second glob of ci, where the bracket stands for exactly one digit; the
        // first row for ci uses the other glob.
        out.push_back({"ci-token", nullptr, a, "report-3", need <= 1 ? 200 : 403});
        // A job outside the patterns: forbidden, except the listing (filtered).
        out.push_back({"ci-token", nullptr, a, "nightly", std::string_view(a) == "list" ? 200 : 403});
        // One digit too many for the glob, which must match the id to its end.
        out.push_back({"ci-token", nullptr, a, "report-33", std::string_view(a) == "list" ? 200 : 403});
        // The glob must match from the first character too; finding "billing-" further on is not
        // enough.
        out.push_back({"ci-token", nullptr, a, "xbilling-7", std::string_view(a) == "list" ? 200 : 403});
        // A pattern matches the whole id: what follows a NUL counts too.
        out.push_back({"ci-token", nullptr, a, std::string_view("report-3\0other", 14),
                       std::string_view(a) == "list" ? 200 : 403});
        // admin: everything, every job.
        out.push_back({"admin-token", nullptr, a, "nightly", 200});
        // ops, by client certificate: admin of ops-* only.
        out.push_back({nullptr, "ops.example", a, "ops-db", 200});
        // The admin role does not widen the job list: outside ops-* this principal is refused
        // everything but the listing.
        out.push_back({nullptr, "ops.example", a, "billing-7", std::string_view(a) == "list" ? 200 : 403});
        // Nobody known.
        out.push_back({"wrong-token", nullptr, a, "nightly", 401});
        // A verified certificate is not enough in itself; its CN must belong to a principal.
        out.push_back({nullptr, "someone.else", a, "ops-db", 401});
        out.push_back({nullptr, nullptr, a, "nightly", 401});
        // A wrong token is refused even with a valid client certificate.
        out.push_back({"wrong-token", "ops.example", a, "ops-db", 401});
    }
    // A name that is no action needs only a known principal: the endpoint
    // answers it "Unknown action".
    out.push_back({"reader-token", nullptr, "explode", "nightly", 200});
    // The caller is checked before the action, so a stranger gets 401 and does not learn whether
    // the action exists.
    out.push_back({"wrong-token", nullptr, "explode", "nightly", 401});
    return out;
}

// No name generator is given, so the cases are numbered by their position in the table.
INSTANTIATE_TEST_SUITE_P(Table, DecideTest, testing::ValuesIn(decideCases()));

// A listing concerns no single job, so Decide accepts the empty id and the caller filters the jobs
// with Sees afterwards.
TEST(VerdictTest, ListingShowsOnlyMatchingJobs) {
    const Verdict ci = rules().Decide(bearer("ci-token"), row("list"), "");
    ASSERT_TRUE(ci.Allowed());
    EXPECT_EQ(ci.PrincipalName(), "ci");
    EXPECT_TRUE(ci.Sees("billing-1"));
    EXPECT_TRUE(ci.Sees("report-9"));
    // The bracket takes the "1" and leaves the "0" unmatched.
    EXPECT_FALSE(ci.Sees("report-10"));
    EXPECT_FALSE(ci.Sees("nightly"));
    // Neither glob of ci can match an empty id, as both begin with fixed text.
    EXPECT_FALSE(ci.Sees(""));
    const Verdict reader = rules().Decide(bearer("reader-token"), row("list"), "");
    EXPECT_TRUE(reader.Sees("nightly"));
    EXPECT_TRUE(Verdict::Open().Sees("anything"));
    // A refused verdict has no job list, which would mean every job; Sees must go by the outcome
    // before the list.
    EXPECT_FALSE(rules().Decide(bearer("nope"), row("list"), "").Sees("nightly"));
}

// The Authorization header's forms.
struct CredentialCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // Absent and empty differ: no header gives the plain challenge, while an empty header is
    // malformed and gives invalid_request.
    std::optional<std::string> header;
    int status;             // of a "list" by these credentials
    const char* challenge;  // WWW-Authenticate of a 401
};

class CredentialTest : public testing::TestWithParam<CredentialCase> {};

// The listing needs only the lowest role and no job, so the status depends on the header alone.
TEST_P(CredentialTest, ReadsTheAuthorizationHeader) {
    const CredentialCase& c = GetParam();
    const Verdict v = rules().Decide(Credentials::FromRequest(c.header, {}), row("list"), "");
    EXPECT_EQ(v.HttpStatus(), c.status) << v.Message();
    EXPECT_EQ(v.Challenge(), c.challenge);
    if (v.HttpStatus() == 401) {
        EXPECT_EQ(v.Message().find("token\""), std::string::npos);
        // An empty header must be left out, because find() of an empty string succeeds at position
        // 0 and the check below would fail.
        if (c.header && !c.header->empty()) {
            EXPECT_EQ(v.Message().find(*c.header), std::string::npos);
        }
    }
}

// The malformed rows stop at different steps. "Bearer" and "Bearer " are not longer than the 7
// characters of the scheme; "Bearerreader-token" has an "r" where the space must be; "TwoWords"
// keeps a blank inside the token. The NUL row gives its length, 7 + 12 + 1 = 20, so that the NUL
// is kept and changes the hash. A stored hash sent as the token is hashed again and so does not
// match itself.
INSTANTIATE_TEST_SUITE_P(
    Table, CredentialTest,
    testing::Values(CredentialCase{"Valid", "Bearer reader-token", 200, ""},
                    CredentialCase{"SchemeInLowerCase", "bearer reader-token", 200, ""},
                    CredentialCase{"SchemeInUpperCase", "BEARER reader-token", 200, ""},
                    CredentialCase{"TrailingSpace", "Bearer reader-token ", 200, ""},
                    CredentialCase{"Missing", std::nullopt, 401, "Bearer"},
                    CredentialCase{"NoScheme", "reader-token", 401, "Bearer error=\"invalid_request\""},
                    CredentialCase{"OtherScheme", "Basic cmVhZGVyLXRva2Vu", 401, "Bearer error=\"invalid_request\""},
                    CredentialCase{"SchemeOnly", "Bearer", 401, "Bearer error=\"invalid_request\""},
                    CredentialCase{"EmptyToken", "Bearer ", 401, "Bearer error=\"invalid_request\""},
                    CredentialCase{"BlankToken", "Bearer    ", 401, "Bearer error=\"invalid_request\""},
                    CredentialCase{"TwoWords", "Bearer reader-token extra", 401, "Bearer error=\"invalid_request\""},
                    CredentialCase{"SchemeGlued", "Bearerreader-token", 401, "Bearer error=\"invalid_request\""},
                    CredentialCase{"WrongToken", "Bearer reader-tokem", 401, "Bearer error=\"invalid_token\""},
                    CredentialCase{"TokenPrefix", "Bearer reader-toke", 401, "Bearer error=\"invalid_token\""},
                    CredentialCase{"TokenWithNul", std::string("Bearer reader-token\0", 20), 401, "Bearer error=\"invalid_token\""},
                    CredentialCase{"HashInsteadOfToken", std::string("Bearer ") + kCiHash, 401, "Bearer error=\"invalid_token\""},
                    CredentialCase{"Empty", "", 401, "Bearer error=\"invalid_request\""}),
    [](const testing::TestParamInfo<CredentialCase>& p) { return p.param.name; });

// Files that must not be accepted: the error names the file and the line.
struct FileCase {
    const char* name;
    std::string text;
    // Holds the line number in most rows, so a message that moves to another line fails as well.
    std::string want;  // a part of the error text
};

class BadFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(BadFileTest, NamesTheLine) {
    const FileCase& c = GetParam();
    auto r = Rules::Parse(c.text, "/etc/access.toml");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    // With position 0, rfind looks only at the start of the text, so this tests a prefix. It holds
    // for errors from the ASCII check, from toml++ and from the reader alike.
    EXPECT_EQ(r.error().text().rfind("/etc/access.toml: line ", 0), 0u) << r.error().text();
}

// A std::string, because the rows join it to string literals with +, which two plain character
// pointers do not allow.
const std::string kHash = kCiHash;

INSTANTIATE_TEST_SUITE_P(
    Table, BadFileTest,
    testing::Values(
        FileCase{"NotToml", "[[principal]]\nname = \"a\nrole = \"read\"\n", "line 2: "},
        FileCase{"Empty", "", "line 1: no [[principal]]"},
        FileCase{"UnknownRole",
                 "[[principal]]\nname = \"a\"\ntoken_sha256 = \"" + kHash + "\"\nrole = \"root\"\n",
                 "line 4: unknown role \"root\" (read, run or admin)"},
        FileCase{"MissingName", "\n[[principal]]\ntoken_sha256 = \"" + kHash + "\"\nrole = \"read\"\n",
                 "line 2: principal without \"name\""},
        FileCase{"EmptyName", "[[principal]]\nname = \"\"\ntoken_sha256 = \"" + kHash + "\"\nrole = \"read\"\n",
                 "line 2: \"name\" must not be empty"},
        FileCase{"MissingRole", "[[principal]]\nname = \"a\"\ntoken_sha256 = \"" + kHash + "\"\n",
                 "line 1: principal without \"role\""},
        FileCase{"NeitherTokenNorCN", "[[principal]]\nname = \"a\"\nrole = \"read\"\n",
                 "line 1: principal \"a\" has neither token_sha256 nor client_cert_cn"},
        FileCase{"ShortHex", "[[principal]]\nname = \"a\"\ntoken_sha256 = \"abc\"\nrole = \"read\"\n",
                 "line 3: \"token_sha256\" must be 64 hex digits"},
        FileCase{"NotHex",
                 "[[principal]]\nname = \"a\"\ntoken_sha256 = \"" + std::string(63, 'a') + "g\"\nrole = \"read\"\n",
                 "line 3: \"token_sha256\" must be 64 hex digits"},
        FileCase{"HashNotString", "[[principal]]\nname = \"a\"\ntoken_sha256 = 12\nrole = \"read\"\n",
                 "line 3: \"token_sha256\" must be a string"},
        FileCase{"DuplicateName",
                 "[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"read\"\njobs = [\"*\"]\n"
                 "[[principal]]\nname = \"a\"\nclient_cert_cn = \"y\"\nrole = \"read\"\njobs = [\"*\"]\n",
                 "line 6: principal \"a\" is defined twice"},
        FileCase{"DuplicateToken",
                 "[[principal]]\nname = \"a\"\ntoken_sha256 = \"" + kHash + "\"\nrole = \"read\"\njobs = [\"*\"]\n"
                 "[[principal]]\nname = \"b\"\ntoken_sha256 = \"" + kHash + "\"\nrole = \"admin\"\njobs = [\"*\"]\n",
                 "line 6: principal \"b\" has the token of another principal"},
        FileCase{"DuplicateCN",
                 "[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"read\"\njobs = [\"*\"]\n"
                 "[[principal]]\nname = \"b\"\nclient_cert_cn = \"x\"\nrole = \"admin\"\njobs = [\"*\"]\n",
                 "line 6: principal \"b\" has the client_cert_cn of another principal"},
        FileCase{"MissingJobs", "[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"read\"\n",
                 "line 1: principal \"a\" has no \"jobs\": list the globs of the jobs it may use, or jobs = [\"*\"] for "
                 "every job"},
        FileCase{"MisspeltJobs",
                 "[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"read\"\njob = [\"b-*\"]\n",
                 "line 5: unknown key \"job\""},
        FileCase{"JobsNotList",
                 "[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"read\"\njobs = \"b-*\"\n",
                 "line 5: \"jobs\" must be a list of globs"},
        FileCase{"EmptyGlob",
                 "[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"read\"\njobs = [\"b-*\", \"\"]\n",
                 "line 5: each of \"jobs\" must be a non-empty string"},
        FileCase{"NonAsciiInString", "[[principal]]\nname = \"Zo\xc3\xab\"\nclient_cert_cn = \"x\"\nrole = \"read\"\n",
                 "line 2: a byte outside ASCII: write other characters as \\uXXXX escapes in a quoted string"},
        // Between tokens: where toml++ 3.3.0 would reach an unreachable point.
        FileCase{"NonAsciiBetweenTokens", "principal \xcc\xae [{ name = \"a\" }]\n", "line 1: a byte outside ASCII"},
        FileCase{"MaxJobsNegative",
                 "[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"admin\"\njobs = [\"*\"]\nmax_jobs = -1\n",
                 "line 6: \"max_jobs\" must be a whole number, 0 or more"},
        FileCase{"MaxJobsText",
                 "[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"admin\"\njobs = [\"*\"]\nmax_jobs = \"5\"\n",
                 "line 6: \"max_jobs\" must be a whole number"},
        FileCase{"MaxJobsFraction",
                 "[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"admin\"\njobs = [\"*\"]\nmax_jobs = 2.5\n",
                 "line 6: \"max_jobs\" must be a whole number"},
        // A misspelt limit must not lift it.
        FileCase{"MisspeltMaxJobs",
                 "[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"admin\"\njobs = [\"*\"]\nmax_job = 5\n",
                 "line 6: unknown key \"max_job\""},
        FileCase{"TopLevelKey", "role = \"admin\"\n", "line 1: unknown key \"role\""},
        FileCase{"PrincipalNotTables", "principal = [1, 2]\n", "line 1: \"principal\" must be written as"}),
    [](const testing::TestParamInfo<FileCase>& p) { return p.param.name; });

// The pasted text has 12 characters, so it fails on its length, and the error must describe the
// expected form without quoting what was found.
TEST(BadFileTest, NeverRepeatsAHashOrToken) {
    // A token pasted where its hash belongs is not echoed into the log.
    auto r = Rules::Parse("[[principal]]\nname = \"a\"\ntoken_sha256 = \"s3cr3t-token\"\nrole = \"read\"\n", "f");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos) << r.error().text();
}

TEST(RulesTest, ReadsAPrincipalAsWritten) {
    const Rules r = rules();
    // Fatal, since the indexing below needs the four principals to be there.
    ASSERT_EQ(r.Principals().size(), 4u);
    const Principal& ci = r.Principals()[0];
    EXPECT_EQ(ci.name, "ci");
    EXPECT_EQ(ci.role, Role::kRun);
    EXPECT_EQ(ci.line, 2);
    ASSERT_TRUE(ci.jobs.has_value());
    EXPECT_EQ(*ci.jobs, (std::vector<std::string>{"billing-*", "report-[0-9]"}));
    // The "*" is kept as an ordinary glob in a list. Comparing the optional with a vector also
    // fails if the list is unset, so the two ways of covering every job stay distinct.
    EXPECT_EQ(r.Principals()[1].jobs, (std::vector<std::string>{"*"}));
    EXPECT_EQ(r.Principals()[3].clientCertCN, "ops.example");
    EXPECT_FALSE(r.Principals()[3].tokenSha256.has_value());
}

// Follows the limit from the file through the principal to the verdict of an allowed create.
TEST(RulesTest, MaxJobsReachesTheVerdict) {
    struct Case {
        const char* line;  // added to the principal; "" for none
        std::optional<std::int64_t> want;
    };
    // Zero and no limit must not be confused on the way: 0 has to arrive as a present value, and a
    // missing line as nullopt.
    for (const Case& c : {Case{"", std::nullopt}, Case{"max_jobs = 0\n", 0}, Case{"max_jobs = 20\n", 20}}) {
        auto r = Rules::Parse(std::string("[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"admin\"\n"
                                          "jobs = [\"*\"]\n") + c.line,
                              "f");
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->Principals()[0].maxJobs, c.want) << c.line;
        // With no header the bearer state is kNone, so the certificate's CN identifies the caller.
        const Verdict v = r->Decide(Credentials::FromRequest({}, "x"), row("create"), "j");
        ASSERT_TRUE(v.Allowed());
        EXPECT_EQ(v.MaxJobs(), c.want) << c.line;
    }
}

TEST(RulesTest, EscapesCarryOtherCharacters) {
    auto r = Rules::Parse("[[principal]]\nname = \"Zo\\u00eb\"\nclient_cert_cn = \"Jos\\u00e9\"\nrole = \"read\"\n"
                          "jobs = [\"caf\\u00e9-*\"]\n",
                          "f");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The escape is turned into UTF-8, here the two bytes c3 ab. The CN and the glob below are
    // compared as such bytes, so a request has to present the same encoding.
    EXPECT_EQ(r->Principals()[0].name, "Zo\xc3\xab");
    const Verdict v = r->Decide(Credentials::FromRequest({}, "Jos\xc3\xa9"), row("history"), "caf\xc3\xa9-1");
    EXPECT_TRUE(v.Allowed()) << v.Message();
}

// An empty list is accepted as written and means no job, in contrast to a missing one, which is an
// error.
TEST(RulesTest, EmptyJobListSeesNothing) {
    auto r = Rules::Parse("[[principal]]\nname = \"a\"\nclient_cert_cn = \"x\"\nrole = \"admin\"\njobs = []\n", "f");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const Credentials cert = Credentials::FromRequest({}, "x");
    // The role would allow the delete; it is the job check that refuses it.
    EXPECT_EQ(r->Decide(cert, row("delete"), "any").HttpStatus(), 403);
    const Verdict list = r->Decide(cert, row("list"), "");
    // The listing itself is allowed and simply comes out empty, because Sees rejects each id.
    EXPECT_TRUE(list.Allowed());
    EXPECT_FALSE(list.Sees("any"));
}

// A file with a unique name that tests can replace while a holder reads it, and that is removed at
// the end of the test.
class TempFile {
public:
    TempFile() {
        // A writable array and not a string literal, because mkstemp puts the chosen name over the
        // X characters.
        char name[] = "/tmp/access_rules_test-XXXXXX";
        const int fd = ::mkstemp(name);
        // Only the name is needed from here on; the empty file stays behind and keeps the name
        // taken.
        if (fd >= 0) ::close(fd);
        path_ = name;
    }
    // Removing a file that is already gone is no error here, which the reload test needs, as it
    // deletes the file itself.
    ~TempFile() { std::filesystem::remove(path_); }
    void write(const std::string& text) const {
        // Written beside and renamed over, as an editor or a deployment does:
        // a reader sees the old file or the new one.
        const std::string tmp = path_ + ".new";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the rename puts the file in place.
        std::ofstream(tmp) << text;
        // Both names are in the same directory, so the rename replaces the old file in one step.
        std::filesystem::rename(tmp, path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Even empty credentials may delete here: a holder without rules does not look at them.
TEST(RulesHolderTest, OpenWithoutRules) {
    RulesHolder open;
    const Verdict v = open.Decide(Credentials{}, row("delete"), "nightly");
    EXPECT_TRUE(v.Allowed());
    EXPECT_TRUE(v.Sees("nightly"));
}

TEST(RulesHolderTest, ReloadSwapsRulesAndKeepsThemOnFailure) {
    TempFile file;
    file.write(accessFile());
    RulesHolder holder(file.path());
    // The constructor only notes the path; until the first successful Reload the holder would
    // answer as open.
    ASSERT_TRUE(holder.Reload().has_value());
    EXPECT_EQ(holder.Decide(bearer("reader-token"), row("list"), "").HttpStatus(), 200);
    // Shows that the rules were really loaded, as an open holder would have allowed this delete.
    EXPECT_EQ(holder.Decide(bearer("reader-token"), row("delete"), "x").HttpStatus(), 403);

    // The reader becomes an admin.
    std::string promoted = accessFile();
    // The text replaced is 13 characters long: 7 for the key with its equals sign and spaces, 6
    // for the quoted word.
    promoted.replace(promoted.find("role = \"read\""), 13, "role = \"admin\"");
    file.write(promoted);
    ASSERT_TRUE(holder.Reload().has_value());
    EXPECT_EQ(holder.Decide(bearer("reader-token"), row("delete"), "x").HttpStatus(), 200);

    // A broken file: the error names the line, the rules in force stay.
    file.write(promoted + "[[principal]]\nname = \"late\"\nrole = \"sudo\"\nclient_cert_cn = \"l\"\n");
    // The three good lines of the appended principal do not help: a file is taken whole or not at
    // all.
    auto failed = holder.Reload();
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().text().find(file.path() + ": line 27: unknown role \"sudo\""), std::string::npos)
        << failed.error().text();
    // Still 200, which only the promoted rules give; the first version of the file would answer
    // 403.
    EXPECT_EQ(holder.Decide(bearer("reader-token"), row("delete"), "x").HttpStatus(), 200);

    // A file gone: the same.
    std::filesystem::remove(file.path());
    failed = holder.Reload();
    ASSERT_FALSE(failed.has_value());
    // The system's own text for a missing file must reach the caller of Reload.
    EXPECT_NE(failed.error().text().find("No such file"), std::string::npos) << failed.error().text();
    // Neither failure may empty the holder; the principals of the last good file still log in.
    EXPECT_EQ(holder.Decide(bearer("admin-token"), row("create"), "x").HttpStatus(), 200);
}

// Decisions made while the rules are reloaded over and over: each one is
// that of the old rules or of the new, never of a half-made set.
TEST(RulesHolderTest, DecisionsDuringReloadsSeeWholeRules) {
    TempFile file;
    const std::string readerIsRead = accessFile();
    std::string readerIsAdmin = readerIsRead;
    // The two texts differ in the reader's role alone, so the answer to one request tells which
    // set was used.
    readerIsAdmin.replace(readerIsAdmin.find("role = \"read\""), 13, "role = \"admin\"");
    file.write(readerIsRead);
    RulesHolder holder(file.path());
    // Must succeed before the threads start: without rules the holder is open and would allow ci
    // the delete that they count as wrong.
    ASSERT_TRUE(holder.Reload().has_value());

    std::atomic<bool> done{false};
    // The threads only count, and the test checks the total once after they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Both rule sets agree on these; only "delete" by the reader differs.
                if (holder.Decide(bearer("admin-token"), row("delete"), "x").HttpStatus() != 200) ++wrong;
                // Refused by role in both sets. A 200 here would mean that a decision found no
                // rules, a 401 that the principal was not found.
                if (holder.Decide(bearer("ci-token"), row("delete"), "billing-1").HttpStatus() != 403) ++wrong;
                const int s = holder.Decide(bearer("reader-token"), row("delete"), "x").HttpStatus();
                // Which set is in force at this moment is unknown, so both answers are right; a
                // 401 would mean a set without the reader.
                if (s != 200 && s != 403) ++wrong;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Starts with the admin version at 0, while the read version is in force, and then
        // alternates, so each reload brings in a set that differs from the one before.
        file.write(i % 2 ? readerIsRead : readerIsAdmin);
        // Not an ASSERT: returning from here would destroy threads that have not been joined,
        // which ends the program.
        EXPECT_TRUE(holder.Reload().has_value());
    }
    // Must come before the joins, as the threads loop until they see it.
    done = true;
    for (auto& t : readers) t.join();
    // Read after the joins, so the count is final.
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace drelk::access
