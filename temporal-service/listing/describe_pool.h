// DescribePool: DescribeSchedule calls issued for listings, with a bound on the
// calls in flight that all listings of the process share, and sharing of calls
// between concurrent listings.
//
//   DescribePool pool(describeFn, 32);
//   DescribePool::Session session(pool, deadline);   // a listing begins
//   auto a = session.Request("drelk-job-a");         // never blocks
//   auto b = session.Request("drelk-job-b");
//   auto first = session.Await(a);                   // answers in any order (shared, not copied)
//
// Sharing follows `SharedCalls`: a request joins a call of the same schedule
// id that is still open and was sent to the server after the requesting
// session began (or is still waiting for a free slot, so it will be sent
// later). A call sent before the session began is never joined: a listing
// never takes an answer older than itself. Nothing is kept once a call is
// answered.
//
// Deadlines: a call is sent under the latest deadline of the sessions waiting
// for it at the moment it is sent, and `Await` never waits past its own
// session's deadline (it then answers DEADLINE_EXCEEDED, as gRPC would). A
// call whose waiters' deadlines have all passed is answered DEADLINE_EXCEEDED
// without being sent. When a joined call runs out of its deadline before the
// joiner's (or gives up on a transient failure for want of time), the pool
// sends the joiner's request again under the joiner's own deadline.
//
// Threads: the pool runs each call on one of at most `limit` threads of its own,
// started when work first needs them and stopped by `Stop` or the destructor.
// A small pool of blocking calls rather than gRPC's asynchronous API: the
// describe goes through `Client::Call`, which owns the retry of transient
// failures with backoff, the request headers and cancellation on `Close`; the
// asynchronous API would need all of that a second time (retry timers
// included). The threads are bounded by the limit, not by the calls, and idle
// ones cost only their stacks.
//
// Thread safety: the pool and its sessions may be used from any threads; one
// session belongs to one listing thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/temporal/client/client.h"
#include "temporal-service/listing/shared_calls.h"

namespace drelk::listing {

using DescribeOutcome = platform::Result<platform::temporal::wsv1::DescribeScheduleResponse>;

class DescribePool {
    using Calls = SharedCalls<DescribeOutcome>;

public:
    using Deadline = platform::temporal::Deadline;
    // One describe call, blocking until it is answered or `deadline` passes.
    using DescribeFn = std::function<DescribeOutcome(const std::string& scheduleId, Deadline deadline)>;

    // `limit` >= 1: calls in flight at once, over all sessions.
    DescribePool(DescribeFn describe, std::size_t limit);
    ~DescribePool();
    DescribePool(const DescribePool&) = delete;
    DescribePool& operator=(const DescribePool&) = delete;

    std::size_t Limit() const { return limit_; }

    // Calls not yet sent are answered CANCELLED, calls in flight finish (the
    // client's Close cuts them short), then the threads are joined. Requests
    // made afterwards are answered CANCELLED at once.
    void Stop();

    using Handle = Calls::WaiterPtr;

    // One listing's use of the pool: begins at construction, under `deadline`.
    class Session {
    public:
        Session(DescribePool& pool, Deadline deadline);
        Handle Request(const std::string& scheduleId);
        // The answer of the request (shared with every listing that joined the
        // call); DEADLINE_EXCEEDED when the session's deadline passes first.
        [[nodiscard]] std::shared_ptr<const DescribeOutcome> Await(const Handle& handle);
        Deadline deadline() const { return deadline_; }
        DescribePool& Pool() const { return pool_; }

    private:
        DescribePool& pool_;
        Deadline deadline_;
        std::uint64_t began_;
        std::shared_ptr<std::condition_variable> wake_;  // every request's, on the calls' lock
    };

private:
    void attach(const Calls::Lock& lock, const std::string& scheduleId, const Handle& waiter);
    void run();
    void finish(const Calls::Lock& lock, const Calls::CallPtr& call, const Calls::Answer& outcome);

    const DescribeFn describe_;
    const std::size_t limit_;

    Calls calls_;  // its lock also guards everything below
    std::condition_variable work_;
    std::deque<Calls::CallPtr> queue_;  // calls waiting for a thread, oldest first
    std::size_t idle_ = 0;              // threads waiting for work
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace drelk::listing
