// The job actions with the recipe directories enforced: create and update
// refuse a recipe path that resolves (symbolic links followed) outside them,
// before the actions behind are asked. Every other action, and every request
// without a recipe path, goes through unchanged.
//
//   access::RecipeGuard guarded(service, *recipeDirs);
//   mux.HandleScreened("/jobs", api::JobsScreen(guarded, ...));
//
// The job keeps the path as given; the recipe activity resolves it again at
// each run.
//
// Threads: as safe as the actions behind; the directories are immutable.
#pragma once

#include "temporal-service/access/recipe_dirs.h"
#include "temporal-service/api/job_actions.h"

namespace drelk::access {

class RecipeGuard final : public api::ForwardingJobActions {
public:
    // `inner` must outlive the guard.
    RecipeGuard(api::JobActions& inner, RecipeDirs dirs) : ForwardingJobActions(inner), dirs_(std::move(dirs)) {}

    api::ActionResult createSchedule(const api::JobRequest& req) override;
    api::ActionResult updateSchedule(const api::JobRequest& req) override;

private:
    const RecipeDirs dirs_;
};

}  // namespace drelk::access
