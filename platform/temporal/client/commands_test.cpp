// The schedule and workflow commands, against the fake frontend: each carries
// the identity it is made for, or the client's own.
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "platform/temporal/client/schedules.h"
#include "platform/temporal/client/workflows.h"
#include "platform/temporal/testing/fake_server.h"

namespace platform::temporal {
namespace {

using namespace std::chrono_literals;

// The identity of each request the fake frontend served.
class Identities {
public:
    // A template because each request type has its own identity(), while the identities all land
    // in one list in the order they were served. The installed handler keeps a pointer to this
    // object, so it must not be called once the object is gone.
    template <class Req, class Resp>
    void Watch(fake::FakeRpc<Req, Resp>& rpc) {
        rpc.Answer([this](const Req& req, Resp&) {
            std::lock_guard lock(mu_);
            seen_.push_back(req.identity());
            return grpc::Status::OK;
        });
    }
    // Returns a copy made under the lock, so the caller compares it without holding the mutex.
    std::vector<std::string> Seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    std::mutex mu_;  // guards seen_
    std::vector<std::string> seen_;
};

TEST(Commands, CarryTheIdentityTheyAreMadeFor) {
    // A lambda and not a fixed time: each send gets a fresh ten seconds, however long the earlier
    // cases took.
    const auto soon = [] { return Clock::now() + 10s; };
    using Command = std::function<bool(Client&, const CommandContext&)>;
    // Captured by reference in some of the cases below, so it has to outlive the table.
    const StartWorkflowAction action{.workflowId = "w", .workflowType = "T", .taskQueue = "q", .input = {}};
    struct Case {
        const char* name;
        Command send;
    };
    const Case cases[] = {
        {"create",
         [&](Client& c, const CommandContext& cx) { return CreateSchedule(c, "s", {"@daily"}, action, cx).has_value(); }},
        {"delete", [](Client& c, const CommandContext& cx) { return DeleteSchedule(c, "s", cx).has_value(); }},
        {"pause", [](Client& c, const CommandContext& cx) { return PauseSchedule(c, "s", "n", cx).has_value(); }},
        {"unpause", [](Client& c, const CommandContext& cx) { return UnpauseSchedule(c, "s", "n", cx).has_value(); }},
        {"update", [](Client& c, const CommandContext& cx) { return UpdateSchedule(c, "s", {}, "t", cx).has_value(); }},
        {"backfill",
         [](Client& c, const CommandContext& cx) {
             return BackfillSchedule(c, "s", {}, {}, enumsv1::SCHEDULE_OVERLAP_POLICY_UNSPECIFIED, cx).has_value();
         }},
        {"start", [&](Client& c, const CommandContext& cx) { return StartWorkflow(c, action, cx).has_value(); }},
        {"cancel",
         [](Client& c, const CommandContext& cx) { return RequestCancelWorkflow(c, "w", "", "r", cx).has_value(); }},
        {"signal with start",
         [&](Client& c, const CommandContext& cx) {
             return SignalWithStartWorkflow(c, action, "go", {}, "req-1", cx).has_value();
         }},
    };
    // A new server and a new recorder for each case, so the list starts empty and holds just the
    // requests of that one command.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::ServerFixture f;
        Identities ids;
        // The handlers must be in place before the first send. Pause, unpause and backfill have no
        // call of their own in the service: they are patches of a schedule, so nine commands need
        // only seven watches.
        ids.Watch(f.service.createSchedule);
        ids.Watch(f.service.deleteSchedule);
        ids.Watch(f.service.patchSchedule);
        ids.Watch(f.service.updateSchedule);
        ids.Watch(f.service.startWorkflowExecution);
        ids.Watch(f.service.requestCancelWorkflowExecution);
        ids.Watch(f.service.signalWithStartWorkflowExecution);
        const std::string caller = "ci";
        EXPECT_TRUE(c.send(*f.client, {soon(), caller}));
        EXPECT_TRUE(c.send(*f.client, soon()));  // for no one in particular
        // Comparing the whole list checks order and number too: the named caller first, then the
        // client's own identity, and a request sent twice would show up as a third entry.
        EXPECT_EQ(ids.Seen(), (std::vector<std::string>{"ci", "test@host@"}));
    }
}

// The signal, its input and the caller's request id go in the one call with the start.
TEST(Commands, SignalWithStartCarriesTheSignalAndTheCallersRequestId) {
    fake::ServerFixture f;
    // Filled in by the handler before it answers, so it is complete once the blocking call below
    // has returned successfully.
    wsv1::SignalWithStartWorkflowExecutionRequest seen;
    f.service.signalWithStartWorkflowExecution.Answer(
        [&](const wsv1::SignalWithStartWorkflowExecutionRequest& req, wsv1::SignalWithStartWorkflowExecutionResponse& resp) {
            seen = req;
            resp.set_run_id("run-7");
            return grpc::Status::OK;
        });
    commonv1::Payloads input;
    input.add_payloads()->set_data("\"x\"");
    // The action's own input stays empty, so the payload checked at the end can only have come
    // from the signal's input.
    const StartWorkflowAction action{.workflowId = "gate-w", .workflowType = "Gate", .taskQueue = "q", .input = {}};
    auto r = SignalWithStartWorkflow(*f.client, action, "go", input, "upstream-run-1", Clock::now() + 10s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The run id is the one the handler put in its response, which shows that the result comes
    // from the server's answer.
    EXPECT_EQ(*r, "run-7");
    EXPECT_EQ(seen.workflow_id(), "gate-w");
    EXPECT_EQ(seen.workflow_type().name(), "Gate");
    EXPECT_EQ(seen.task_queue().name(), "q");
    EXPECT_EQ(seen.signal_name(), "go");
    EXPECT_EQ(seen.request_id(), "upstream-run-1");
    // Asserted, not just expected: with no payload, reading index 0 on the next line would be out
    // of range.
    ASSERT_EQ(seen.signal_input().payloads_size(), 1);
    EXPECT_EQ(seen.signal_input().payloads(0).data(), "\"x\"");
}

}  // namespace
}  // namespace platform::temporal
