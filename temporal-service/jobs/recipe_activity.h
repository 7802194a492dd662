// The recipe activity: checks the recipe file, runs the recipe executor
// ("drelk-scheduler-executor" from PATH) with the job identifier and the recipe
// path, and returns its trimmed standard output, the session identifier.
//
// While an attempt runs, its job is marked as running through the tracker that
// `tracker()` returns at the attempt's start (none: the attempt leaves the
// running set alone).
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/temporal/worker.h"
#include "temporal-service/jobs/job_tracker.h"

namespace drelk::jobs {

using TrackerSource = JobTracker* (*)();

inline constexpr const char* kExecutorProgram = "drelk-scheduler-executor";
inline constexpr const char* kInvalidRecipeErrorType = "InvalidRecipeError";

platform::Result<std::string> ExecuteDrelkRecipe(platform::temporal::ActivityContext& ctx, TrackerSource tracker,
                                                 const std::string& jobID, const std::string& recipePath);

// Registers ExecuteDrelkRecipe under its own name.
void RegisterRecipeActivity(platform::temporal::Worker& worker, TrackerSource tracker);

}  // namespace drelk::jobs
