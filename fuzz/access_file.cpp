// The access-file reader: any bytes either parse into rules or fail with an
// error that names the origin and a line; parsed rules always decide, and a
// decision for an unknown token is never an allowance.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "temporal-service/access/access_rules.h"
#include "temporal-service/request/action.h"

namespace {
// Two actions as the table has them: a listing anyone may read, and a delete of one job.
constexpr drelk::request::Action kList{.name = "list", .role = drelk::request::Role::kRead, .onOneJob = false,
                                       .changesJobs = false, .metricsLabel = "list"};
constexpr drelk::request::Action kDelete{.name = "delete", .role = drelk::request::Role::kAdmin, .onOneJob = true,
                                         .changesJobs = true, .metricsLabel = "delete"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto rules = drelk::access::Rules::Parse(text, "fuzz.toml");
    if (!rules) {
        if (rules.error().text().rfind("fuzz.toml: line ", 0) != 0) std::abort();
        return 0;
    }
    if (rules->Principals().empty()) std::abort();
    using drelk::access::Credentials;
    // No file hashes this token (its hash would have to be guessed).
    const auto stranger = Credentials::FromRequest("Bearer not-a-token-of-anyone", {});
    if (rules->Decide(stranger, &kList, "").Allowed()) std::abort();
    for (const auto& p : rules->Principals()) {
        if (p.name.empty() || (!p.tokenSha256 && p.clientCertCN.empty())) std::abort();
        if (!p.clientCertCN.empty()) {
            const auto cert = Credentials::FromRequest({}, p.clientCertCN);
            const auto v = rules->Decide(cert, &kDelete, "some-job");
            if (v.Allowed() && (p.role != drelk::request::Role::kAdmin || !p.Covers("some-job"))) std::abort();
            if (!rules->Decide(cert, &kList, "").Allowed()) std::abort();
        }
    }
    return 0;
}
