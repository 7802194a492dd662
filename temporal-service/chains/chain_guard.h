// The job actions with the graph of `after` links checked: a create or an
// update that sets `after` reads every job as the listing reads them (the
// server's pages of schedules) and is refused, before the actions behind are
// asked, when a job it names does not exist, when it names itself, or when the
// links would close a cycle (chain_graph.h gives the texts). A listing that
// could not read every page refuses too: a cycle could hide in what it missed.
//
// A delete of a job that others wait for is refused, naming them:
//   Job 'extract' cannot be deleted: jobs wait for it: load, transform
// (update their `after` first). Deletes at once share one listing
// (shared_graph.h). A listing that could not read every page refuses when
// what it read names a job that waits; else the delete goes on, and the
// process log says what could not be checked (a namespace too large to list
// within the action's deadline must not stop every delete).
//
// Every other action, and a request that sets no `after` (or clears it), goes
// through unchanged.
//
// Two updates at once that each close half of a cycle are not seen by each
// other's check; the gate that runs the chained jobs never starts a run from
// a link the graph no longer holds.
//
// Threads: as safe as the actions behind.
#pragma once

#include <string_view>

#include "temporal-service/api/job_actions.h"
#include "temporal-service/chains/chain_graph.h"
#include "temporal-service/chains/shared_graph.h"

namespace drelk::chains {

class ChainGuard final : public api::ForwardingJobActions {
public:
    // `inner` must outlive the guard.
    explicit ChainGuard(api::JobActions& inner) : ForwardingJobActions(inner), deletes_(inner) {}

    api::ActionResult createSchedule(const api::JobRequest& req) override;
    api::ActionResult updateSchedule(const api::JobRequest& req) override;
    api::ActionResult deleteSchedule(const api::JobRequest& req) override;

private:
    [[nodiscard]] platform::Result<void> allowed(const api::JobRequest& req);
    [[nodiscard]] platform::Result<Graph> graph(std::string_view why);

    SharedGraph deletes_;  // deletes at once share a listing
};

}  // namespace drelk::chains
