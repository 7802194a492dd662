// ScheduleListIterator: lazy pages, tokens followed, a failed page handed out once.
#include "platform/temporal/client/schedules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temporal/api/workflowservice/v1/request_response.pb.h"

#include "platform/temporal/testing/fake_pages.h"

namespace platform::temporal {
namespace {

using testing::FakePages;

// Drains a listing into "id" / "!error" items.
std::vector<std::string> drain(ScheduleListIterator& listing) {
    std::vector<std::string> items;
    while (listing.HasNext()) {
        auto item = listing.Next();
        items.push_back(item ? item->schedule_id() : "!" + item.error().text());
    }
    return items;
}

TEST(ScheduleListIterator, FetchesLazilyAndFollowsTokens) {
    FakePages fake{.pages = {{{"a", "b"}, "t1"}, {{}, "t2"}, {{"c"}, ""}}, .asked = {}};
    ScheduleListIterator listing(fake.source());
    EXPECT_TRUE(fake.asked.empty()) << "beginning a listing makes no call";
    EXPECT_EQ(drain(listing), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"", "t1", "t2"}));
    EXPECT_FALSE(listing.HasNext()) << "the end stays the end";
    EXPECT_EQ(fake.asked.size(), 3u);
}

TEST(ScheduleListIterator, FailedPageIsReportedOnceAndNeverFetchedAgain) {
    FakePages fake{.pages = {{{"a"}, "t1"}, {{}, "", true}, {{"never"}, ""}}, .asked = {}};
    ScheduleListIterator listing(fake.source());
    EXPECT_EQ(drain(listing), (std::vector<std::string>{"a", "!page 1 failed"}));
    EXPECT_FALSE(listing.HasNext());
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"", "t1"}));
}

TEST(ScheduleListIterator, EmptyNamespaceAndFailingFirstPage) {
    FakePages empty{.pages = {{{}, ""}}, .asked = {}};
    ScheduleListIterator a(empty.source());
    EXPECT_TRUE(drain(a).empty());

    FakePages broken{.pages = {{{}, "", true}}, .asked = {}};
    ScheduleListIterator b(broken.source());
    EXPECT_EQ(drain(b), (std::vector<std::string>{"!page 0 failed"}));
}

}  // namespace
}  // namespace platform::temporal
