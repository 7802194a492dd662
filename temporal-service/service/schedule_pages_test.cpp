/*
 * Drives the listing from a scripted source instead of a server. Each fetch gets the next scripted
 * page, and the token it asked with is recorded. The tests then compare both the drained items and
 * the exact list of tokens.
 */
#include "temporal-service/service/schedule_pages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drelk {
namespace {

namespace tc = platform::temporal;

// A listing source serving scripted pages and recording the tokens asked for.
struct FakePages {
    struct Page {
        std::vector<std::string> ids;
        std::string nextToken;
        bool fails = false;
    };
    std::vector<Page> pages;
    std::vector<std::string> asked;

    // The returned function keeps a pointer to this object, which must therefore outlive the
    // listing and stay in place.
    ScheduleListing::PageSource source() {
        return [this](const std::string& token) -> platform::Result<tc::wsv1::ListSchedulesResponse> {
            // Pages are chosen by the number of calls so far, not by token, so a wrong token shows
            // up in asked rather than in the entries.
            std::size_t i = asked.size();
            asked.push_back(token);
            // A fetch beyond the script turns into an error item, which fails the comparison
            // instead of reading past the vector.
            if (i >= pages.size()) return platform::fail("no such page");
            if (pages[i].fails) return platform::fail("page " + std::to_string(i) + " failed");
            tc::wsv1::ListSchedulesResponse r;
            for (const auto& id : pages[i].ids) r.add_schedules()->set_schedule_id(id);
            r.set_next_page_token(pages[i].nextToken);
            return r;
        };
    }
};

// Drains a listing into "id" / "!error" items.
std::vector<std::string> drain(ScheduleListing& listing) {
    std::vector<std::string> items;
    while (auto item = listing.Next()) items.push_back(*item ? (*item)->schedule_id() : "!" + item->error().text());
    return items;
}

TEST(ScheduleListing, FetchesLazilyAndFollowsTokens) {
    // The middle page is empty but carries "t2", so the listing has to go on to reach "c".
    FakePages fake{.pages = {{{"a", "b"}, "t1"}, {{}, "t2"}, {{"c"}, ""}}, .asked = {}};
    ScheduleListing listing(fake.source());
    EXPECT_TRUE(fake.asked.empty()) << "beginning a listing makes no call";
    EXPECT_EQ(drain(listing), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"", "t1", "t2"}));
    EXPECT_FALSE(listing.Next().has_value()) << "the end stays the end";
    EXPECT_EQ(fake.asked.size(), 3u);
}

TEST(ScheduleListing, FailedPageIsReportedOnceAndNeverFetchedAgain) {
    // The third page exists only to be missed: asked must end at "t1", the token that fetched the
    // failing page.
    FakePages fake{.pages = {{{"a"}, "t1"}, {{}, "", true}, {{"never"}, ""}}, .asked = {}};
    ScheduleListing listing(fake.source());
    EXPECT_EQ(drain(listing), (std::vector<std::string>{"a", "!page 1 failed"}));
    EXPECT_FALSE(listing.Next().has_value());
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"", "t1"}));
}

// The smallest listings: a single empty page with no token gives no items, and a failing first
// page gives its error and nothing else.
TEST(ScheduleListing, EmptyNamespaceAndFailingFirstPage) {
    FakePages empty{.pages = {{{}, ""}}, .asked = {}};
    ScheduleListing a(empty.source());
    EXPECT_TRUE(drain(a).empty());

    FakePages broken{.pages = {{{}, "", true}}, .asked = {}};
    ScheduleListing b(broken.source());
    EXPECT_EQ(drain(b), (std::vector<std::string>{"!page 0 failed"}));
}

}  // namespace
}  // namespace drelk
