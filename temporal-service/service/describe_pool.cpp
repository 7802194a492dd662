/*
 * Runs describes on a bounded set of threads and lets sessions share them. Request goes through
 * attach, which joins an open call for the schedule or queues a new one; run sends queued calls in
 * order, finish hands the outcome to the waiters, and Await picks it up. mu_ guards all of this
 * state and is released around the describe itself. clock_ is a counter, not a time: it orders
 * session starts against sends, so that no session gets an answer from a call sent before it
 * began.
 */
#include "temporal-service/service/describe_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace platform::temporal {

namespace {

std::shared_ptr<const DescribeOutcome> failed(grpc::StatusCode code, std::string message) {
    return std::make_shared<const DescribeOutcome>(std::unexpected(RpcError{code, std::move(message), {}}));
}

// gRPC's own wording for a call whose deadline has passed.
std::shared_ptr<const DescribeOutcome> deadlineExceeded() {
    return failed(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
}

std::shared_ptr<const DescribeOutcome> stopped() { return failed(grpc::StatusCode::CANCELLED, "describes stopped"); }

}  // namespace

struct DescribePool::Call {
    std::string scheduleId;
    std::uint64_t sentAt = 0;  // clock_ when a thread took it; 0 until then
    Deadline deadline{};       // the one it was sent under
    std::vector<Handle> waiters;
};

// A limit of 0 becomes 1; otherwise attach could never start a thread and requests would wait out
// their deadlines.
DescribePool::DescribePool(DescribeFn describe, std::size_t limit)
    : describe_(std::move(describe)), limit_(std::max<std::size_t>(limit, 1)) {}

DescribePool::~DescribePool() { Stop(); }

// The threads are swapped out under the lock, so a second Stop finds none to join, and joined
// outside it, because run needs mu_ to finish.
void DescribePool::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        threads.swap(threads_);
    }
    work_.notify_all();
    for (std::thread& t : threads) t.join();
}

std::uint64_t DescribePool::begin() {
    std::lock_guard lock(mu_);
    return ++clock_;
}

// Call with mu_ held.
void DescribePool::attach(const std::string& scheduleId, const Handle& waiter) {
    if (stopping_) {
        waiter->outcome = stopped();
        waiter->wake->notify_all();
        return;
    }
    std::vector<std::shared_ptr<Call>>& calls = open_[scheduleId];
    for (const auto& call : calls) {
        // With a session begun at 1, a call sent at 2 and a session begun at 3, the first may join
        // (2 > 1) and the second may not. So one schedule can have several calls open.
        if (call->sentAt == 0 || call->sentAt > waiter->began) {
            call->waiters.push_back(waiter);
            return;
        }
    }
    auto call = std::make_shared<Call>();
    call->scheduleId = scheduleId;
    call->waiters.push_back(waiter);
    calls.push_back(call);
    queue_.push_back(call);
    // A notified thread counts as idle until it has the lock again, so the queue is compared with
    // idle_: two calls queued for one idle thread start another.
    if (queue_.size() > idle_ && threads_.size() < limit_) {
        try {
            threads_.emplace_back([this] { run(); });
            return;
        } catch (const std::system_error& e) {
            // At the system's thread limit: the threads there are serve the
            // queue; with none at all, the call fails now rather than never.
            if (threads_.empty()) {
                // finish takes the call out of open_ only; left in queue_, it would be sent later
                // although already answered.
                std::erase(queue_, call);
                finish(call, failed(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                    std::string("cannot start a describe thread: ") + e.what()));
                return;
            }
        }
    }
    work_.notify_one();
}

void DescribePool::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, and nothing is left to answer
        std::shared_ptr<Call> call = std::move(queue_.front());
        queue_.pop_front();
        call->sentAt = ++clock_;
        call->deadline = Deadline::min();
        // Fixed at sending: waiters at 2s and 5s give 5s, and one that joins later does not extend
        // it.
        for (const Handle& w : call->waiters) call->deadline = std::max(call->deadline, w->deadline);

        std::shared_ptr<const DescribeOutcome> outcome;
        if (stopping_) {
            outcome = stopped();
        } else if (call->deadline <= Clock::now()) {
            outcome = deadlineExceeded();  // no one can use the answer any more
        } else {
            lock.unlock();
            DescribeOutcome answer;
            try {
                answer = describe_(call->scheduleId, call->deadline);
            } catch (const std::exception& e) {
                answer = std::unexpected(RpcError{grpc::StatusCode::INTERNAL, e.what(), {}});
            }
            outcome = std::make_shared<const DescribeOutcome>(std::move(answer));
            lock.lock();
        }
        finish(call, outcome);
    }
}

// Call with mu_ held. The call leaves open_ before its waiters are served, so a waiter attached
// again below cannot join the call that just ended.
void DescribePool::finish(const std::shared_ptr<Call>& call, const std::shared_ptr<const DescribeOutcome>& outcome) {
    auto open = open_.find(call->scheduleId);
    if (open != open_.end()) {
        std::erase(open->second, call);
        if (open->second.empty()) open_.erase(open);
    }
    const bool ranOut = !*outcome && outcome->error().code == grpc::StatusCode::DEADLINE_EXCEEDED;
    const Deadline now = Clock::now();
    for (const Handle& w : call->waiters) {
        // A waiter that joined a call sent under an earlier deadline than its
        // own gets a call of its own rather than someone else's time-out.
        if (ranOut && w->deadline > call->deadline && w->deadline > now) {
            attach(call->scheduleId, w);
            continue;
        }
        w->outcome = outcome;
        w->wake->notify_all();
    }
}

// Waiters share ownership of wake_, so finish can still notify one whose session is gone.
DescribePool::Session::Session(DescribePool& pool, Deadline deadline)
    : pool_(pool), deadline_(deadline), began_(pool.begin()), wake_(std::make_shared<std::condition_variable>()) {}

DescribePool::Handle DescribePool::Session::Request(const std::string& scheduleId) {
    auto waiter = std::make_shared<Waiter>(Waiter{deadline_, began_, wake_, nullptr});
    std::lock_guard lock(pool_.mu_);
    pool_.attach(scheduleId, waiter);
    return waiter;
}

// The handle must come from this session, since finish notifies the handle's own wake. Giving up
// leaves the call running for its other waiters.
std::shared_ptr<const DescribeOutcome> DescribePool::Session::Await(const Handle& handle) {
    std::unique_lock lock(pool_.mu_);
    if (!wake_->wait_until(lock, deadline_, [&] { return handle->outcome != nullptr; })) return deadlineExceeded();
    return handle->outcome;
}

}  // namespace platform::temporal
