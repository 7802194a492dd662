// The worker's test helpers on top of the fake frontend (fake_server.h): a
// fixture that also makes the worker's shared state, activity tasks as the
// server hands them out, and an activity that echoes its input.
//
//   Fixture f;
//   auto s = f.Shared();
//   s->registry.RegisterActivity("Echo", echo, 1);
//   detail::RunActivityTask(s, activityTask("token-1"));
//
// Thread safety: as fake_server.h; the helpers themselves keep no state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/runtime/registry.h"
#include "platform/temporal/testing/fake_server.h"
#include "platform/temporal/worker/worker.h"
#include "platform/temporal/worker/worker_shared.h"

namespace platform::temporal::fake {

// The fake frontend with a client, and the worker's shared state over it.
struct Fixture : ServerFixture {
    std::shared_ptr<detail::WorkerShared> Shared(WorkerOptions options = {}) {
        return std::make_shared<detail::WorkerShared>(client, "queue", options);
    }
};

inline wsv1::PollActivityTaskQueueResponse activityTask(std::string token, std::string type = "Echo") {
    wsv1::PollActivityTaskQueueResponse t;
    t.set_task_token(std::move(token));
    t.set_activity_id("5");
    t.mutable_activity_type()->set_name(std::move(type));
    t.set_attempt(1);
    *t.mutable_input() = EncodeTexts({"hi"});
    t.mutable_workflow_execution()->set_workflow_id("wf");
    t.mutable_workflow_execution()->set_run_id("run");
    *t.mutable_started_time() = timestampAgo();
    t.mutable_start_to_close_timeout()->set_seconds(60);
    return t;
}

inline Result<std::string> echo(ActivityContext&, std::vector<std::string> args) { return "echo:" + args.at(0); }

}  // namespace platform::temporal::fake
