// How the server says a run ended, asked for an attempt the server gave up.
// A terminated run gets no workflow task after its end, so its worker never
// hears of it; the recipe activity asks once its heartbeat is answered
// NotFound (or none got through for the heartbeat timeout), which tells a
// termination from an attempt timed out and retried.
//
//   jobs::RunEndLookup lookup = jobs::RunEndOn(client);
//   auto end = lookup(ctx.Info());   // {.terminated = true, .closedAt = ...}
//
// Threads: the lookup may be called from any number of threads at once; the
// client must outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/base/error.h"
#include "platform/temporal/runtime/registry.h"

namespace platform::temporal {
class Client;
}

namespace drelk::jobs {

struct RunEnd {
    bool terminated = false;
    std::chrono::system_clock::time_point closedAt{};  // when terminated: the server's close time
};

// The end of the run an attempt belongs to (ActivityInfo's workflow and run ids).
using RunEndLookup = std::function<platform::Result<RunEnd>(const platform::temporal::ActivityInfo&)>;

// A lookup that describes the run on the server (one DescribeWorkflowExecution,
// within 10 s).
[[nodiscard]] RunEndLookup RunEndOn(std::shared_ptr<platform::temporal::Client> client);

}  // namespace drelk::jobs
