#include "temporal-service/access/audit_log.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace drelk::access {

namespace {

// Whether `action` changes something: those are written to the audit log.
bool changesJobs(std::string_view action) {
    for (std::string_view a : {"create", "update", "delete", "pause", "unpause", "run_now", "cancel", "backfill"}) {
        if (a == action) return true;
    }
    return false;
}

}  // namespace

void JobsLog::operator()(const api::JobsAnswer& answer) {
    if (answer.status == 401) {
        refusedSince_.fetch_add(1, std::memory_order_relaxed);
        const auto second =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        auto last = lastLine_.load(std::memory_order_relaxed);
        if (second != last && lastLine_.compare_exchange_strong(last, second, std::memory_order_relaxed)) {
            platform::log::processLog().print(
                fmt::format("Refused credentials on /jobs: {} request(s) since the last such line",
                            refusedSince_.exchange(0, std::memory_order_relaxed)));
        }
        return;
    }
    // Open (no access file): there is no one to name, and the actions'
    // own lines stay as they were.
    if (answer.principal.empty() || !changesJobs(answer.asked)) return;
    std::string outcome;
    if (answer.status == 403) {
        outcome = "forbidden";
    } else if (answer.status == 200 && !answer.action.empty()) {
        outcome = answer.succeeded ? "success" : fmt::format("failure: {}", answer.message);
    } else {
        return;  // never ran: not an action on a job
    }
    platform::log::processLog().print(fmt::format("Audit: principal={:?} action={} job={:?} outcome={:?}",
                                                  answer.principal, answer.asked, answer.jobID, outcome));
}

}  // namespace drelk::access
