// The client's channel: how an address naming several frontends becomes one
// balanced target, and how calls over real loopback connections behave when a
// frontend dies or the server answers with its rate limit.
#include <atomic>
#include <future>
#include <thread>
#include <vector>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "platform/temporal/client/call.h"
#include "platform/temporal/client/schedules.h"
#include "platform/temporal/testing/fake_server.h"

namespace platform::temporal {
namespace {

using namespace std::chrono_literals;

TEST(MakeChannelTarget, AddressesBecomeTargets) {
    struct Case {
        std::string address;
        std::string target;  // empty: refused
        std::string authority;
        bool balanced;
    };
    const Case cases[] = {
        // One address is used exactly as given.
        {"127.0.0.1:7233", "127.0.0.1:7233", "127.0.0.1:7233", false},
        {"temporal.example:7233", "temporal.example:7233", "temporal.example:7233", false},
        {"dns:///temporal.example:7233", "dns:///temporal.example:7233", "dns:///temporal.example:7233", false},
        // Several: one sockaddr target, in the order given, TLS on the first name.
        {"127.0.0.1:17233,127.0.0.1:17333", "ipv4:127.0.0.1:17233,127.0.0.1:17333", "127.0.0.1:17233", true},
        {" 127.0.0.1:1 , 127.0.0.2:2 ", "ipv4:127.0.0.1:1,127.0.0.2:2", "127.0.0.1:1", true},
        {"[::1]:7233,[::1]:7234", "ipv6:[::1]:7233,[::1]:7234", "[::1]:7233", true},
        {"localhost:7233,127.0.0.2:7234", "ipv4:127.0.0.1:7233,127.0.0.2:7234", "localhost:7233", true},
        // Refused: an entry that is empty, has no port, does not resolve, or a mix of families.
        {"127.0.0.1:1,", "", "", true},
        {",127.0.0.1:1", "", "", true},
        {"127.0.0.1,127.0.0.2:2", "", "", true},
        {"127.0.0.1:x,127.0.0.2:2", "", "", true},
        {"127.0.0.1:1,[::1]", "", "", true},
        {"127.0.0.1:1,[::1]:2", "", "", true},
        {"127.0.0.1:1,no-such-host.invalid:2", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto t = MakeChannelTarget(c.address);
        if (c.target.empty()) {
            ASSERT_FALSE(t);
            EXPECT_NE(t.error().text().find("TEMPORAL_ADDRESS"), std::string::npos) << t.error().text();
            continue;
        }
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_EQ(t->target, c.target);
        EXPECT_EQ(t->authority, c.authority);
        EXPECT_EQ(t->balanced, c.balanced);
    }
}

// A frontend on a loopback port (the shared fake): answers GetSystemInfo, and
// ListSchedules after refusing the first `refusals` of them with the
// visibility rate limit.
class Frontend {
public:
    explicit Frontend(int refusals = 0) : refusals_(refusals) {
        service_.listSchedules.Answer([this](const wsv1::ListSchedulesRequest&, wsv1::ListSchedulesResponse& response) {
            {
                std::lock_guard lock(mu_);
                if (refusals_ > 0 || Clock::now() < refuseUntil_) {
                    --refusals_;
                    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "namespace rate limit exceeded");
                }
            }
            ++lists_;
            response.add_schedules()->set_schedule_id("s");
            return grpc::Status::OK;
        });
    }

    std::string Address() const { return server_.Address(); }
    int Lists() const { return lists_; }
    void Stop() { server_.Stop(); }

    // Refuse every ListSchedules until `until`.
    void RefuseUntil(Clock::time_point until) {
        std::lock_guard lock(mu_);
        refuseUntil_ = until;
    }

private:
    // Declared before the server, which is stopped first and may still be in
    // the handler until then.
    fake::FakeService service_;
    std::mutex mu_;  // guards refusals_ and refuseUntil_
    int refusals_;
    Clock::time_point refuseUntil_{};
    std::atomic<int> lists_{0};
    fake::LoopbackServer server_{service_};
};

// Every attempt the client reports, by method and code.
struct Attempts {
    std::mutex mu;  // guards seen
    std::map<std::pair<std::string, grpc::StatusCode>, int> seen;

    CallObserver Observer() {
        return [this](std::string_view method, CallDuration, grpc::StatusCode code) {
            std::lock_guard lock(mu);
            ++seen[{std::string(method), code}];
        };
    }
    int Count(const std::string& method, grpc::StatusCode code) {
        std::lock_guard lock(mu);
        return seen[{method, code}];
    }
};

std::shared_ptr<Client> connect(const std::string& address, CallObserver observer = {}) {
    ConnectOptions o;
    o.address = address;
    o.identity = "test@host@";
    o.callObserver = std::move(observer);
    auto c = Client::Connect(std::move(o));
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
}

TEST(ClientChannel, CallsSpreadOverFrontendsAndGoOnWhenOneDies) {
    Frontend a, b;
    auto client = connect(a.Address() + "," + b.Address());
    ASSERT_TRUE(client);
    // Both connections come up (the second may lag the first by a few calls).
    for (int i = 0; i < 2000 && (a.Lists() == 0 || b.Lists() == 0); ++i) {
        ASSERT_TRUE(ListSchedulesPage(*client, "", Clock::now() + 5s));
    }
    ASSERT_GT(a.Lists(), 0);
    ASSERT_GT(b.Lists(), 0);
    // Once both are up, calls alternate.
    const int aBefore = a.Lists(), bBefore0 = b.Lists();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ListSchedulesPage(*client, "", Clock::now() + 5s));
    EXPECT_EQ(a.Lists() - aBefore, 10);
    EXPECT_EQ(b.Lists() - bBefore0, 10);

    a.Stop();
    const int bBefore = b.Lists();
    // Each call may meet the dead connection once; it is retried on the live one.
    for (int i = 0; i < 20; ++i) {
        auto r = ListSchedulesPage(*client, "", Clock::now() + 5s);
        ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(b.Lists() - bBefore, 20);
}

TEST(ClientChannel, RateLimitedListingsAreRetriedAndEachRefusalIsReported) {
    Attempts attempts;
    Frontend f(3);
    auto client = connect(f.Address(), attempts.Observer());
    ASSERT_TRUE(client);
    auto r = ListSchedulesPage(*client, "", Clock::now() + 10s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(attempts.Count("ListSchedules", grpc::StatusCode::RESOURCE_EXHAUSTED), 3);
    EXPECT_EQ(attempts.Count("ListSchedules", grpc::StatusCode::OK), 1);
}

TEST(ClientChannel, RateLimitedListingUsesTheDeadlinesLastStretch) {
    // Backing off 200 ms, 400, 800, 1 s (each ±20%), the attempts come at
    // about 0, 0.2, 0.6, 1.4 s, the next at 1.9-2.9 s, as often as not too
    // late for the deadline at 2.5 s; the limit lifts at 1.75 s: the call
    // must still get through, with an attempt in the deadline's last stretch.
    Frontend f;
    auto client = connect(f.Address());
    ASSERT_TRUE(client);
    const auto start = Clock::now();
    f.RefuseUntil(start + 1750ms);
    auto r = ListSchedulesPage(*client, "", start + 2500ms);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(f.Lists(), 1);
}


// Every call's answer is read by the client's one completion thread; each
// blocking caller must still get its own answer, however many wait at once.
TEST(CompletionThread, ManyBlockingCallersEachGetTheirOwnAnswer) {
    fake::ServerFixture f;
    f.service.describeNamespace.Answer([](const wsv1::DescribeNamespaceRequest& req, wsv1::DescribeNamespaceResponse& resp) {
        resp.mutable_namespace_info()->set_name(req.namespace_());
        return grpc::Status::OK;
    });
    constexpr int kThreads = 16, kCalls = 200;
    std::atomic<int> wrong{0}, failed{0};
    {
        std::vector<std::jthread> callers;
        for (int t = 0; t < kThreads; ++t) {
            callers.emplace_back([&, t] {
                for (int i = 0; i < kCalls; ++i) {
                    wsv1::DescribeNamespaceRequest req;
                    req.set_namespace_(std::to_string(t) + "/" + std::to_string(i));
                    auto r = f.client->Call(&Stub::AsyncDescribeNamespace, req,
                                            {.deadline = Clock::now() + 10s, .retry = false, .stop = {}});
                    if (!r) {
                        ++failed;
                    } else if (r->namespace_info().name() != req.namespace_()) {
                        ++wrong;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(f.service.describeNamespace.Calls(), kThreads * kCalls);
}

// A completion that made a blocking call would wait for the thread it runs
// on: the call fails at once instead, and the client goes on serving.
TEST(CompletionThread, ABlockingCallMadeByACompletionFailsAtOnce) {
    fake::ServerFixture f;
    struct Nested final : Completion {
        Client* client = nullptr;
        AsyncCall<wsv1::GetSystemInfoResponse> call;
        std::promise<Result<wsv1::GetSystemInfoResponse>> nested;
        void Done() override {
            client->EndAsync(call);
            nested.set_value(client->Call(&Stub::AsyncGetSystemInfo, wsv1::GetSystemInfoRequest(),
                                          {.deadline = Clock::now() + 5s, .retry = true, .stop = {}}));
        }
    } n;
    n.client = f.client.get();
    auto result = n.nested.get_future();
    ASSERT_TRUE(f.client->StartAsync(&Stub::AsyncGetSystemInfo, wsv1::GetSystemInfoRequest(), Clock::now() + 5s,
                                     &n.call, &n));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, StatusCode::kFailedPrecondition);
    EXPECT_TRUE(n.call.status.ok());
    EXPECT_EQ(f.service.getSystemInfo.Calls(), 1);  // the nested call never went out
    EXPECT_TRUE(f.client->Call(&Stub::AsyncGetSystemInfo, wsv1::GetSystemInfoRequest(),
                               {.deadline = Clock::now() + 5s, .retry = false, .stop = {}}));
}

}  // namespace
}  // namespace platform::temporal
