// Names the job workflow, its activity and the worker that runs them share
// with the service that starts them.
//
// Threads: constants, read from any thread.
#pragma once

#include <string_view>

namespace drelk {

inline constexpr std::string_view kTaskQueue = "drelk-task-queue";
inline constexpr std::string_view kJobWorkflowType = "DrelkJobWorkflow";
inline constexpr std::string_view kRecipeActivityType = "ExecuteDrelkRecipe";
// A run's last step: it tells the gates of the jobs that wait for its job how
// it ended (inputs: job id, workflow id, "succeeded" or "failed", session id).
inline constexpr std::string_view kChainTriggerActivityType = "TellChainedJobs";

}  // namespace drelk
