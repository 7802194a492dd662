// The sharing rule of SharedCalls, driven step by step as its users drive it;
// what DescribePool and SharedPages add (threads, slots, gathering) is tested
// beside them.
#include "temporal-service/listing/shared_calls.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "temporal-service/testing/fake_listing_calls.h"

namespace drelk::listing {
namespace {

namespace tc = platform::temporal;
using namespace std::chrono_literals;
using Outcome = platform::Result<std::string>;
using Calls = SharedCalls<Outcome>;
using fakes::Failed;

// Gives each waiter a condition variable of its own, so waking one never wakes another.
Calls::WaiterPtr waiter(std::uint64_t began, tc::Deadline deadline) {
    return Calls::NewWaiter(began, deadline, std::make_shared<std::condition_variable>());
}

// Holds the outcome behind a shared pointer, so the tests can check by pointer equality that two
// waiters got the very same answer.
Calls::Answer answer(Outcome o) { return std::make_shared<const Outcome>(std::move(o)); }

// Plays a string of steps on one thread, then makes a single request for key "k". A null from
// `Join` means it joined a call; otherwise it opened one.
TEST(SharedCalls, WhichCallARequestJoins) {
    // Steps before the request, in order: B the requesting listing begins;
    // O another listing opens a call of the key, S the last call opened is
    // sent, A it is answered; X a call of another key is opened and sent.
    struct Case {
        const char* name;
        std::string steps;
        int joins;  // the call joined (in order opened), -1: opens its own
    };
    // Each B, O and S advances the clock by one. In "OSBO" the first call's opener begins at 1,
    // that call is sent at 2, the listing begins at 3 and the second opener at 4. The request
    // compares with 3: the first call (2) is too old, the second is unsent, so it joins index 1.
    // In "OSBOS" the second call is sent at 5, which is still after 3.
    const Case cases[] = {
        {"an unsent call opened before it began", "OB", 0},
        {"an unsent call opened after it began", "BO", 0},
        {"a call sent after it began", "BOS", 0},
        {"never a call sent before it began", "OSB", -1},
        {"the newer of two calls, when the older was sent before it began", "OSBO", 1},
        {"the newer of two calls, sent after it began", "OSBOS", 1},
        {"nothing once the call is answered", "BOSA", -1},
        {"never a call of another key", "BX", -1},
    };
    const tc::Deadline deadline = tc::Clock::now() + 10s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case restarts the clock at 0 with no open calls, so no case sees
        // another's.
        Calls calls;
        auto lock = calls.Locked();
        std::vector<Calls::CallPtr> opened;
        std::uint64_t began = 0;
        for (char step : c.steps) {
            switch (step) {
            case 'B': {
                // `Begin` locks the same non-recursive mutex, so calling it with the lock held
                // would deadlock.
                lock.unlock();
                began = calls.Begin();
                lock.lock();
                break;
            }
            case 'O': {
                lock.unlock();
                // This listing begins after every earlier sending, so it can't join a sent call.
                // It would join an unsent one and get null, so two O steps need an S or A between
                // them.
                auto other = waiter(calls.Begin(), deadline);
                lock.lock();
                opened.push_back(calls.Join(lock, "k", other));
                ASSERT_NE(opened.back(), nullptr);
                break;
            }
            case 'S': calls.MarkSent(lock, *opened.back(), deadline); break;
            case 'A': calls.Deliver(lock, opened.back(), answer("old")); break;
            case 'X': {
                auto other = waiter(began, deadline);
                // The call outlives the temporary pointer because the open list holds it too.
                // `Join` must open a call here: a second X would join the first, sent after
                // `began`, and return null.
                calls.MarkSent(lock, *calls.Join(lock, "x", other), deadline);
                break;
            }
            default: FAIL() << step;
            }
        }
        // Counts sent calls as well as unsent ones: in "OSB" this is 1, and the request's own call
        // makes it 2.
        const std::size_t before = calls.OpenCalls(lock, "k");
        auto me = waiter(began, deadline);
        const Calls::CallPtr own = calls.Join(lock, "k", me);
        if (c.joins < 0) {
            ASSERT_NE(own, nullptr);
            EXPECT_EQ(calls.OpenCalls(lock, "k"), before + 1);
            EXPECT_EQ(own->waiters, std::vector<Calls::WaiterPtr>{me});
            EXPECT_EQ(own->sentAt, 0u);
            continue;
        }
        ASSERT_EQ(own, nullptr);
        EXPECT_EQ(calls.OpenCalls(lock, "k"), before);
        // The joined call's answer is the request's, shared rather than copied.
        const Calls::Answer shared = answer("new");
        EXPECT_TRUE(calls.Deliver(lock, opened.at(c.joins), shared).empty());
        // `Deliver` has already set the answer, so this returns without waiting.
        EXPECT_EQ(calls.Await(lock, *me), shared);
    }
}

// An opener and a joiner share one call. After the failure is delivered, the opener must hold the
// answer, while the joiner either holds it too or is handed back to ask again.
TEST(SharedCalls, WhoAsksAgainWhenAJoinedCallFails) {
    // A call sent under `sentUnder` (or never sent), joined by a listing
    // whose deadline is `joiner`, answered `outcome`.
    const tc::Deadline now = tc::Clock::now();
    const auto exceeded = Failed<Outcome>(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    struct Case {
        const char* name;
        Outcome outcome;
        std::optional<tc::Deadline> sentUnder;
        tc::Deadline joiner;
        bool asksAgain;
    };
    // In the case whose joiner's deadline has passed, now - 1s is later than the call's now - 2s,
    // so only the comparison with the current time stops another attempt. In the unsent case
    // `sentAt` stays 0, so even a transient code goes to both waiters as their answer.
    const Case cases[] = {
        {"ran out of an earlier deadline", exceeded, now + 10s, now + 20s, true},
        {"rate limited past an earlier deadline",
         Failed<Outcome>(grpc::StatusCode::RESOURCE_EXHAUSTED, "namespace rate limit exceeded"), now + 10s, now + 20s,
         true},
        {"unavailable past an earlier deadline", Failed<Outcome>(grpc::StatusCode::UNAVAILABLE, "down"), now + 10s,
         now + 20s, true},
        {"ran out of the same deadline", exceeded, now + 10s, now + 10s, false},
        {"ran out of a later deadline", exceeded, now + 10s, now + 5s, false},
        {"a failure that more time does not mend", Failed<Outcome>(grpc::StatusCode::INVALID_ARGUMENT, "bad"),
         now + 10s, now + 20s, false},
        {"gone", Failed<Outcome>(grpc::StatusCode::NOT_FOUND, "not found"), now + 10s, now + 20s, false},
        {"answered", Outcome("ok"), now + 10s, now + 20s, false},
        {"the joiner's own deadline has passed too", exceeded, now - 2s, now - 1s, false},
        {"failed without being sent", Failed<Outcome>(grpc::StatusCode::RESOURCE_EXHAUSTED, "no thread"),
         std::nullopt, now + 20s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        const std::uint64_t began = calls.Begin();
        auto lock = calls.Locked();
        // The opener's deadline equals the one its call is sent under, never later, so it is never
        // told to ask again.
        auto opener = waiter(began, c.sentUnder.value_or(now + 10s));
        auto joiner = waiter(began, c.joiner);
        const Calls::CallPtr call = calls.Join(lock, "k", opener);
        if (c.sentUnder) calls.MarkSent(lock, *call, *c.sentUnder);
        // Joinable either way: the call is unsent, or was sent at 2 after the listing began at 1.
        ASSERT_EQ(calls.Join(lock, "k", joiner), nullptr);

        const Calls::Answer answered = answer(c.outcome);
        const auto again = calls.Deliver(lock, call, answered);
        EXPECT_EQ(calls.OpenCalls(lock, "k"), 0u);
        EXPECT_EQ(opener->answer, answered) << "the opener takes what its own call answered";
        if (!c.asksAgain) {
            EXPECT_TRUE(again.empty());
            EXPECT_EQ(joiner->answer, answered);
            continue;
        }
        EXPECT_EQ(again, std::vector<Calls::WaiterPtr>{joiner});
        EXPECT_EQ(joiner->answer, nullptr);
        // `again` is already set, so the wait ends at once, and with time left on the deadline the
        // null answer is returned.
        EXPECT_EQ(calls.Await(lock, *joiner), nullptr) << "woken to ask again";
        // Asking again opens a call of its own (nothing was kept), sent under its deadline.
        const Calls::CallPtr own = calls.Join(lock, "k", joiner);
        ASSERT_NE(own, nullptr);
        // `Join` must clear the flag, or the next `Await` could return null before an answer
        // arrives.
        EXPECT_FALSE(joiner->again);
        calls.MarkSent(lock, *own, joiner->deadline);
        const Calls::Answer second = answer("ok");
        EXPECT_TRUE(calls.Deliver(lock, own, second).empty());
        EXPECT_EQ(calls.Await(lock, *joiner), second);
    }
}

// The joiner's deadline passes while the call it joined is still open, so its wait must end
// without any delivery.
TEST(SharedCalls, OwnDeadlineBoundsTheWait) {
    Calls calls;
    const std::uint64_t began = calls.Begin();
    const tc::Deadline shortDeadline = tc::Clock::now() + 100ms;
    auto lock = calls.Locked();
    auto opener = waiter(began, tc::Clock::now() + 10s);
    auto shortLived = waiter(began, shortDeadline);
    const Calls::CallPtr call = calls.Join(lock, "k", opener);
    calls.MarkSent(lock, *call, opener->deadline);
    ASSERT_EQ(calls.Join(lock, "k", shortLived), nullptr);

    // Nothing notifies this waiter, so only the timeout can end the wait, after about 100ms.
    const Calls::Answer waited = calls.Await(lock, *shortLived);
    EXPECT_GE(tc::Clock::now(), shortDeadline);
    ASSERT_FALSE(*waited);
    EXPECT_EQ(waited->error().code, platform::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(waited->error().text(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");

    // The call goes on for the others; a waiter that gave up is answered harmlessly.
    const Calls::Answer later = answer("ok");
    // The call still lists the waiter that gave up and shares ownership of it, so delivering to it
    // touches live memory.
    EXPECT_TRUE(calls.Deliver(lock, call, later).empty());
    EXPECT_EQ(calls.Await(lock, *opener), later);
}

// Runs the opener and the joiner on two threads, with the fake server holding the answer back
// until the joiner is in place.
TEST(SharedCalls, AWaiterIsWokenByAnAnswerFromAnotherThread) {
    fakes::FakeCalls<Outcome> server;
    Calls calls;
    const tc::Deadline deadline = tc::Clock::now() + 10s;
    const std::uint64_t began = calls.Begin();
    // The opener sends its call on a thread of its own, as a listing does.
    auto opener = std::async(std::launch::async, [&] {
        auto lock = calls.Locked();
        auto me = waiter(began, deadline);
        const Calls::CallPtr call = calls.Join(lock, "k", me);
        calls.MarkSent(lock, *call, deadline);
        // The main thread needs this lock to join before it releases the server's answer, so
        // holding it across the call would leave both threads stuck.
        lock.unlock();
        const Calls::Answer got = answer(server.fn()("k", deadline));
        lock.lock();
        calls.Deliver(lock, call, got);
        return got;
    });
    // The opener reaches the server only after `Join` and `MarkSent`, so once its call is seen
    // there, the main thread finds it open and sent after `began`.
    server.awaitSent(1);
    auto lock = calls.Locked();
    auto me = waiter(began, deadline);
    ASSERT_EQ(calls.Join(lock, "k", me), nullptr);
    // The lock is still held here, so the opener can't deliver until `Await` releases it inside
    // the wait. The wake-up can't slip in before the wait begins.
    server.answer(0, Outcome("page"));
    const Calls::Answer got = calls.Await(lock, *me);
    // Released before `get`: had `Await` timed out, the opener could still need the lock to
    // deliver and finish.
    lock.unlock();
    EXPECT_EQ(got, opener.get());
    EXPECT_EQ(**got, "page");
    EXPECT_EQ(server.sent().size(), 1u);
}

}  // namespace
}  // namespace drelk::listing
