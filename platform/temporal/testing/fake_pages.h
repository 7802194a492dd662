// Scripted pages of the namespace's schedules, for tests of anything that
// reads a ScheduleListIterator: each page's schedule ids and next token, an
// entry of its own for an id that needs more than its id, a page that fails,
// and every token asked for.
//
//   FakePages pages{.pages = {{{"a", "b"}, "t1"}, {{"c"}, ""}}};
//   ScheduleListIterator listing = pages.listing();
//
// Threads: the pages belong to the test; the listing calls them on its thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/temporal/client/schedules.h"
#include "temporal/api/schedule/v1/message.pb.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace platform::temporal::testing {

struct FakePages {
    struct Page {
        std::vector<std::string> ids;
        std::string nextToken;
        bool fails = false;  // answered with an error instead
    };
    std::vector<Page> pages;
    // A page asked for at or after this time fails as the server's does once
    // the call's deadline has passed.
    std::optional<Deadline> failAfter{};
    std::vector<std::string> asked{};  // the tokens, in the order asked
    std::map<std::string, schedulev1::ScheduleListEntry> entries{};  // by id; other ids carry their id only

    ScheduleListIterator::PageSource source() {
        return [this](const std::string& token) -> Result<wsv1::ListSchedulesResponse> {
            const std::size_t i = asked.size();
            asked.push_back(token);
            if (failAfter && Clock::now() >= *failAfter) {
                return fail("rpc error: code = DeadlineExceeded desc = context deadline exceeded");
            }
            if (i >= pages.size()) return fail("no such page");
            if (pages[i].fails) return fail("page " + std::to_string(i) + " failed");
            wsv1::ListSchedulesResponse r;
            for (const auto& id : pages[i].ids) {
                auto it = entries.find(id);
                if (it != entries.end()) {
                    *r.add_schedules() = it->second;
                } else {
                    r.add_schedules()->set_schedule_id(id);
                }
            }
            r.set_next_page_token(pages[i].nextToken);
            return r;
        };
    }
    ScheduleListIterator listing() { return ScheduleListIterator(source()); }
};

}  // namespace platform::temporal::testing
