#include "temporal-service/service/shared_pages.h"

#include <gtest/gtest.h>

#include <future>

#include "temporal-service/service/fake_calls.h"

namespace platform::temporal {
namespace {

using namespace std::chrono_literals;
using testing::FakePageCalls;

Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }

SharedPages::Page pageOf(std::string id, std::string next = "") {
    wsv1::ListSchedulesResponse r;
    r.add_schedules()->set_schedule_id(std::move(id));
    r.set_next_page_token(std::move(next));
    return r;
}

std::string firstId(const SharedPages::Page& page) { return page ? page->schedules(0).schedule_id() : "(failed)"; }

TEST(SharedPages, ListingsArrivingDuringAnOlderCallGatherIntoOneCallOfTheirOwn) {
    FakePageCalls fake;
    SharedPages pages(fake.fn(), 2s);  // long enough for the second arrival to join, whatever the load
    const auto first = pages.Begin();
    auto a = std::async(std::launch::async, [&] { return pages.Fetch("", first, in(10s)); });
    fake.awaitSent(1);  // nothing was in flight: sent at once

    // Began after that call was sent: neither may take its answer.
    const auto second = pages.Begin();
    const auto third = pages.Begin();
    auto b = std::async(std::launch::async, [&] { return pages.Fetch("", second, in(10s)); });
    auto c = std::async(std::launch::async, [&] { return pages.Fetch("", third, in(10s)); });
    auto sent = fake.awaitSent(2);
    fake.answer(0, pageOf("old"));
    fake.answer(1, pageOf("new"));

    EXPECT_EQ(firstId(*a.get()), "old");
    const auto bPage = b.get();
    const auto cPage = c.get();
    EXPECT_EQ(firstId(*bPage), "new");
    EXPECT_EQ(bPage, cPage);  // one answer, shared, not copied
    EXPECT_EQ(fake.sent().size(), 2u);
    EXPECT_EQ(sent[1].key, "");
}

TEST(SharedPages, NothingIsKeptOnceACallIsAnswered) {
    FakePageCalls fake([](const std::string&) { return std::optional(pageOf("s")); });
    SharedPages pages(fake.fn(), 0ms);
    const auto began = pages.Begin();
    EXPECT_EQ(firstId(*pages.Fetch("", began, in(5s))), "s");
    EXPECT_EQ(firstId(*pages.Fetch("", began, in(5s))), "s");
    EXPECT_EQ(fake.sent().size(), 2u);
}

TEST(SharedPages, WaitNeverOutlastsTheListingsDeadline) {
    FakePageCalls fake;
    SharedPages pages(fake.fn(), 0ms);
    const Deadline shortDeadline = in(100ms);
    const auto shortBegan = pages.Begin();
    auto longSource = pages.Source(in(5s));
    auto longPage = std::async(std::launch::async, [&] { return longSource(""); });
    fake.awaitSent(1);  // sent after the short listing began: it joins

    const auto shortPage = pages.Fetch("", shortBegan, shortDeadline);
    EXPECT_GE(Clock::now(), shortDeadline);
    ASSERT_FALSE(*shortPage);
    EXPECT_EQ(shortPage->error().ToError().text(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");

    fake.answer(0, pageOf("s"));
    auto listed = longPage.get();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->schedules(0).schedule_id(), "s");
    EXPECT_EQ(fake.sent().size(), 1u);
}

TEST(SharedPages, JoinerWithALaterDeadlineAsksAgainWhenTheSharedCallRunsOut) {
    FakePageCalls fake;
    SharedPages pages(fake.fn(), 0ms);
    const Deadline later = in(5s);
    const Deadline soon = in(150ms);
    const auto laterBegan = pages.Begin();
    const auto soonBegan = pages.Begin();
    auto s = std::async(std::launch::async, [&] { return pages.Fetch("", soonBegan, soon); });
    fake.awaitSent(1);  // under soon's deadline
    auto l = std::async(std::launch::async, [&] { return pages.Fetch("", laterBegan, later); });
    auto sent = fake.awaitSent(2);  // the shared call ran out; the later listing's goes again
    EXPECT_EQ(sent[0].deadline, soon);
    EXPECT_EQ(sent[1].deadline, later);
    fake.answer(1, pageOf("s"));
    EXPECT_FALSE(*s.get());
    EXPECT_EQ(firstId(*l.get()), "s");
}

TEST(SharedPages, JoinerWithALaterDeadlineAsksAgainAfterATransientFailureOnly) {
    // A transient answer means the call gave up for want of time (a rate
    // limit outlasting its deadline): a listing with more time asks again.
    struct Case {
        grpc::StatusCode code;
        bool askedAgain;
    };
    for (const Case& c : {Case{grpc::StatusCode::RESOURCE_EXHAUSTED, true}, Case{grpc::StatusCode::UNAVAILABLE, true},
                          Case{grpc::StatusCode::INVALID_ARGUMENT, false}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        // The two listings' threads may reach the pages in either order; a
        // round counts once the earlier deadline opened the shared call.
        bool judged = false;
        for (int round = 0; round < 10 && !judged; ++round) {
            FakePageCalls fake;
            SharedPages pages(fake.fn(), 2s);  // long enough for the later listing to join, whatever the load
            const auto firstBegan = pages.Begin();
            auto first = std::async(std::launch::async, [&] { return pages.Fetch("", firstBegan, in(60s)); });
            fake.awaitSent(1);  // in flight: the next two listings gather into a call of their own
            const auto soonBegan = pages.Begin();
            const auto laterBegan = pages.Begin();
            const Deadline soonDeadline = in(20s), laterDeadline = in(60s);
            // Launched in turn in either order, so that a scheduler's habit cannot decide every round.
            std::future<std::shared_ptr<const SharedPages::Page>> soon, later;
            for (int k = 0; k < 2; ++k) {
                if ((k + round) % 2 == 0) {
                    soon = std::async(std::launch::async, [&] { return pages.Fetch("", soonBegan, soonDeadline); });
                } else {
                    later = std::async(std::launch::async, [&] { return pages.Fetch("", laterBegan, laterDeadline); });
                }
            }
            judged = fake.awaitSent(2)[1].deadline == soonDeadline;
            fake.answer(1, std::unexpected(RpcError{c.code, "namespace rate limit exceeded", {}}));
            EXPECT_FALSE(*soon.get());
            if (judged && c.askedAgain) {
                fake.awaitSent(3);
                fake.answer(2, pageOf("s"));
                EXPECT_EQ(firstId(*later.get()), "s");
            } else {
                EXPECT_FALSE(*later.get());
            }
            fake.answer(0, pageOf("first"));
            EXPECT_EQ(firstId(*first.get()), "first");
            if (judged) {
                EXPECT_EQ(fake.sent().size(), c.askedAgain ? 3u : 2u);
            }
        }
        EXPECT_TRUE(judged) << "the earlier deadline never opened the call";
    }
}

}  // namespace
}  // namespace platform::temporal
