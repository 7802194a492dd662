/*
 * Turns the TOML text of an access file into a checked list of principals and gives a verdict for
 * each request. Load reads the text and passes it to Parse, which checks for ASCII before toml++
 * sees it; Reader then walks the parsed table and stops at the first fault, so Rules come out
 * whole or as one error with a line. Decide first finds out who asks, then compares roles, then
 * matches the job against the principal's globs. RulesHolder takes one shared snapshot of the
 * rules per decision, so a reload cannot change them midway, and answers Verdict::Open() when it
 * holds none.
 */
#include "temporal-service/access/access_rules.h"
#include "temporal-service/access/config_text.h"

#include <fnmatch.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <set>
#include <utility>

#include <fmt/format.h>

// toml++ is used header-only, here and in notify/targets.cpp (with the same
// settings, so the two share its inline functions): the program then needs no
// shared library of it at run time (the service links its other dependencies
// statically), and the fuzz build instruments the parser with our code. With
// exceptions off, a parse answers a value we turn into an Error.
#define TOML_HEADER_ONLY 1
// The TOML_ settings must stand before the include below, since the header reads them as it is
// compiled.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace drelk::access {

namespace {

// The match is exact and in lower case: "Read" yields nullopt, which principal() reports as an
// unknown role.
std::optional<Role> roleFromName(std::string_view name) {
    if (name == "read") return Role::kRead;
    if (name == "run") return Role::kRun;
    if (name == "admin") return Role::kAdmin;
    return std::nullopt;
}

// The size goes to the digest with the data, so a NUL inside a token is hashed like other bytes
// and does not cut it short.
Sha256 sha256(std::string_view data) {
    Sha256 out{};
    unsigned int len = 0;
    // EVP_Digest fails only when out of memory; an all-zero hash then matches
    // no principal (a file's hashes are checked to be 64 hex digits, and a
    // zero hash is refused below).
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
        // Clears whatever a failed call may have left in the buffer, so the result does not depend
        // on where it failed.
        out.fill(0);
    }
    return out;
}

// Reads two digits per byte, high half first, in either letter case. Wrong length, a bad digit and
// the refused value at the end all give the same nullopt; the caller words the error.
std::optional<Sha256> hexDigest(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    Sha256 out{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = hex[i];
        int v = 0;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // For "94" the first pass stores 0 << 4 | 9 = 9 and the second 9 << 4 | 4 = 148, which is
        // 0x94. This needs the array to start zeroed; the byte holds at most 15 before the second
        // shift, so no bits are lost in the cast.
        out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | v);
    }
    if (out == Sha256{}) return std::nullopt;
    return out;
}

// toml++ counts lines from 1. For a principal's table this is the line of its [[principal]]
// header.
int lineOf(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// Builds the errors of one file: "<origin>: line N: <what>".
struct Reader {
    // A view: the string given to Parse must outlive the reader, which holds since Parse keeps the
    // reader as a local.
    std::string_view origin;

    // Returns the bare unexpected, which converts to a Result of any value type, so text(),
    // principal() and rules() can all return it directly.
    std::unexpected<platform::Error> fail(int line, std::string_view what) const {
        return access::ConfigLineError(origin, line, what);
    }

    // The line passed in is used only when the key is absent and there is no node to point at; a
    // wrong type or an empty string is reported at the value's own line.
    platform::Result<std::string> text(const toml::table& t, std::string_view key, int line) const {
        const toml::node* n = t.get(key);
        if (n == nullptr) return fail(line, fmt::format("principal without \"{}\"", key));
        const auto* s = n->as_string();
        if (s == nullptr) return fail(lineOf(*n), fmt::format("\"{}\" must be a string", key));
        if (s->get().empty()) return fail(lineOf(*n), fmt::format("\"{}\" must not be empty", key));
        return s->get();
    }

    // Checks run in a fixed order and the first fault ends the reading: unknown keys, name, role,
    // credentials, jobs, max_jobs. So a misspelt "job" is reported as an unknown key, not as
    // missing jobs. The name comes early because later messages quote it.
    platform::Result<Principal> principal(const toml::table& t) const {
        Principal p;
        p.line = lineOf(t);
        // A toml++ table is ordered by key, so of two unknown keys the first in that order is
        // named, not the first in the file.
        for (auto&& [key, value] : t) {
            const std::string_view k = key.str();
            if (k != "name" && k != "token_sha256" && k != "client_cert_cn" && k != "role" && k != "jobs" &&
                k != "max_jobs") {
                // A misspelt "jobs" must not grant every job, nor a misspelt limit lift it.
                return fail(static_cast<int>(key.source().begin.line),
                            fmt::format("unknown key \"{}\" (name, token_sha256, client_cert_cn, role, jobs, max_jobs)",
                                        k));
            }
        }
        auto name = text(t, "name", p.line);
        if (!name) return std::unexpected(name.error());
        p.name = std::move(*name);

        auto role = text(t, "role", p.line);
        if (!role) return std::unexpected(role.error());
        auto r = roleFromName(*role);
        if (!r) {
            // The node exists here, because text() has just read a string from it.
            return fail(lineOf(*t.get("role")), fmt::format("unknown role \"{}\" (read, run or admin)", *role));
        }
        p.role = *r;

        // Only an absent key means no token login; a key that is present but empty or not a string
        // is still an error.
        if (t.contains("token_sha256")) {
            auto hex = text(t, "token_sha256", p.line);
            if (!hex) return std::unexpected(hex.error());
            p.tokenSha256 = hexDigest(*hex);
            if (!p.tokenSha256) {
                // The text is not repeated: it may be a token pasted by mistake.
                return fail(lineOf(*t.get("token_sha256")),
                            "\"token_sha256\" must be 64 hex digits (the SHA-256 of the token, not the token)");
            }
        }
        if (t.contains("client_cert_cn")) {
            auto cn = text(t, "client_cert_cn", p.line);
            if (!cn) return std::unexpected(cn.error());
            p.clientCertCN = std::move(*cn);
        }
        // One credential is enough. With both, the principal can log in by either one.
        if (!p.tokenSha256 && p.clientCertCN.empty()) {
            return fail(p.line, fmt::format("principal \"{}\" has neither token_sha256 nor client_cert_cn", p.name));
        }

        // Required: a file cut short before a principal's "jobs" must not
        // give it every job. Every job is said so: jobs = ["*"].
        const toml::node* jobs = t.get("jobs");
        if (jobs == nullptr) {
            return fail(p.line, fmt::format("principal \"{}\" has no \"jobs\": list the globs of the jobs it may "
                                            "use, or jobs = [\"*\"] for every job",
                                            p.name));
        }
        {
            const auto* list = jobs->as_array();
            if (list == nullptr) return fail(lineOf(*jobs), "\"jobs\" must be a list of globs");
            // Makes the list present before any glob is read. With jobs = [] it stays present but
            // empty and covers no job, whereas an unset list covers every job.
            p.jobs.emplace();
            for (const toml::node& g : *list) {
                const auto* s = g.as_string();
                if (s == nullptr || s->get().empty()) {
                    return fail(lineOf(g), "each of \"jobs\" must be a non-empty string");
                }
                p.jobs->push_back(s->get());
            }
        }
        if (const toml::node* max = t.get("max_jobs")) {
            const auto* n = max->as_integer();
            // as_integer() gives null for 2.5 and for "5". Zero passes and is stored as a limit of
            // 0, which differs from an unset limit.
            if (n == nullptr || n->get() < 0) {
                return fail(lineOf(*max), "\"max_jobs\" must be a whole number, 0 or more (the most jobs it may own)");
            }
            p.maxJobs = n->get();
        }
        return p;
    }

    // Appends to out as it goes, so after an error out holds the principals read so far; the
    // caller must drop it, as Parse does.
    platform::Result<Rules> rules(const toml::table& doc, std::vector<Principal>& out) const {
        for (auto&& [key, value] : doc) {
            if (key.str() != "principal") {
                return fail(static_cast<int>(key.source().begin.line),
                            fmt::format("unknown key \"{}\" (only [[principal]] tables)", key.str()));
            }
        }
        const toml::node* list = doc.get("principal");
        const toml::array* tables = list != nullptr ? list->as_array() : nullptr;
        // Also guarantees that the elements are tables, which the unchecked as_table() in the loop
        // below relies on.
        if (list != nullptr && (tables == nullptr || !tables->is_array_of_tables())) {
            return fail(lineOf(*list), "\"principal\" must be written as [[principal]] tables");
        }
        if (tables == nullptr || tables->empty()) return fail(1, "no [[principal]]: nobody could use the API");

        // These sets live for one reading and compare exactly, so "ci" and "CI" are two names. A
        // repeat is reported at the header of the later principal.
        std::set<std::string, std::less<>> names;
        std::set<Sha256> tokens;
        std::set<std::string, std::less<>> cns;
        for (const toml::node& n : *tables) {
            auto p = principal(*n.as_table());
            if (!p) return std::unexpected(p.error());
            if (!names.insert(p->name).second) {
                return fail(p->line, fmt::format("principal \"{}\" is defined twice", p->name));
            }
            // One credential names one principal, or the decision would
            // depend on the order of the file.
            if (p->tokenSha256 && !tokens.insert(*p->tokenSha256).second) {
                return fail(p->line, fmt::format("principal \"{}\" has the token of another principal", p->name));
            }
            // Principals that log in by token alone all have an empty CN, so empty ones must stay
            // out of the duplicate check.
            if (!p->clientCertCN.empty() && !cns.insert(p->clientCertCN).second) {
                return fail(p->line, fmt::format("principal \"{}\" has the client_cert_cn of another principal",
                                                 p->name));
            }
            out.push_back(std::move(*p));
        }
        // The returned value is an empty Rules that only signals success; the principals are in
        // out.
        return {};
    }
};

}  // namespace

// An unset list covers every job and an empty one covers none. A glob must match the whole id:
// "report-[0-9]" covers "report-3" but not "report-33".
bool Principal::Covers(std::string_view jobID) const {
    if (!jobs) return true;
    // fmatch(3): the globs operators know from the shell (`*`, `?`, `[a-z]`),
    // as libc implements them; no flags, since a job id is no path and `/` or
    // a leading `.` means nothing special in it. fnmatch reads C strings, so
    // an id holding a NUL would be judged by its text before the NUL alone:
    // no pattern covers such an id.
    if (jobID.find('\0') != std::string_view::npos) return false;
    // A string_view need not end in a NUL, which fnmatch needs, hence the copy.
    const std::string id(jobID);
    for (const std::string& glob : *jobs) {
        // Zero means a match. Other results, errors included, count as no match, and the next glob
        // is tried.
        if (::fnmatch(glob.c_str(), id.c_str(), 0) == 0) return true;
    }
    return false;
}

// The CN is stored before the header is read, so it is kept even when the header is malformed;
// identify() then refuses on the header alone.
Credentials Credentials::FromRequest(std::optional<std::string_view> authorization,
                                     std::optional<std::string_view> clientCertCN) {
    Credentials c;
    if (clientCertCN && !clientCertCN->empty()) c.clientCertCN = std::string(*clientCertCN);
    if (!authorization) return c;
    // Set before the checks, so that each early return below leaves the header marked malformed.
    c.bearer = Bearer::kMalformed;
    std::string_view v = *authorization;
    constexpr std::string_view kScheme = "bearer ";
    // The scheme with its space is 7 characters, so "Bearer " with nothing after it stops here.
    if (v.size() <= kScheme.size()) return c;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char ch = v[i];
        // Lowers ASCII letters only and without the locale; the space at the end of the scheme
        // must match as it is.
        const char lower = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
        if (lower != kScheme[i]) return c;
    }
    v.remove_prefix(kScheme.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // Trailing blanks are already gone, so a blank found here stands before or inside the token.
    // "Bearer  x" with two spaces leaves " x" and is malformed.
    if (v.empty() || v.find_first_of(" \t") != std::string_view::npos) return c;
    c.bearer = Bearer::kToken;
    c.token = std::string(v);
    return c;
}

// Only the role needs setting: the defaults already mean allowed, with no job list and no limit.
Verdict Verdict::Open() {
    Verdict v;
    v.role_ = Role::kAdmin;
    return v;
}

// A certificate CN of no principal, with no header, falls under kNone and gets the plain
// challenge.
Verdict Verdict::Unauthenticated(const Credentials& credentials) {
    Verdict v;
    v.outcome_ = Outcome::kUnauthenticated;
    v.message_ = "Unauthorized: a valid bearer token or client certificate is required";
    switch (credentials.bearer) {
        case Credentials::Bearer::kNone: v.challenge_ = "Bearer"; break;
        case Credentials::Bearer::kMalformed: v.challenge_ = "Bearer error=\"invalid_request\""; break;
        case Credentials::Bearer::kToken: v.challenge_ = "Bearer error=\"invalid_token\""; break;
    }
    return v;
}

// The job list stays unset in a refusal, which elsewhere means every job; this is why Sees() looks
// at the outcome first.
Verdict Verdict::Forbidden(std::string principal, std::string message) {
    Verdict v;
    v.outcome_ = Outcome::kForbidden;
    v.principal_ = std::move(principal);
    v.message_ = std::move(message);
    return v;
}

// Copies what it needs from the principal, so the verdict stays valid after the rules it came from
// are replaced and freed.
Verdict Verdict::Permit(const Principal& principal) {
    Verdict v;
    v.principal_ = principal.name;
    v.role_ = principal.role;
    v.jobs_ = principal.jobs;
    v.maxJobs_ = principal.maxJobs;
    return v;
}

int Verdict::HttpStatus() const {
    switch (outcome_) {
        case Outcome::kAllowed: return 200;
        case Outcome::kUnauthenticated: return 401;
        case Outcome::kForbidden: return 403;
    }
    // Reached only by a value outside the enumerators; it answers with a refusal.
    return 403;
}

// An empty list stays empty, meaning no job. Check Allowed() first, since a refusal has no list
// either and also yields "*".
std::vector<std::string> Verdict::JobScopes() const { return jobs_.value_or(std::vector<std::string>{"*"}); }

// Goes through Principal::Covers so that listings and single-job decisions match ids by the same
// rules.
bool Verdict::Sees(std::string_view jobID) const {
    if (outcome_ != Outcome::kAllowed) return false;
    Principal scope;
    scope.jobs = jobs_;
    return scope.Covers(jobID);
}

platform::Result<Rules> Rules::Parse(std::string_view text, std::string_view origin) {
    const Reader reader{origin};
    if (auto ascii = CheckAsciiConfig(text, origin); !ascii) return std::unexpected(ascii.error());
    toml::parse_result parsed = toml::parse(text, origin);
    if (!parsed) {
        const toml::parse_error& err = parsed.error();
        return reader.fail(static_cast<int>(err.source().begin.line), err.description());
    }
    Rules rules;
    // The principals go straight into the new Rules; on an error that object is dropped with
    // whatever it holds.
    auto read = reader.rules(parsed.table(), rules.principals_);
    if (!read) return std::unexpected(read.error());
    return rules;
}

platform::Result<Rules> Rules::Load(const std::string& path) {
    auto text = ReadConfigText(path);
    if (!text) return std::unexpected(text.error());
    return Parse(*text, path);
}

// The result points into principals_ and is valid only as long as these Rules. Once a bearer
// header is present, its outcome is final and the certificate is not consulted.
const Principal* Rules::identify(const Credentials& c) const {
    switch (c.bearer) {
        case Credentials::Bearer::kMalformed: return nullptr;
        case Credentials::Bearer::kToken: {
            // Every hash is compared, each in constant time: neither the time
            // of one comparison nor the number made depends on the token.
            const Sha256 presented = sha256(c.token);
            const Principal* found = nullptr;
            for (const Principal& p : principals_) {
                if (!p.tokenSha256) continue;
                const bool same = CRYPTO_memcmp(presented.data(), p.tokenSha256->data(), presented.size()) == 0;
                // No break, so the loop runs to the end. At most one principal can match, because
                // a repeated token hash is refused when the file is read.
                if (same) found = &p;
            }
            return found;
        }
        case Credentials::Bearer::kNone: break;
    }
    if (!c.clientCertCN) return nullptr;
    for (const Principal& p : principals_) {
        // Principals without a certificate login hold an empty CN; the first test keeps them from
        // matching an empty CN in credentials that were filled in by hand.
        if (!p.clientCertCN.empty() && p.clientCertCN == *c.clientCertCN) return &p;
    }
    return nullptr;
}

// The order sets the answer: an unknown caller gets 401 before anything about the action, and too
// low a role is reported before the job is looked at.
Verdict Rules::Decide(const Credentials& credentials, const request::Action* action, std::string_view jobID) const {
    const Principal* p = identify(credentials);
    if (p == nullptr) return Verdict::Unauthenticated(credentials);
    if (action == nullptr) return Verdict::Permit(*p);
    // Relies on the Role enumerators rising from read through run to admin. A run principal asking
    // for an admin action is refused here.
    if (p->role < action->role) {
        return Verdict::Forbidden(p->name, fmt::format("Forbidden: role '{}' of '{}' does not allow action '{}'",
                                                       RoleName(p->role), p->name, action->name));
    }
    if (action->onOneJob && !p->Covers(jobID)) {
        return Verdict::Forbidden(p->name, fmt::format("Forbidden: '{}' may not use action '{}' on job '{}'",
                                                       p->name, action->name, jobID));
    }
    return Verdict::Permit(*p);
}

namespace {

// Makes the rules const and shared, the form in which the holder keeps them; a load error passes
// through unchanged.
platform::Result<std::shared_ptr<const Rules>> loadRules(const std::string& path) {
    auto loaded = Rules::Load(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::make_shared<const Rules>(std::move(*loaded));
}

}  // namespace

// An empty path gets an empty Loader in place of loadRules.
RulesHolder::RulesHolder(std::string path)
    : Reloadable("access rules", path, path.empty() ? Loader() : Loader(loadRules)) {}

Verdict RulesHolder::Decide(const Credentials& credentials, const request::Action* action,
                            std::string_view jobID) const {
    // Taken once and held until the return: the rule set stays alive and the same for this
    // decision even if a reload swaps in another.
    const std::shared_ptr<const Rules> rules = Current();
    if (!rules) return Verdict::Open();
    return rules->Decide(credentials, action, jobID);
}

}  // namespace drelk::access
