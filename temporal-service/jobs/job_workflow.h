// The job workflow: every run of a job, whether a schedule fired or a client
// asked for a run. It runs the recipe activity once, under a retry policy of at
// most three attempts, and ends with the session identifier or the failure.
#pragma once

#include <string>

#include "platform/temporal/worker.h"
#include "platform/temporal/workflow.h"

namespace drelk::jobs {

// Options of the recipe activity: 2 h per attempt, at most 3 attempts 1 s and
// 2 s apart, no retry after "InvalidRecipeError".
platform::temporal::ActivityOptions RecipeActivityOptions();

platform::temporal::Workflow<std::string> DrelkJobWorkflow(platform::temporal::WorkflowContext& ctx, std::string jobID,
                                                           std::string recipePath);

// Registers DrelkJobWorkflow under its own name.
void RegisterJobWorkflow(platform::temporal::Worker& worker);

}  // namespace drelk::jobs
