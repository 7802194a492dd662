#include "temporal-service/listing/describe_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::listing {

namespace tc = platform::temporal;

namespace {

using Calls = SharedCalls<DescribeOutcome>;

Calls::Answer stopped() { return Calls::Failed(platform::StatusCode::kCancelled, "describes stopped"); }

}  // namespace

DescribePool::DescribePool(DescribeFn describe, std::size_t limit)
    : describe_(std::move(describe)), limit_(std::max<std::size_t>(limit, 1)) {}

DescribePool::~DescribePool() { Stop(); }

void DescribePool::Stop() {
    std::vector<std::thread> threads;
    {
        auto lock = calls_.Locked();
        stopping_ = true;
        threads.swap(threads_);
    }
    work_.notify_all();
    for (std::thread& t : threads) t.join();
}

void DescribePool::attach(const Calls::Lock& lock, const std::string& scheduleId, const Handle& waiter) {
    if (stopping_) {
        calls_.Give(lock, *waiter, stopped());
        return;
    }
    const Calls::CallPtr call = calls_.Join(lock, scheduleId, waiter);
    if (!call) return;  // joined
    queue_.push_back(call);
    if (queue_.size() > idle_ && threads_.size() < limit_) {
        try {
            threads_.emplace_back([this] { run(); });
            return;
        } catch (const std::system_error& e) {
            // At the system's thread limit: the threads there are serve the
            // queue; with none at all, the call fails now rather than never.
            if (threads_.empty()) {
                std::erase(queue_, call);
                finish(lock, call,
                       Calls::Failed(platform::StatusCode::kResourceExhausted,
                                     std::string("cannot start a describe thread: ") + e.what()));
                return;
            }
        }
    }
    work_.notify_one();
}

void DescribePool::run() {
    auto lock = calls_.Locked();
    for (;;) {
        ++idle_;
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, and nothing is left to answer
        Calls::CallPtr call = std::move(queue_.front());
        queue_.pop_front();
        Deadline latest = Deadline::min();
        for (const Handle& w : call->waiters) latest = std::max(latest, w->deadline);
        calls_.MarkSent(lock, *call, latest);

        Calls::Answer outcome;
        if (stopping_) {
            outcome = stopped();
        } else if (latest <= tc::Clock::now()) {
            outcome = Calls::DeadlineExceeded();  // no one can use the answer any more
        } else {
            lock.unlock();
            DescribeOutcome answer;
            try {
                answer = describe_(call->key, latest);
            } catch (const std::exception& e) {
                answer = std::unexpected(platform::temporal::RpcFailure(platform::StatusCode::kInternal, e.what()));
            }
            outcome = std::make_shared<const DescribeOutcome>(std::move(answer));
            lock.lock();
        }
        finish(lock, call, outcome);
    }
}

void DescribePool::finish(const Calls::Lock& lock, const Calls::CallPtr& call, const Calls::Answer& outcome) {
    // A waiter that joined a call sent under an earlier deadline than its own
    // gets a call of its own rather than someone else's time-out; it is
    // requested again here, under the lock, so its `Await` never sees it
    // between the two calls.
    for (const Handle& w : calls_.Deliver(lock, call, outcome)) attach(lock, call->key, w);
}

DescribePool::Session::Session(DescribePool& pool, Deadline deadline)
    : pool_(pool),
      deadline_(deadline),
      began_(pool.calls_.Begin()),
      wake_(std::make_shared<std::condition_variable>()) {}

DescribePool::Handle DescribePool::Session::Request(const std::string& scheduleId) {
    Handle waiter = Calls::NewWaiter(began_, deadline_, wake_);
    auto lock = pool_.calls_.Locked();
    pool_.attach(lock, scheduleId, waiter);
    return waiter;
}

std::shared_ptr<const DescribeOutcome> DescribePool::Session::Await(const Handle& handle) {
    auto lock = pool_.calls_.Locked();
    // Never null here: the pool asks again for its waiters itself (`finish`).
    return pool_.calls_.Await(lock, *handle);
}

}  // namespace drelk::listing
