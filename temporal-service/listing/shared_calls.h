// SharedCalls: the rule by which concurrent listings share calls of one kind
// (DescribeSchedule by schedule id, ListSchedules by page token), kept apart
// from how each kind runs its calls (`DescribePool`, `SharedPages`).
//
// The rule:
//  - A listing's beginning and every call's sending are ordered on one clock.
//  - A request joins an open call for the same key that is not sent yet, or
//    was sent after the requesting listing began; never one sent before it
//    began, so a listing never takes an answer older than itself. Otherwise it
//    opens a call of its own, which its user sends.
//  - Nothing is kept once a call is answered: the answer goes to the call's
//    waiters, and the next request opens a new call.
//  - A waiter waits no longer than its own deadline, and is then answered
//    DEADLINE_EXCEEDED as gRPC would answer.
//  - A waiter that joined a call which ran out of an earlier deadline than its
//    own (or gave up on a transient failure, such as a rate limit, for want of
//    time) is not answered: it asks again under its own deadline, while that
//    has not passed.
//
// Its users drive it under its one lock:
//
//   auto lock = calls.Locked();
//   if (auto call = calls.Join(lock, key, waiter)) {   // opened: send it
//       calls.MarkSent(lock, *call, deadline);
//       lock.unlock(); auto answer = ...; lock.lock();
//       for (auto& w : calls.Deliver(lock, call, answer)) ...;   // these ask again
//   } else {
//       auto answer = calls.Await(lock, *waiter);  // null: ask again
//   }
//
// Thread safety: `Locked` and `Begin` take the lock themselves; every member
// that is given a `Lock` must be called with it held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/temporal/client/client.h"

namespace drelk::listing {

// `Outcome` is a call's result: `platform::Result<Response>`.
template <class Outcome>
class SharedCalls {
public:
    using Deadline = platform::temporal::Deadline;
    using Lock = std::unique_lock<std::mutex>;
    // One answer, shared by every waiter of the call, not copied.
    using Answer = std::shared_ptr<const Outcome>;

    // One request of one listing.
    struct Waiter {
        std::uint64_t began = 0;  // the listing's beginning (`Begin`)
        Deadline deadline{};      // the listing's
        // Notified, on the lock's mutex, when `answer` or `again` is set; may
        // be shared by the waiters of one listing.
        std::shared_ptr<std::condition_variable> wake;
        Answer answer;       // set once
        bool again = false;  // its call ran out of time too early: ask again
    };
    using WaiterPtr = std::shared_ptr<Waiter>;

    // One call, open from `Join` to `Deliver`.
    struct Call {
        std::string key;
        std::uint64_t sentAt = 0;  // on the clock; 0 until sent
        Deadline deadline{};       // the one it was sent under
        std::vector<WaiterPtr> waiters;
    };
    using CallPtr = std::shared_ptr<Call>;

    SharedCalls() = default;
    SharedCalls(const SharedCalls&) = delete;
    SharedCalls& operator=(const SharedCalls&) = delete;

    static WaiterPtr NewWaiter(std::uint64_t began, Deadline deadline, std::shared_ptr<std::condition_variable> wake) {
        return std::make_shared<Waiter>(Waiter{began, deadline, std::move(wake), nullptr, false});
    }

    static Answer Failed(platform::StatusCode code, std::string message) {
        return std::make_shared<const Outcome>(std::unexpected(platform::temporal::RpcFailure(code, std::move(message))));
    }
    // gRPC's own wording for a call whose deadline has passed.
    static Answer DeadlineExceeded() { return Failed(platform::StatusCode::kDeadlineExceeded, "Deadline Exceeded"); }

    // A failure for want of time: the call ran into its deadline, or gave up
    // on a transient failure because its deadline left no room for another
    // attempt.
    static bool RanOut(const Outcome& outcome) {
        return !outcome && (outcome.error().Is(platform::StatusCode::kDeadlineExceeded) ||
                            platform::temporal::IsTransient(outcome.error()));
    }

    // The lock of everything here; users may guard their own state with it.
    [[nodiscard]] Lock Locked() { return Lock(mu_); }

    // Marks a listing's beginning.
    std::uint64_t Begin() {
        std::lock_guard lock(mu_);
        return ++clock_;
    }

    // Joins `waiter` to an open call of `key` it may share, and returns null;
    // or opens a call with `waiter` as its first waiter and returns it, for
    // the caller to send (`MarkSent`) and answer (`Deliver`).
    CallPtr Join(const Lock&, const std::string& key, const WaiterPtr& waiter) {
        waiter->again = false;
        std::vector<CallPtr>& calls = open_[key];
        for (const CallPtr& call : calls) {
            if (call->sentAt == 0 || call->sentAt > waiter->began) {
                call->waiters.push_back(waiter);
                return nullptr;
            }
        }
        auto call = std::make_shared<Call>(Call{key, 0, {}, {waiter}});
        calls.push_back(call);
        return call;
    }

    // Calls of `key` open now (joinable or not).
    std::size_t OpenCalls(const Lock&, const std::string& key) const {
        auto open = open_.find(key);
        return open == open_.end() ? 0 : open->second.size();
    }

    // The call goes to the server now, under `deadline`.
    void MarkSent(const Lock&, Call& call, Deadline deadline) {
        call.sentAt = ++clock_;
        call.deadline = deadline;
    }

    // Closes `call` with `answer`: every waiter gets it and is woken, except
    // those that must ask again (the call was sent and ran out of an earlier
    // deadline than theirs, which has not passed), which are woken with
    // `again` set and returned.
    std::vector<WaiterPtr> Deliver(const Lock&, const CallPtr& call, const Answer& answer) {
        auto open = open_.find(call->key);
        if (open != open_.end()) {
            std::erase(open->second, call);
            if (open->second.empty()) open_.erase(open);
        }
        const bool ranOut = call->sentAt != 0 && RanOut(*answer);
        const Deadline now = platform::temporal::Clock::now();
        std::vector<WaiterPtr> again;
        for (const WaiterPtr& w : call->waiters) {
            if (ranOut && w->deadline > call->deadline && w->deadline > now) {
                w->again = true;
                again.push_back(w);
            } else {
                w->answer = answer;
            }
            w->wake->notify_all();
        }
        call->waiters.clear();
        return again;
    }

    // Answers a waiter that never joined a call (a user that refuses work).
    void Give(const Lock&, Waiter& waiter, Answer answer) {
        waiter.answer = std::move(answer);
        waiter.wake->notify_all();
    }

    // Waits, no longer than the waiter's deadline, for its answer (then
    // DEADLINE_EXCEEDED); null when it must ask again.
    Answer Await(Lock& lock, Waiter& waiter) {
        if (!waiter.wake->wait_until(lock, waiter.deadline, [&] { return waiter.answer || waiter.again; }) ||
            (!waiter.answer && platform::temporal::Clock::now() >= waiter.deadline)) {
            return DeadlineExceeded();
        }
        return waiter.answer;
    }

private:
    std::mutex mu_;  // guards clock_, open_, every Call and Waiter, and what users guard with `Locked`
    std::uint64_t clock_ = 0;  // orders listing beginnings and call sendings
    std::unordered_map<std::string, std::vector<CallPtr>> open_;  // open calls by key
};

}  // namespace drelk::listing
