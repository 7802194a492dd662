#include "temporal-service/listing/describe_pool.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "temporal-service/testing/fake_listing_calls.h"

// The sharing rule itself is tested in shared_calls_test.cpp; these test how
// the pool applies it (sessions, slots, its own threads) and its limit.
namespace drelk::listing {
namespace {

namespace tc = platform::temporal;
using namespace std::chrono_literals;
using fakes::Described;
using fakes::FakeDescribes;

tc::Deadline in(std::chrono::milliseconds d) { return tc::Clock::now() + d; }

bool paused(const DescribeOutcome& o) { return o && o->schedule().state().paused(); }

std::vector<std::string> ids(const std::vector<FakeDescribes::Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.key);
    return out;
}

TEST(DescribePool, SessionsBeginWhenMadeAndCallsAreSentWhenAThreadTakesThem) {
    FakeDescribes fake;
    DescribePool pool(fake.fn(), 1);
    DescribePool::Session early(pool, in(5s));
    DescribePool::Session a(pool, in(5s));
    auto a1 = a.Request("s1");
    fake.awaitSent(1);
    auto e1 = early.Request("s1");  // early began before s1 was sent: shared
    auto a2 = a.Request("s2");      // waits for the one slot
    DescribePool::Session b(pool, in(8s));
    auto b1 = b.Request("s1");  // s1 was sent before b began: a call of its own, after a's s2
    auto b2 = b.Request("s2");  // a's s2 is not sent yet: shared

    fake.answer(0, Described(true));
    auto sent = fake.awaitSent(2);
    EXPECT_EQ(sent[1].deadline, b.deadline()) << "sent under the latest deadline of its waiters";
    fake.answer(1, Described(false));
    fake.awaitSent(3);
    fake.answer(2, Described(false));
    const auto shared = a.Await(a1);
    EXPECT_TRUE(paused(*shared));
    EXPECT_EQ(early.Await(e1), shared) << "one answer, not copied";
    EXPECT_FALSE(paused(*a.Await(a2)));
    EXPECT_EQ(b.Await(b2), a.Await(a2));
    EXPECT_FALSE(paused(*b.Await(b1)));
    EXPECT_EQ(ids(fake.sent()), (std::vector<std::string>{"s1", "s2", "s1"}));

    // `early` could have shared the s2 call while it was open; now it is answered and gone.
    auto late = early.Request("s2");
    fake.awaitSent(4);
    fake.answer(3, Described(true));
    EXPECT_TRUE(paused(*early.Await(late)));
}

TEST(DescribePool, LimitBoundsCallsInFlightOverAllSessions) {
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

TEST(DescribePool, JoinerWithALaterDeadlineGetsItsOwnCallWhenTheSharedOneRunsOut) {
    FakeDescribes fake;
    DescribePool pool(fake.fn(), 2);
    DescribePool::Session later(pool, in(5s));
    DescribePool::Session soon(pool, in(150ms));
    auto s = soon.Request("s1");  // sent under soon's deadline
    auto first = fake.awaitSent(1);
    auto l = later.Request("s1");  // joins it
    auto sent = fake.awaitSent(2);  // the shared call ran out; later's goes again
    EXPECT_EQ(sent[0].deadline, soon.deadline());
    EXPECT_EQ(sent[1].deadline, later.deadline());
    fake.answer(1, Described(true));
    EXPECT_FALSE(*soon.Await(s));
    EXPECT_TRUE(paused(*later.Await(l)));
}

TEST(DescribePool, CallsWhoseWaitersRanOutAreNotSent) {
    // b's Await gives up at b's deadline while its call still waits for the slot.
    FakeDescribes fake;
    DescribePool pool(fake.fn(), 1);
    DescribePool::Session a(pool, in(5s));
    auto a1 = a.Request("s1");
    fake.awaitSent(1);
    DescribePool::Session b(pool, in(50ms));
    auto b2 = b.Request("s2");  // waits for the slot past its deadline
    EXPECT_EQ(b.Await(b2)->error().code, platform::StatusCode::kDeadlineExceeded);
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
    auto stopping = std::async(std::launch::async, [&pool] { pool.Stop(); });
    std::this_thread::sleep_for(20ms);
    fake.answer(0, Described(true));  // the call in flight finishes (Close would cut it short)
    stopping.get();
    EXPECT_TRUE(paused(*a.Await(a1)));
    EXPECT_EQ(a.Await(a2)->error().code, platform::StatusCode::kCancelled);
    EXPECT_EQ(a.Await(a.Request("s3"))->error().code, platform::StatusCode::kCancelled);
    EXPECT_EQ(fake.sent().size(), 1u);
}

}  // namespace
}  // namespace drelk::listing
