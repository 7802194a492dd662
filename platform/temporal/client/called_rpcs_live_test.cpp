// Every workflow (and operator) service call the project makes still reaches a real Temporal
// server (TEMPORAL_ADDRESS; skipped when unset) through the trimmed generated
// stub: each is sent with an empty request and must be answered by the server
// (any status but UNIMPLEMENTED, which is what a wrong method path gets).
// The table must name exactly the calls in called_rpcs.txt.
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/temporal/client/call.h"

namespace platform::temporal {
namespace {

using namespace std::chrono_literals;

template <class Req, class Resp, class S>
grpc::StatusCode send(Client& client, Client::Rpc<Req, Resp, S> rpc) {
    Req req;
    if constexpr (requires { req.set_namespace_(std::string()); }) req.set_namespace_(client.Namespace());
    auto r = client.Call(rpc, req, {.deadline = Clock::now() + 10s, .retry = false, .stop = {}});
    return r ? grpc::StatusCode::OK : static_cast<grpc::StatusCode>(r.error().code);
}

struct Called {
    const char* name;
    grpc::StatusCode (*send)(Client&);
};

#define CALLED(Name) Called{#Name, [](Client& c) { return send(c, &Stub::Async##Name); }}
#define OPERATOR_CALLED(Name) Called{#Name, [](Client& c) { return send(c, &OperatorStub::Async##Name); }}

const Called kCalled[] = {
    OPERATOR_CALLED(AddSearchAttributes),
    OPERATOR_CALLED(ListSearchAttributes),
    CALLED(CreateSchedule),
    CALLED(DeleteSchedule),
    CALLED(DescribeNamespace),
    CALLED(DescribeSchedule),
    CALLED(DescribeTaskQueue),
    CALLED(DescribeWorkflowExecution),
    CALLED(GetSystemInfo),
    CALLED(GetWorkflowExecutionHistory),
    CALLED(ListScheduleMatchingTimes),
    CALLED(ListSchedules),
    CALLED(ListWorkflowExecutions),
    CALLED(PatchSchedule),
    CALLED(PollActivityTaskQueue),
    CALLED(PollWorkflowTaskQueue),
    CALLED(RecordActivityTaskHeartbeat),
    CALLED(RequestCancelWorkflowExecution),
    CALLED(RespondActivityTaskCanceled),
    CALLED(RespondActivityTaskCompleted),
    CALLED(RespondActivityTaskFailed),
    CALLED(RespondQueryTaskCompleted),
    CALLED(RespondWorkflowTaskCompleted),
    CALLED(RespondWorkflowTaskFailed),
    CALLED(SignalWithStartWorkflowExecution),
    CALLED(StartWorkflowExecution),
    CALLED(UpdateSchedule),
};

#undef CALLED
#undef OPERATOR_CALLED
#undef OPERATOR_CALLED

TEST(CalledRpcs, TheTableNamesExactlyTheGeneratedCalls) {
    std::ifstream file(DRELK_CALLED_RPCS_FILE);
    ASSERT_TRUE(file) << DRELK_CALLED_RPCS_FILE;
    std::set<std::string> listed, tabled;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line[0] != '#') listed.insert(line);
    }
    for (const Called& c : kCalled) tabled.insert(c.name);
    EXPECT_EQ(tabled, listed);
}

TEST(CalledRpcs, EachReachesTheServer) {
    const char* address = std::getenv("TEMPORAL_ADDRESS");
    if (address == nullptr) GTEST_SKIP() << "no Temporal server";
    ConnectOptions options;
    options.address = address;
    auto client = Client::Connect(std::move(options));
    ASSERT_TRUE(client) << client.error().text();
    for (const Called& c : kCalled) {
        const grpc::StatusCode code = c.send(**client);
        EXPECT_NE(code, grpc::StatusCode::UNIMPLEMENTED) << c.name;
        EXPECT_NE(code, grpc::StatusCode::UNAVAILABLE) << c.name;
    }
}

}  // namespace
}  // namespace platform::temporal
