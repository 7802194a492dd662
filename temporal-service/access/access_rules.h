// Who may do what on the jobs API: the principals of the operator's access
// file, and the decision for one request.
//
// The access file (DRELK_ACCESS_FILE) is TOML:
//
//   [[principal]]
//   name = "ci"
//   token_sha256 = "<hex SHA-256 of the bearer token>"
//   role = "run"              # read | run | admin
//   jobs = ["billing-*"]      # required globs; ["*"]: every job
//   max_jobs = 20             # optional: the most jobs it may own at once
//
//   [[principal]]
//   name = "ops"
//   client_cert_cn = "ops"    # the verified client certificate's subject CN
//   role = "admin"
//   jobs = ["*"]
//
// A principal owns the jobs it created (the schedule keeps its name); with
// `max_jobs`, its create is refused while it owns that many (0: it may create
// none). Without, it may create any number.
//
// The file is ASCII: other characters go in quoted strings as \uXXXX escapes.
//
// Roles: `read` lists and reads history; `run` also runs now, cancels and backfills;
// `admin` does everything (create, update, delete, pause, unpause too); the
// table of actions (api/actions.h) gives each action's role, in the identity
// of each row (request/action.h) that Decide takes. A principal with
// `jobs` sees and touches only the jobs whose id matches one of the globs.
//
//   auto rules = Rules::Load("/etc/drelk-scheduler/access.toml");
//   Verdict v = rules->Decide(Credentials::FromRequest(authorization, certCN), &row->what, "billing-7");
//   if (!v.Allowed()) answer v.HttpStatus() with v.Message() (401: WWW-Authenticate: Bearer);
//
// The file holds only hashes of tokens; a presented token is hashed and
// compared with each principal's hash in constant time. No text produced here
// (errors, messages) ever holds a token or a hash.
//
// Thread safety: a `Rules` is immutable once made; share it freely. `RulesHolder`
// swaps the rules in force atomically (SIGHUP reloads).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/reloadable.h"
#include "temporal-service/request/action.h"

namespace drelk::access {

using request::Role;
using request::RoleName;
using Sha256 = std::array<std::uint8_t, 32>;

// One [[principal]] of the file.
struct Principal {
    std::string name;
    std::optional<Sha256> tokenSha256;  // bearer token's hash, when it logs in with one
    std::string clientCertCN;           // empty: no client-certificate login
    Role role = Role::kRead;
    // The job-id globs it is limited to; unset: every job.
    std::optional<std::vector<std::string>> jobs;
    // The most jobs it may own at once; unset: no limit.
    std::optional<std::int64_t> maxJobs;
    int line = 0;  // of its [[principal]] header in the file

    // Whether the principal may see and touch job `jobID`.
    [[nodiscard]] bool Covers(std::string_view jobID) const;
};

// What a request presents. Built from the Authorization header's value (when
// the header is there) and the subject CN of a client certificate that TLS has
// already verified (when there is one).
struct Credentials {
    enum class Bearer {
        kNone,       // no Authorization header
        kMalformed,  // a header that is not "Bearer <token>" with a non-empty token
        kToken,      // `token` holds the presented token
    };
    Bearer bearer = Bearer::kNone;
    std::string token;
    std::optional<std::string> clientCertCN;

    // The scheme name is matched without regard to letter case (RFC 7235);
    // a single space separates it from the token.
    [[nodiscard]] static Credentials FromRequest(std::optional<std::string_view> authorization,
                                                 std::optional<std::string_view> clientCertCN);
};

// The decision for one request.
class Verdict {
public:
    enum class Outcome { kAllowed, kUnauthenticated, kForbidden };

    [[nodiscard]] static Verdict Open();  // no access file: anyone may do anything
    // `credentials` choose the challenge: none presented, a malformed header,
    // or a token or certificate of no principal.
    [[nodiscard]] static Verdict Unauthenticated(const Credentials& credentials);
    [[nodiscard]] static Verdict Forbidden(std::string principal, std::string message);
    [[nodiscard]] static Verdict Permit(const Principal& principal);

    [[nodiscard]] Outcome outcome() const { return outcome_; }
    [[nodiscard]] bool Allowed() const { return outcome_ == Outcome::kAllowed; }
    // 200 when allowed, else 401 or 403.
    [[nodiscard]] int HttpStatus() const;
    // The principal's name once identified; empty when open or unauthenticated.
    [[nodiscard]] const std::string& PrincipalName() const { return principal_; }
    // The refusal's text for the answer body: names the action, never a token
    // nor any job but the one asked for. Empty when allowed.
    [[nodiscard]] const std::string& Message() const { return message_; }
    // The WWW-Authenticate value of a 401 (RFC 6750): "Bearer" when no token
    // was presented, with error="invalid_request" for a malformed header and
    // error="invalid_token" for a token of no principal. Empty otherwise.
    [[nodiscard]] const std::string& Challenge() const { return challenge_; }
    // The identified principal's role: admin when open, and for a refusal
    // (which names no role of its own) read.
    [[nodiscard]] Role role() const { return role_; }
    // The job-id globs the principal is limited to; {"*"}: every job.
    [[nodiscard]] std::vector<std::string> JobScopes() const;
    // For listings: whether the principal may see job `jobID` (always true
    // when open or unrestricted).
    [[nodiscard]] bool Sees(std::string_view jobID) const;
    // The principal's max_jobs, when it has one.
    [[nodiscard]] std::optional<std::int64_t> MaxJobs() const { return maxJobs_; }

private:
    Outcome outcome_ = Outcome::kAllowed;
    std::string principal_;
    std::string message_;
    std::string challenge_;
    Role role_ = Role::kRead;
    std::optional<std::vector<std::string>> jobs_;
    std::optional<std::int64_t> maxJobs_;
};

class Rules {
public:
    // Rules from the text of an access file; `origin` (its path) starts every
    // error, which names the line: "<origin>: line 4: unknown role \"root\"...".
    [[nodiscard]] static platform::Result<Rules> Parse(std::string_view text, std::string_view origin);
    // Reads and parses the file at `path` (at most 1 MiB).
    [[nodiscard]] static platform::Result<Rules> Load(const std::string& path);

    [[nodiscard]] const std::vector<Principal>& Principals() const { return principals_; }

    // The decision for `action` on job `jobID`: its row's role, and its
    // job (ignored for an action on every job, a listing, whose answer the
    // caller filters with Verdict::Sees). A null `action` (a name that is no
    // action) needs a known principal only: the endpoint answers it "Unknown
    // action". A bearer token, when
    // presented, decides who asks (a wrong one is refused even with a valid
    // client certificate); otherwise the client certificate's CN does.
    [[nodiscard]] Verdict Decide(const Credentials& credentials, const request::Action* action,
                                 std::string_view jobID) const;

private:
    const Principal* identify(const Credentials& credentials) const;

    std::vector<Principal> principals_;
};

// The rules in force, read from the access file and swapped whole on reload
// (platform/base/reloadable.h). None (no access file, or not read yet): the
// API is open.
class RulesHolder : public platform::Reloadable<const Rules> {
public:
    // No access file: open.
    RulesHolder() = default;
    explicit RulesHolder(std::shared_ptr<const Rules> rules) { Set(std::move(rules)); }
    // The rules of `path`, once Reload has read it; empty: no access file.
    explicit RulesHolder(std::string path);

    // Decide() of the rules in force, or Verdict::Open() when there are none.
    [[nodiscard]] Verdict Decide(const Credentials& credentials, const request::Action* action,
                                 std::string_view jobID) const;
};

}  // namespace drelk::access
