/*
 * Keeps two maps under one lock, one counting each job's ordinals and one listing its starts, and
 * with no timer drops old starts when the same job is next remembered or read.
 */
#include "temporal-service/service/recent_starts.h"

#include <algorithm>

#include "temporal/api/common/v1/message.pb.h"

namespace drelk {

namespace tc = platform::temporal;

RecentStarts::RecentStarts(std::chrono::steady_clock::duration memory) : memory_(memory) {}

int RecentStarts::ClaimOrdinal(const std::string& jobID, std::int64_t unixSeconds, int atLeast) {
    std::lock_guard lock(mu_);
    Claimed& c = claimed_[jobID];
    // One second is held per job, so a claim for another second starts the count over.
    if (c.unixSeconds != unixSeconds) c = Claimed{.unixSeconds = unixSeconds, .last = 0};
    // With last 2 and atLeast 1 the claim is 3; with last 0 and atLeast 4 it is 4, and the next is
    // 5.
    c.last = std::max(c.last + 1, atLeast);
    return c.last;
}

void RecentStarts::Remember(const std::string& jobID, const std::string& workflowId, const std::string& runId) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    auto& starts = starts_[jobID];
    std::erase_if(starts, [&](const Start& s) { return now - s.at > memory_; });
    starts.push_back({workflowId, runId, now});
}

std::vector<tc::commonv1::WorkflowExecution> RecentStarts::Recent(const std::string& jobID) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<tc::commonv1::WorkflowExecution> out;
    std::lock_guard lock(mu_);
    auto it = starts_.find(jobID);
    if (it == starts_.end()) return out;
    std::erase_if(it->second, [&](const Start& s) { return now - s.at > memory_; });
    for (const Start& s : it->second) {
        tc::commonv1::WorkflowExecution e;
        e.set_workflow_id(s.workflowId);
        e.set_run_id(s.runId);
        out.push_back(std::move(e));
    }
    // An emptied list goes too, so an idle job leaves no entry behind once read.
    if (it->second.empty()) starts_.erase(it);
    return out;
}

}  // namespace drelk
