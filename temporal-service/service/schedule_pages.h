// The schedules of the namespace as the listing reads them: page by page.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"
#include "platform/temporal/proto/api.h"

namespace drelk {

// The schedules of the namespace, page by page, fetched lazily: the first page
// when the first entry is asked for, the next one when a page is used up and
// its token was not empty. A page that fails is handed out once as an error and
// ends the listing: it is never fetched again.
class ScheduleListing {
public:
    using PageSource =
        std::function<platform::Result<platform::temporal::wsv1::ListSchedulesResponse>(const std::string& nextPageToken)>;

    explicit ScheduleListing(PageSource source) : source_(std::move(source)) {}

    // The next entry or the error of the page that failed; nullopt at the end.
    std::optional<platform::Result<platform::temporal::schedulev1::ScheduleListEntry>> Next();
    // Whether `Next` has an entry of the page already fetched (no call needed).
    bool Buffered() const { return started_ && !done_ && index_ < page_.schedules_size(); }

private:
    PageSource source_;
    platform::temporal::wsv1::ListSchedulesResponse page_;
    int index_ = 0;
    bool started_ = false;
    bool done_ = false;
};

}  // namespace drelk
