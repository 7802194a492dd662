// run_now against the fake frontend: which id each run gets, and when a job
// this process wrote runs without a describe (the watch of peers on the same
// fake: alone, or with another process listed on the presence queue).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/temporal/testing/fake_server.h"
#include "temporal-service/service/temporal_service.h"

namespace drelk {
namespace {

namespace tc = platform::temporal;
using namespace std::chrono_literals;

// A watch of peers that checks often; its horizon leaves room for a busy machine.
std::unique_ptr<tc::PeerWatch> fastPeers(const std::shared_ptr<tc::Client>& client) {
    auto peers = std::make_unique<tc::PeerWatch>(
        client, tc::PeerWatchOptions{.queue = std::string(kPresenceQueue), .normalQueue = std::string(kTaskQueue),
                                     .interval = 20ms, .horizon = 2000ms});
    peers->Start();
    return peers;
}

// The server's side: ids that any run has had refuse a start that rejects
// duplicates, as the server does.
struct Server {
    tc::fake::ServerFixture f;
    std::mutex mu;
    std::set<std::string> used;  // under mu
    std::atomic<int> describes{0};

    std::mutex presenceMu;
    std::set<std::string> presence;  // under presenceMu: who polled the presence queue
    std::atomic<bool> peerListed{false};

    Server() {
        // The presence queue: a poll is held until it is given up (no task
        // ever comes); a describe lists who polled, and a peer when one is about.
        f.service.pollWorkflowTaskQueue.Answer(
            [this](const tc::wsv1::PollWorkflowTaskQueueRequest& req, tc::wsv1::PollWorkflowTaskQueueResponse&) {
                {
                    std::lock_guard lock(presenceMu);
                    presence.insert(req.identity());
                }
                for (int i = 0; i < 2000 && !tc::fake::CallCancelled(); ++i) std::this_thread::sleep_for(5ms);
                return grpc::Status::OK;
            });
        f.service.describeTaskQueue.Answer(
            [this](const tc::wsv1::DescribeTaskQueueRequest& req, tc::wsv1::DescribeTaskQueueResponse& resp) {
                EXPECT_EQ(req.task_queue().name(), kPresenceQueue);
                std::lock_guard lock(presenceMu);
                for (const std::string& p : presence) resp.add_pollers()->set_identity(p);
                if (peerListed) resp.add_pollers()->set_identity("4242@elsewhere@presence-1");
                return grpc::Status::OK;
            });
        f.service.createSchedule.Answer(
            [](const tc::wsv1::CreateScheduleRequest&, tc::wsv1::CreateScheduleResponse&) { return grpc::Status::OK; });
        f.service.describeSchedule.Answer(
            [this](const tc::wsv1::DescribeScheduleRequest&, tc::wsv1::DescribeScheduleResponse&) {
                ++describes;
                return grpc::Status(grpc::StatusCode::NOT_FOUND, "schedule not found");
            });
        f.service.startWorkflowExecution.Answer(
            [this](const tc::wsv1::StartWorkflowExecutionRequest& req, tc::wsv1::StartWorkflowExecutionResponse& resp) {
                EXPECT_EQ(req.workflow_id_reuse_policy(), tc::enumsv1::WORKFLOW_ID_REUSE_POLICY_REJECT_DUPLICATE);
                EXPECT_EQ(req.input().payloads_size(), 2);
                std::lock_guard lock(mu);
                if (!used.insert(req.workflow_id()).second) {
                    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "Workflow execution already started");
                }
                resp.set_run_id("run-" + req.workflow_id());
                return grpc::Status::OK;
            });
    }
    void occupy(const std::string& id) {
        std::lock_guard lock(mu);
        used.insert(id);
    }
};

std::string sessionOf(const api::ActionResult& r) {
    if (!r) return "refused: " + r.error().text();
    if (!r->Data) return "no data: " + r->Message;
    return std::get<api::RunNowResponse>(*r->Data).SessionID;
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A job this process created runs from its own copy, no describe, while no
// other process is about; every run_now is a run of its own, a later one of
// the same second (or one whose id another process took) under the next
// ordinal.
TEST(RunNow, EachCallStartsItsOwnRunUnderTheFirstFreeId) {
    struct Case {
        const char* job;
        int takenElsewhere;  // ordinals of this second and the next already taken by others
        int calls;
    } cases[] = {
        {"one-call", 0, 1},
        {"several-calls", 0, 5},
        {"ids-taken-by-another-process", 2, 3},
    };
    Server server;
    jobs::RunningJobs running;
    TemporalService svc(server.f.client, running, 4, {}, {}, fastPeers(server.f.client));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        ASSERT_TRUE(svc.createSchedule({.Action = "create", .JobID = c.job, .CronExpr = "0 3 * * *",
                                        .RecipePath = "/etc/passwd"})
                        .has_value());
        const std::int64_t first = nowSeconds();
        for (std::int64_t s : {first, first + 1}) {
            for (int n = 1; n <= c.takenElsewhere; ++n) server.occupy(ManualWorkflowId(c.job, s, n));
        }
        std::set<std::string> ids;
        const int startsBefore = server.f.service.startWorkflowExecution.Calls();
        for (int i = 0; i < c.calls; ++i) {
            const std::string id = sessionOf(svc.runNow({.Action = "run_now", .JobID = c.job}));
            EXPECT_TRUE(IsManualWorkflowIdOf(c.job, id)) << id;
            ids.insert(id);
        }
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(c.calls)) << "each answer names a run of its own";
        if (nowSeconds() == first) {
            EXPECT_EQ(server.f.service.startWorkflowExecution.Calls() - startsBefore, c.calls + c.takenElsewhere)
                << "only the ids taken elsewhere cost a refused start";
        }
        // Within one second (the test takes far less), the ordinals follow the taken ones.
        if (nowSeconds() == first) {
            std::set<std::string> want;
            for (int n = c.takenElsewhere + 1; n <= c.takenElsewhere + c.calls; ++n) {
                want.insert(ManualWorkflowId(c.job, first, n));
            }
            EXPECT_EQ(ids, want);
        }
    }
    EXPECT_EQ(server.describes.load(), 0) << "this process wrote the jobs and is alone: its copies are current";
    svc.Stop();
}

// With another process on the presence queue, or with no watch at all, every
// run_now reads the schedule first (here the fake answers that it is gone).
TEST(RunNow, AnotherProcessAboutMeansADescribeEachTime) {
    for (const bool watched : {true, false}) {
        SCOPED_TRACE(watched ? "a peer listed" : "no watch");
        Server server;
        server.peerListed = true;
        jobs::RunningJobs running;
        TemporalService svc(server.f.client, running, 4, {}, {}, watched ? fastPeers(server.f.client) : nullptr);
        ASSERT_TRUE(svc.createSchedule({.Action = "create", .JobID = "j", .CronExpr = "0 3 * * *",
                                        .RecipePath = "/etc/passwd"})
                        .has_value());
        auto answer = svc.runNow({.Action = "run_now", .JobID = "j"});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), "Job 'j' not found");
        EXPECT_EQ(server.describes.load(), 1);
        std::lock_guard lock(server.mu);
        EXPECT_TRUE(server.used.empty()) << "no run started on the old copy";
        svc.Stop();
    }
}

// A job this process holds no record of is not found, without a call.
TEST(RunNow, AJobNotHeldIsNotFound) {
    Server server;
    jobs::RunningJobs running;
    TemporalService svc(server.f.client, running, 4);
    auto answer = svc.runNow({.Action = "run_now", .JobID = "j"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Job 'j' not found");
    EXPECT_EQ(server.describes.load(), 0);
    std::lock_guard lock(server.mu);
    EXPECT_TRUE(server.used.empty());
    svc.Stop();
}

}  // namespace
}  // namespace drelk
