#include "temporal-service/chains/chain_guard.h"

#include <fmt/format.h>

#include "temporal-service/chains/chain_graph.h"

namespace drelk::chains {

platform::Result<void> ChainGuard::allowed(const api::JobRequest& req) {
    const auto& after = req.Settings.After;
    if (!after.set() || after.value->empty() || req.JobID.empty()) return {};
    // The cheap checks first: a bad word or itself needs no listing.
    if (auto ok = CheckLinks(req.JobID, *after.value); !ok) return ok;
    api::ActionResult listed = inner_.listSchedules(api::JobRequest{});  // no filter, no page: the whole listing
    if (!listed) return platform::fail(platform::Error::wrap("Failed to read the jobs to check after", listed.error()));
    if (listed->Complete == false) {
        return platform::UnavailableError(fmt::format("Failed to read the jobs to check after: {}", listed->Message));
    }
    return CheckAfter(req.JobID, *after.value, GraphOf(listed->Jobs));
}

api::ActionResult ChainGuard::createSchedule(const api::JobRequest& req) {
    if (auto ok = allowed(req); !ok) return platform::fail(std::move(ok.error()));
    return inner_.createSchedule(req);
}

api::ActionResult ChainGuard::updateSchedule(const api::JobRequest& req) {
    if (auto ok = allowed(req); !ok) return platform::fail(std::move(ok.error()));
    return inner_.updateSchedule(req);
}

}  // namespace drelk::chains
