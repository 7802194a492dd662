#include "temporal-service/listing/shared_pages.h"

#include <gtest/gtest.h>

#include <future>

#include "temporal-service/testing/fake_listing_calls.h"

// The sharing rule itself is tested in shared_calls_test.cpp; these test how
// the pages apply it (gathering, calls on the listing's own thread).
namespace drelk::listing {
namespace {

namespace tc = platform::temporal;
using namespace std::chrono_literals;
using fakes::FakePageCalls;

tc::Deadline in(std::chrono::milliseconds d) { return tc::Clock::now() + d; }

SharedPages::Page pageOf(std::string id, std::string next = "") {
    tc::wsv1::ListSchedulesResponse r;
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

TEST(SharedPages, ASourceBeginsWhenMadeAndAsksAgainOnItsOwnThreadUnderItsDeadline) {
    FakePageCalls fake;
    SharedPages pages(fake.fn(), 0ms);
    const tc::Deadline later = in(5s);
    const tc::Deadline soon = in(150ms);
    auto laterSource = pages.Source(later);  // begins before the soon listing's call is sent
    const auto soonBegan = pages.Begin();
    auto s = std::async(std::launch::async, [&] { return pages.Fetch("", soonBegan, soon); });
    fake.awaitSent(1);  // under soon's deadline
    auto l = std::async(std::launch::async, [&] { return laterSource(""); });  // joins it
    auto sent = fake.awaitSent(2);  // the shared call ran out; the later listing's goes again
    EXPECT_EQ(sent[0].deadline, soon);
    EXPECT_EQ(sent[1].deadline, later);
    fake.answer(1, pageOf("s"));
    const auto soonPage = s.get();
    ASSERT_FALSE(*soonPage);
    EXPECT_EQ(soonPage->error().code, platform::StatusCode::kDeadlineExceeded);
    const auto laterPage = l.get();
    ASSERT_TRUE(laterPage);
    EXPECT_EQ(laterPage->schedules(0).schedule_id(), "s");
    EXPECT_EQ(fake.sent().size(), 2u);
}

}  // namespace
}  // namespace drelk::listing
