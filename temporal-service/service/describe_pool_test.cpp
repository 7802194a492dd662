/*
 * Checks the pool's rules on sharing, limit, deadlines and stopping against a fake describe
 * function. Outside the limit test, a call stays open until fake.answer(n, ...) releases it, n
 * counting from 0 in sending order, or until its deadline passes. awaitSent fixes the order of
 * events: a test waits for a send before it opens a session or makes a request that has to come
 * after it.
 */
#include "temporal-service/service/describe_pool.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "temporal-service/service/fake_calls.h"

namespace platform::temporal {
namespace {

using namespace std::chrono_literals;
using testing::Described;
using testing::FakeDescribes;
using testing::Failed;

Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }

// A failed outcome reads as not paused. The tests give calls different paused values to tell whose
// answer a waiter got.
bool paused(const DescribeOutcome& o) { return o && o->schedule().state().paused(); }

std::vector<std::string> ids(const std::vector<FakeDescribes::Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.key);
    return out;
}

// The clock runs: a begins 1, s1 sent 2, b begins 3, s1 sent again 4, s2 sent 5, c begins 6, s2
// sent again 7. a shares the s2 call since 5 > 1; c does not since 5 < 6.
TEST(DescribePool, SharesOnlyCallsSentAfterTheSessionBegan) {
    FakeDescribes fake;
    // All four calls are open at once, so a smaller limit would leave the last one queued and
    // awaitSent(4) waiting.
    DescribePool pool(fake.fn(), 4);
    DescribePool::Session a(pool, in(5s));
    auto a1 = a.Request("s1");
    fake.awaitSent(1);

    DescribePool::Session b(pool, in(5s));
    auto b1 = b.Request("s1");  // s1 was sent before b began: b gets a call of its own
    fake.awaitSent(2);
    auto b2 = b.Request("s2");
    fake.awaitSent(3);
    auto a2 = a.Request("s2");  // sent after a began: shared
    DescribePool::Session c(pool, in(5s));
    auto c2 = c.Request("s2");  // sent before c began: not shared
    auto sent = fake.awaitSent(4);
    EXPECT_EQ(ids(sent), (std::vector<std::string>{"s1", "s1", "s2", "s2"}));

    fake.answer(0, Described(true));
    fake.answer(1, Described(false));
    fake.answer(2, Described(true));
    fake.answer(3, Failed(grpc::StatusCode::UNAVAILABLE, "down"));
    EXPECT_TRUE(paused(*a.Await(a1)));
    EXPECT_FALSE(paused(*b.Await(b1)));
    EXPECT_TRUE(paused(*a.Await(a2)));
    EXPECT_TRUE(paused(*b.Await(b2)));
    auto c2answer = *c.Await(c2);
    ASSERT_FALSE(c2answer);
    EXPECT_EQ(c2answer.error().code, grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(fake.sent().size(), 4u);
}

TEST(DescribePool, CallWaitingForASlotIsSharedAndNothingIsKeptOnceAnswered) {
    FakeDescribes fake;
    DescribePool pool(fake.fn(), 1);
    DescribePool::Session early(pool, in(5s));  // begins before any call below is sent
    DescribePool::Session a(pool, in(5s));
    auto a1 = a.Request("s1");
    fake.awaitSent(1);
    auto a2 = a.Request("s2");  // waits for the one slot
    DescribePool::Session b(pool, in(5s));
    auto b2 = b.Request("s2");  // will be sent after b began: shared
    // Frees the only thread, which then takes s2 with both waiters on it.
    fake.answer(0, Described(false));
    fake.awaitSent(2);
    fake.answer(1, Described(true));
    EXPECT_TRUE(paused(*a.Await(a2)));
    EXPECT_TRUE(paused(*b.Await(b2)));
    EXPECT_FALSE(paused(*a.Await(a1)));
    EXPECT_EQ(ids(fake.sent()), (std::vector<std::string>{"s1", "s2"}));

    // `early` could have shared the s2 call while it was open; now it is answered and gone.
    auto late = early.Request("s2");
    // A third send shows that the earlier s2 answer was not kept for reuse.
    fake.awaitSent(3);
    fake.answer(2, Described(false));
    EXPECT_FALSE(paused(*early.Await(late)));
}

TEST(DescribePool, LimitBoundsCallsInFlightOverAllSessions) {
    // The fake answers by itself here; the 2ms pause gives calls time to overlap, so that the
    // limit is put to work.
    FakeDescribes fake([](const std::string&) -> std::optional<DescribeOutcome> {
        std::this_thread::sleep_for(2ms);
        return Described(false);
    });
    DescribePool pool(fake.fn(), 3);
    std::vector<std::future<int>> listings;
    for (int s = 0; s < 4; ++s) {
        listings.push_back(std::async(std::launch::async, [&pool, s] {
            DescribePool::Session session(pool, in(10s));
            std::vector<DescribePool::Handle> handles;
            // Every id is distinct, so nothing is shared and 4 sessions of 25 requests make 100
            // calls. All are requested before the first Await, which keeps the queue full.
            for (int i = 0; i < 25; ++i) handles.push_back(session.Request(fmt::format("s{}-{}", s, i)));
            int ok = 0;
            for (const auto& h : handles) ok += *session.Await(h) ? 1 : 0;
            return ok;
        }));
    }
    for (auto& l : listings) EXPECT_EQ(l.get(), 25);
    EXPECT_EQ(fake.sent().size(), 100u);
    EXPECT_LE(fake.maxInFlight(), 3u);
}

TEST(DescribePool, AwaitNeverOutlastsItsSessionsDeadline) {
    FakeDescribes fake;
    DescribePool pool(fake.fn(), 2);
    DescribePool::Session shortLived(pool, in(100ms));
    DescribePool::Session longLived(pool, in(5s));
    // The long session asks first, so the call itself runs under 5s and the time-out below can
    // only come from the short session's own wait.
    auto l = longLived.Request("s1");  // sent under the long deadline
    fake.awaitSent(1);
    auto s = shortLived.Request("s1");  // joins it
    auto started = Clock::now();
    auto shortAnswer = *shortLived.Await(s);
    // 2s lies well above the 100ms deadline, for slow machines, and well below the 5s a wait for
    // the shared call could take.
    EXPECT_LT(Clock::now() - started, 2s);
    ASSERT_FALSE(shortAnswer);
    EXPECT_EQ(shortAnswer.error().code, grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(shortAnswer.error().ToError().text(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
    fake.answer(0, Described(true));
    // The short session's giving up did not end the call for the other waiter.
    EXPECT_TRUE(paused(*longLived.Await(l)));
    EXPECT_EQ(fake.sent().size(), 1u);
}

TEST(DescribePool, JoinerWithALaterDeadlineGetsItsOwnCallWhenTheSharedOneRunsOut) {
    FakeDescribes fake;
    DescribePool pool(fake.fn(), 2);
    DescribePool::Session later(pool, in(5s));
    DescribePool::Session soon(pool, in(150ms));
    auto s = soon.Request("s1");  // sent under soon's deadline
    // Without this wait, later could join while the call is still queued, and run would send it
    // under the 5s deadline.
    auto first = fake.awaitSent(1);
    auto l = later.Request("s1");  // joins it
    auto sent = fake.awaitSent(2);  // the shared call ran out; later's goes again
    // The joiner did not extend the first call; finish attached it again because its deadline was
    // later than the call's and still ahead.
    EXPECT_EQ(sent[0].deadline, soon.deadline());
    EXPECT_EQ(sent[1].deadline, later.deadline());
    fake.answer(1, Described(true));
    EXPECT_FALSE(*soon.Await(s));
    EXPECT_TRUE(paused(*later.Await(l)));
}

TEST(DescribePool, CallsWhoseWaitersRanOutAreNotSent) {
    FakeDescribes fake;
    DescribePool pool(fake.fn(), 1);
    DescribePool::Session a(pool, in(5s));
    auto a1 = a.Request("s1");
    fake.awaitSent(1);
    DescribePool::Session b(pool, in(50ms));
    auto b2 = b.Request("s2");  // waits for the slot past its deadline
    EXPECT_EQ(b.Await(b2)->error().code, grpc::StatusCode::DEADLINE_EXCEEDED);
    // The freed thread takes s2 next, finds its deadline passed and finishes it without calling
    // the fake, so s3 becomes call 1.
    fake.answer(0, Described(false));
    EXPECT_TRUE(*a.Await(a1));
    auto a3 = a.Request("s3");
    fake.awaitSent(2);
    fake.answer(1, Described(true));
    EXPECT_TRUE(paused(*a.Await(a3)));
    EXPECT_EQ(ids(fake.sent()), (std::vector<std::string>{"s1", "s3"}));
}

TEST(DescribePool, StopAnswersWhatWasNotSentAndLaterRequests) {
    FakeDescribes fake;
    DescribePool pool(fake.fn(), 1);
    DescribePool::Session a(pool, in(5s));
    auto a1 = a.Request("s1");
    fake.awaitSent(1);
    auto a2 = a.Request("s2");
    // Stop joins the thread that is still inside call 0, so it has to run beside the test.
    auto stopping = std::async(std::launch::async, [&pool] { pool.Stop(); });
    // Gives Stop time to set its flag before call 0 is answered; otherwise the thread could go on
    // and send s2.
    std::this_thread::sleep_for(20ms);
    fake.answer(0, Described(true));  // the call in flight finishes (Close would cut it short)
    stopping.get();
    EXPECT_TRUE(paused(*a.Await(a1)));
    EXPECT_EQ(a.Await(a2)->error().code, grpc::StatusCode::CANCELLED);
    // A request made after Stop is answered inside attach, without a thread.
    EXPECT_EQ(a.Await(a.Request("s3"))->error().code, grpc::StatusCode::CANCELLED);
    EXPECT_EQ(fake.sent().size(), 1u);
}

}  // namespace
}  // namespace platform::temporal
