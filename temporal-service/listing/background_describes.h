// BackgroundDescribes: describes of job schedules asked for by listings, made
// off the listings' path, one time each, a few at a time: a listing answers a
// job this process has not described yet from its page (the memo), and the
// describe brings what the page cannot carry (what an update changed) for the
// next listings.
//
//   BackgroundDescribes later(pool, [](const std::string& id, const DescribeOutcome& d) { ... }, 4);
//   later.Add("drelk-job-a");   // never blocks; an id already waiting is not added again
//   later.Stop();               // after the pool's Stop: the calls still waiting end
//
// The describes go through the listings' `DescribePool` (its bound on calls in
// flight and its sharing), at most `batch` at once, so that they never take
// more than a few of the pool's slots. Each answer is handed to `apply` on the
// thread of this object.
//
// Thread safety: `Add` from any thread; `Stop` once (the destructor calls it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "temporal-service/listing/describe_pool.h"

namespace drelk::listing {

class BackgroundDescribes {
public:
    using Apply = std::function<void(const std::string& scheduleId, const DescribeOutcome& described)>;

    BackgroundDescribes(DescribePool& pool, Apply apply, std::size_t batch);
    ~BackgroundDescribes();
    BackgroundDescribes(const BackgroundDescribes&) = delete;
    BackgroundDescribes& operator=(const BackgroundDescribes&) = delete;

    void Add(const std::string& scheduleId);
    // Drops what waits, ends the describes in flight (they end when the pool
    // stops) and joins the thread. Adds afterwards are ignored.
    void Stop();

    // Describes asked for and not yet applied (for tests).
    std::size_t Waiting();

private:
    void run();

    DescribePool& pool_;
    const Apply apply_;
    const std::size_t batch_;

    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    std::unordered_set<std::string> queued_;  // in queue_ or being described
    bool stopping_ = false;
    std::thread thread_;  // started by the first Add
};

}  // namespace drelk::listing
