// ScheduleListIterator: lazy pages, tokens followed, a failed page handed out once.
#include "platform/temporal/client/schedules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace platform::temporal {
namespace {

// A listing source serving scripted pages and recording the tokens asked for.
struct FakePages {
    struct Page {
        std::vector<std::string> ids;
        std::string nextToken;
        bool fails = false;
    };
    std::vector<Page> pages;
    std::vector<std::string> asked;

    ScheduleListIterator::PageSource source() {
        return [this](const std::string& token) -> Result<wsv1::ListSchedulesResponse> {
            std::size_t i = asked.size();
            asked.push_back(token);
            if (i >= pages.size()) return fail("no such page");
            if (pages[i].fails) return fail("page " + std::to_string(i) + " failed");
            wsv1::ListSchedulesResponse r;
            for (const auto& id : pages[i].ids) r.add_schedules()->set_schedule_id(id);
            r.set_next_page_token(pages[i].nextToken);
            return r;
        };
    }
};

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
