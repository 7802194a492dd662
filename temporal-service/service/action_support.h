// What every action of the service shares: its answers' two plain shapes and
// the one deadline all of an action's calls to the server run under.
//
//   const tc::Deadline deadline = ActionDeadline();
//   if (!r) return Failed(fmt::format("Failed to delete schedule: {}", r.error().text()));
//   return Succeeded("Schedule deleted successfully");
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>

#include "platform/temporal/client/client.h"
#include "temporal-service/api/records.h"
#include "temporal-service/service/constants.h"

namespace drelk {

inline api::JobResponse Failed(std::string message) {
    return api::JobResponse{.Success = false, .Message = std::move(message)};
}

inline api::JobResponse Succeeded(std::string message) {
    return api::JobResponse{.Success = true, .Message = std::move(message)};
}

// The deadline of an action that begins now (kActionDeadline from now).
inline platform::temporal::Deadline ActionDeadline() { return platform::temporal::Clock::now() + kActionDeadline; }

}  // namespace drelk
