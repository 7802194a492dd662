// Callers at once share a listing, and none takes one that began before it
// asked; a listing that missed pages gives what it read and why.
#include "temporal-service/chains/shared_graph.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drelk::chains {
namespace {

// Actions that answer only list (the graph asks nothing else).
class ListingOnly : public api::JobActions {
public:
    api::ActionResult createSchedule(const api::JobRequest&) override { return refused(); }
    api::ActionResult deleteSchedule(const api::JobRequest&) override { return refused(); }
    api::ActionResult pauseSchedule(const api::JobRequest&) override { return refused(); }
    api::ActionResult unpauseSchedule(const api::JobRequest&) override { return refused(); }
    api::ActionResult runNow(const api::JobRequest&) override { return refused(); }
    api::ActionResult runHistory(const api::JobRequest&) override { return refused(); }
    api::ActionResult updateSchedule(const api::JobRequest&) override { return refused(); }
    api::ActionResult cancelRuns(const api::JobRequest&) override { return refused(); }
    api::ActionResult backfillRuns(const api::JobRequest&) override { return refused(); }
    api::ActionResult readLogs(const api::JobRequest&) override { return refused(); }

protected:
    ~ListingOnly() = default;

private:
    static api::ActionResult refused() { return platform::fail("not asked of a graph"); }
};

// A listing that answers one job, "v<n>" for its n-th call, each call held
// until the test lets it go.
class HeldListing final : public ListingOnly {
public:
    api::ActionResult listSchedules(const api::JobRequest&) override {
        std::unique_lock lock(mu_);
        const int n = ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ >= n; });
        return api::ActionAnswer{.Jobs = {api::JobStatus{.ID = "v" + std::to_string(n)}}};
    }
    void AwaitCall(int n) {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return calls_ >= n; });
    }
    void Release(int n) {
        std::lock_guard lock(mu_);
        released_ = n;
        changed_.notify_all();
    }
    int Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    std::mutex mu_;  // guards calls_, released_
    std::condition_variable changed_;
    int calls_ = 0;
    int released_ = 0;
};

int versionOf(const platform::Result<ListedGraph>& g) {
    if (!g || g->graph.size() != 1 || g->incomplete) return -1;
    return std::stoi(g->graph.begin()->first.substr(1));
}

TEST(SharedGraph, CallersAtOnceShareAListingThatBeganAfterThem) {
    HeldListing listing;
    SharedGraph graph(listing);
    int first = 0;
    std::thread a([&] { first = versionOf(graph.Read()); });
    listing.AwaitCall(1);  // listing 1 runs: those who ask now need a later one
    std::vector<int> later(4, 0);
    std::vector<std::thread> readers;
    for (int& v : later) readers.emplace_back([&graph, &v] { v = versionOf(graph.Read()); });
    listing.Release(1);
    a.join();
    EXPECT_EQ(first, 1);
    listing.AwaitCall(2);
    listing.Release(1000);
    for (std::thread& t : readers) t.join();
    // None took listing 1, which began before it asked; how many later
    // listings served them depends on when each thread came to ask.
    for (int v : later) EXPECT_GE(v, 2);
    EXPECT_LE(listing.Calls(), 1 + static_cast<int>(later.size()));
}

TEST(SharedGraph, AnIncompleteListingSaysWhy) {
    class Incomplete final : public ListingOnly {
    public:
        api::ActionResult listSchedules(const api::JobRequest&) override {
            api::JobStatus load{.ID = "load"};
            load.Settings.After = {.given = true, .value = std::vector<api::AfterLink>{{"extract", "success"}}};
            return api::ActionAnswer{.Message = "page 2 failed", .Jobs = {load}, .Complete = false};
        }
    } listing;
    SharedGraph graph(listing);
    auto g = graph.Read();
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->incomplete, "page 2 failed");
    EXPECT_EQ(WaitingFor(g->graph, "extract"), std::vector<std::string>{"load"});  // what it read
}

}  // namespace
}  // namespace drelk::chains
