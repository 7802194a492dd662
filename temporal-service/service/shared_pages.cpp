/*
 * Lets concurrent listings share one fetch per page token without handing a listing an answer
 * asked for before it began. Begin and the sending of a call draw numbers from one counter, and
 * Fetch joins a call only if it is unsent or has a higher number than the listing. Calls stay in
 * open_ under mu_ until answered; the lock is released while fetch_ runs.
 */
#include "temporal-service/service/shared_pages.h"

#include <algorithm>
#include <exception>

namespace platform::temporal {

namespace {

std::shared_ptr<const SharedPages::Page> failed(grpc::StatusCode code, std::string message) {
    return std::make_shared<const SharedPages::Page>(std::unexpected(RpcError{code, std::move(message), {}}));
}

// A call that failed for want of time: it ran into its deadline, or gave up
// on a transient failure (a rate limit) because its deadline left no room for
// another attempt. A listing with more time asks again.
bool ranOut(const SharedPages::Page& page) {
    return !page && (page.error().code == grpc::StatusCode::DEADLINE_EXCEEDED ||
                     IsTransient(page.error().code, page.error().message));
}

}  // namespace

SharedPages::SharedPages(PageFn fetch, std::chrono::milliseconds gather)
    : fetch_(std::move(fetch)), gather_(gather) {}

std::uint64_t SharedPages::Begin() {
    std::lock_guard lock(mu_);
    return ++clock_;
}

std::shared_ptr<const SharedPages::Page> SharedPages::Fetch(const std::string& token, std::uint64_t began,
                                                            Deadline deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
        // Looked up anew each round, since the token's entry may be erased while this thread
        // waits.
        std::vector<std::shared_ptr<Call>>& calls = open_[token];
        auto joinable = std::ranges::find_if(calls, [began](const auto& c) { return c->sentAt == 0 || c->sentAt > began; });
        if (joinable != calls.end()) {
            const std::shared_ptr<Call> call = *joinable;
            if (!answered_.wait_until(lock, deadline, [&] { return call->answer != nullptr; })) {
                return failed(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");  // gRPC's wording
            }
            // The answered call left open_ under the same lock that set its answer, so the next
            // round cannot join it again.
            if (ranOut(*call->answer) && deadline > call->deadline && Clock::now() < deadline) continue;
            return call->answer;
        }

        auto call = std::make_shared<Call>();
        const bool othersReading = !calls.empty();
        calls.push_back(call);
        if (othersReading) {
            // Answers to other calls wake this wait early, hence the loop. Until it ends sentAt is
            // 0, so further listings can join.
            const Deadline until = std::min(Deadline(Clock::now() + gather_), deadline);
            while (Clock::now() < until) answered_.wait_until(lock, until);
        }
        call->sentAt = ++clock_;
        call->deadline = deadline;
        lock.unlock();
        std::shared_ptr<const Page> answer;
        try {
            answer = std::make_shared<const Page>(fetch_(token, deadline));
        } catch (const std::exception& e) {
            // An exception becomes an answer too; otherwise the call would stay in open_ and its
            // joiners would wait out their deadlines.
            answer = failed(grpc::StatusCode::INTERNAL, e.what());
        }
        lock.lock();
        call->answer = answer;
        auto open = open_.find(token);
        std::erase(open->second, call);
        if (open->second.empty()) open_.erase(open);
        answered_.notify_all();
        return answer;
    }
}

ScheduleListing::PageSource SharedPages::Source(Deadline deadline) {
    // One began number serves all pages of the listing. The source holds this pointer, so it must
    // not outlive the object.
    return [this, began = Begin(), deadline](const std::string& token) -> Result<wsv1::ListSchedulesResponse> {
        const std::shared_ptr<const Page> page = Fetch(token, began, deadline);
        if (!*page) return fail((*page).error().ToError());
        return **page;
    };
}

}  // namespace platform::temporal
