// A scripted server of one kind of call keyed by a string (DescribeSchedule by
// schedule id, ListSchedules by page token) for tests of SharedCalls,
// DescribePool, SharedPages and the listing: each call blocks until the test
// answers it (in any order), or is answered at once by a rule, or runs into
// its deadline as gRPC's would.
//
// Thread safety: calls come from any threads (the pool's, the listings');
// the test's `answer`, `awaitSent` and counters may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "temporal/api/workflowservice/v1/request_response.pb.h"
#include "temporal-service/listing/describe_pool.h"
#include "temporal-service/listing/shared_pages.h"

namespace drelk::listing::fakes {

using platform::temporal::Deadline;
using platform::temporal::RpcFailure;

inline DescribeOutcome Described(bool paused) {
    platform::temporal::wsv1::DescribeScheduleResponse r;
    r.mutable_schedule()->mutable_state()->set_paused(paused);
    return r;
}

// A failed call of any kind (a describe unless told).
template <class Outcome = DescribeOutcome>
Outcome Failed(grpc::StatusCode code, std::string message) {
    return std::unexpected(RpcFailure(code, std::move(message)));
}

template <class Outcome>
class FakeCalls {
public:
    struct Sent {
        std::string key;  // schedule id, page token
        Deadline deadline;
    };
    // Answers a call at once when it returns a value; otherwise the call waits.
    using Rule = std::function<std::optional<Outcome>(const std::string& key)>;

    explicit FakeCalls(Rule rule = {}) : rule_(std::move(rule)) {}

    std::function<Outcome(const std::string&, Deadline)> fn() {
        return [this](const std::string& key, Deadline deadline) { return call(key, deadline); };
    }

    // Waits (up to 10 s) until `count` calls have been sent; returns them.
    std::vector<Sent> awaitSent(std::size_t count) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= count; })) {
            throw std::runtime_error("calls not sent: " + std::to_string(sent_.size()) + " of " +
                                     std::to_string(count));
        }
        return sent_;
    }

    // Answers the n-th call sent (from 0).
    void answer(std::size_t n, Outcome outcome) {
        std::lock_guard lock(mu_);
        answers_.emplace(n, std::move(outcome));
        cv_.notify_all();
    }

    std::vector<Sent> sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }
    std::size_t maxInFlight() {
        std::lock_guard lock(mu_);
        return maxInFlight_;
    }

private:
    Outcome call(const std::string& key, Deadline deadline) {
        std::unique_lock lock(mu_);
        std::size_t n = sent_.size();
        sent_.push_back({key, deadline});
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
        cv_.notify_all();
        if (rule_) {
            lock.unlock();
            auto ruled = rule_(key);
            lock.lock();
            if (ruled) {
                --inFlight_;
                return *ruled;
            }
        }
        bool answered = cv_.wait_until(lock, deadline, [&] { return answers_.contains(n); });
        --inFlight_;
        if (!answered) return Failed<Outcome>(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
        return answers_.at(n);
    }

    Rule rule_;
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::vector<Sent> sent_;
    std::map<std::size_t, Outcome> answers_;
    std::size_t inFlight_ = 0;
    std::size_t maxInFlight_ = 0;
};

using FakeDescribes = FakeCalls<DescribeOutcome>;
using FakePageCalls = FakeCalls<SharedPages::Page>;

}  // namespace drelk::listing::fakes
