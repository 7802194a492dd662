/*
 * Fetches listing pages so that concurrent listings asking for the same token can wait on one
 * fetch. `Source` fixes a listing's beginning and deadline and passes both to `Fetch` for each
 * page. `Fetch` either waits on another listing's call or opens, sends and delivers its own,
 * giving up the lock while it waits or fetches.
 */
#include "temporal-service/listing/shared_pages.h"

#include <algorithm>
#include <condition_variable>
#include <exception>

namespace drelk::listing {

namespace tc = platform::temporal;

SharedPages::SharedPages(PageFn fetch, std::chrono::milliseconds gather)
    : fetch_(std::move(fetch)), gather_(gather) {}

std::uint64_t SharedPages::Begin() { return calls_.Begin(); }

std::shared_ptr<const SharedPages::Page> SharedPages::Fetch(const std::string& token, std::uint64_t began,
                                                            Deadline deadline) {
    using Calls = SharedCalls<Page>;
    const Calls::WaiterPtr me = Calls::NewWaiter(began, deadline, std::make_shared<std::condition_variable>());
    auto lock = calls_.Locked();
    for (;;) {
        const Calls::CallPtr call = calls_.Join(lock, token, me);
        if (!call) {
            if (Calls::Answer answer = calls_.Await(lock, *me)) return answer;
            continue;  // the joined call ran out of an earlier deadline: ask again
        }
        // The count includes the call just opened, so 2 or more means an older one is still open.
        // The timed wait releases the lock, which lets others join this unsent call.
        if (calls_.OpenCalls(lock, token) > 1) {
            // Others are reading these pages: let listings arriving meanwhile join.
            const Deadline until = std::min(Deadline(tc::Clock::now() + gather_), deadline);
            while (tc::Clock::now() < until) me->wake->wait_until(lock, until);
        }
        calls_.MarkSent(lock, *call, deadline);
        lock.unlock();
        Calls::Answer answer;
        // An exception leaving here would skip `Deliver`: the call would stay open and its waiters
        // would sit until their deadlines.
        try {
            answer = std::make_shared<const Page>(fetch_(token, deadline));
        } catch (const std::exception& e) {
            answer = Calls::Failed(platform::StatusCode::kInternal, e.what());
        }
        lock.lock();
        calls_.Deliver(lock, call, answer);  // none asks again: each waits for its own answer
        return answer;
    }
}

tc::ScheduleListIterator::PageSource SharedPages::Source(Deadline deadline) {
    // `Begin` runs once, when the source is made, so all its pages share one beginning. The
    // captured `this` must outlive the source.
    return [this, began = Begin(), deadline](const std::string& token) -> platform::Result<tc::wsv1::ListSchedulesResponse> {
        const std::shared_ptr<const Page> page = Fetch(token, began, deadline);
        if (!*page) return platform::fail((*page).error());
        return **page;
    };
}

}  // namespace drelk::listing
