/*
 * Hands out the current page's entries by index and fetches the next page with the last token once
 * they are used up, looping so that an empty page with a token is passed over.
 */
#include "temporal-service/service/schedule_pages.h"

#include <utility>

namespace drelk {

std::optional<platform::Result<platform::temporal::schedulev1::ScheduleListEntry>> ScheduleListing::Next() {
    while (!done_) {
        if (started_ && index_ < page_.schedules_size()) return page_.schedules(index_++);
        if (started_ && page_.next_page_token().empty()) break;
        auto next = source_(started_ ? page_.next_page_token() : std::string());
        started_ = true;
        index_ = 0;
        if (!next) {
            done_ = true;
            return std::unexpected(std::move(next.error()));
        }
        page_ = std::move(*next);
    }
    done_ = true;
    return std::nullopt;
}

}  // namespace drelk
