// SharedPages: ListSchedules page calls shared between listings that run at
// the same time, so that several clients polling a large listing cost the
// server about one set of pages (as `DescribePool` does for the describes).
//
//   SharedPages pages(pageFn, 20ms);
//   platform::temporal::ScheduleListIterator listing(pages.Source(deadline));   // a listing begins
//
// Sharing follows `SharedCalls`: a listing joins a call for the same page
// token that has not been sent yet, or was sent after the listing began;
// never one sent before it began, so a listing never takes a page older than
// itself. Nothing is kept once a call is answered.
//
// Gathering: a listing that asks for a page while an older call for the same
// token is in flight (other listings are reading the same pages, so more may
// be on their way) waits `gather` before sending its own call, and listings
// asking meanwhile join it. A listing that finds no call in flight sends at
// once: a lone listing waits for nothing.
//
// Calls run on the thread of the listing that opened them, under its deadline.
// A listing waits no longer than its own deadline (then its page fails with
// DEADLINE_EXCEEDED, as gRPC's would); one that joined a call which ran out of
// an earlier deadline than its own (or gave up on a transient failure, such as
// a rate limit, for want of time) asks again under its own.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/temporal/client/client.h"
#include "platform/temporal/client/schedules.h"
#include "temporal-service/listing/shared_calls.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"  // Page holds the message

namespace drelk::listing {

class SharedPages {
public:
    using Deadline = platform::temporal::Deadline;
    using Page = platform::Result<platform::temporal::wsv1::ListSchedulesResponse>;
    // One page call, blocking until it is answered or `deadline` passes.
    using PageFn = std::function<Page(const std::string& token, Deadline deadline)>;

    SharedPages(PageFn fetch, std::chrono::milliseconds gather);
    SharedPages(const SharedPages&) = delete;
    SharedPages& operator=(const SharedPages&) = delete;

    // Marks a listing's beginning: `Fetch` compares calls against it.
    std::uint64_t Begin();
    // The page after `token` (empty: the first), shared with every listing
    // that joined the call.
    std::shared_ptr<const Page> Fetch(const std::string& token, std::uint64_t began, Deadline deadline);
    // The page source of a listing that begins now and ends at `deadline`.
    platform::temporal::ScheduleListIterator::PageSource Source(Deadline deadline);

private:
    const PageFn fetch_;
    const std::chrono::milliseconds gather_;
    SharedCalls<Page> calls_;
};

}  // namespace drelk::listing
