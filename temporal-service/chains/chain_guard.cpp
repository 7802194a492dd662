/*
 * Stands before the inner schedule actions and passes a create, update or delete on only when the
 * `after` links permit it. Creates and updates read the full listing through graph() and end in
 * CheckAfter; deletes read through `deletes_` and ask WaitingFor. An incomplete listing refuses
 * the first two, but a delete goes on with a log line.
 */
#include "temporal-service/chains/chain_guard.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.h"
#include "temporal-service/chains/chain_graph.h"

namespace drelk::chains {

platform::Result<Graph> ChainGuard::graph(std::string_view why) {
    api::ActionResult listed = inner_.listSchedules(api::JobRequest{});  // no filter, no page: the whole listing
    if (!listed) return platform::fail(fmt::format("Failed to read the jobs to {}: {}", why, listed.error().text()));
    // A job left out of the listing would look nonexistent to CheckAfter or hide a link of a
    // cycle.
    if (listed->Complete == false) return platform::fail(fmt::format("Failed to read the jobs to {}: {}", why, listed->Message));
    return GraphOf(listed->Jobs);
}

platform::Result<void> ChainGuard::allowed(const api::JobRequest& req) {
    const auto& after = req.Settings.After;
    // The order matters: the value is read only once set() holds. An empty list adds no link, so
    // it cannot close a cycle.
    if (!after.set() || after.value->empty() || req.JobID.empty()) return {};
    // The cheap checks first: a bad word or itself needs no listing.
    if (auto ok = CheckLinks(req.JobID, *after.value); !ok) return ok;
    auto links = graph("check after");
    if (!links) return platform::fail(std::move(links.error()));
    return CheckAfter(req.JobID, *after.value, *links);
}

api::ActionResult ChainGuard::deleteSchedule(const api::JobRequest& req) {
    if (req.JobID.empty()) return inner_.deleteSchedule(req);
    auto links = deletes_.Read();
    if (!links) return platform::fail(platform::Error::wrap("Failed to read the jobs to check who waits", links.error()));
    // Comes before the look at `incomplete`: one waiting job found is enough to refuse, however
    // much was not read.
    if (auto waiting = WaitingFor(links->graph, req.JobID); !waiting.empty()) {
        return platform::FailedPreconditionError(fmt::format("Job '{}' cannot be deleted: jobs wait for it: {}", req.JobID, fmt::join(waiting, ", ")));
    }
    // None among the jobs read: a listing too large to read in time must not
    // stop every delete; what it missed is said.
    if (links->incomplete) {
        platform::log::processLog().print(fmt::format(
            "Deleting job {} without every job read to check who waits for it: {}", req.JobID, *links->incomplete));
    }
    return inner_.deleteSchedule(req);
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
