// What every action of the service shares: its answers' two plain shapes (a
// refusal, whose text is the answer's message, and a message alone) and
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
#include "temporal-service/api/job_actions.h"
#include "temporal-service/service/constants.h"

namespace drelk {

inline std::unexpected<platform::Error> Failed(std::string message) { return platform::fail(std::move(message)); }

inline api::ActionResult Succeeded(std::string message) { return api::ActionAnswer{.Message = std::move(message)}; }

// The deadline of an action that begins now (kActionDeadline from now).
inline platform::temporal::Deadline ActionDeadline() { return platform::temporal::Clock::now() + kActionDeadline; }

}  // namespace drelk
