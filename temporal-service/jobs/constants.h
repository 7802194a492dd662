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

}  // namespace drelk
