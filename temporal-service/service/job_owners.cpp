#include "temporal-service/service/job_owners.h"

#include <fmt/format.h>

namespace drelk {

void JobOwners::forget(Clock::time_point now) {
    std::erase_if(creates_, [&](const auto& c) { return c.second.done && now - c.second.at > memory_; });
    std::erase_if(deletes_, [&](const auto& d) { return now - d.second > memory_; });
}

platform::Result<void> JobOwners::Claim(const std::string& principal, const std::string& jobID, std::int64_t maxJobs,
                                        const std::unordered_set<std::string>& onPages, Clock::time_point now) {
    std::lock_guard lock(mu_);
    forget(now);
    std::unordered_set<std::string_view> owned;
    for (const std::string& id : onPages) {
        // A delete of this process after its create: the pages may be older than the delete.
        auto d = deletes_.find(id);
        auto c = creates_.find(id);
        const bool recreated = c != creates_.end() && d != deletes_.end() && (!c->second.done || c->second.at > d->second);
        if (d == deletes_.end() || recreated) owned.insert(id);
    }
    for (const auto& [id, c] : creates_) {
        if (c.principal != principal) continue;
        auto d = deletes_.find(id);
        if (!c.done || d == deletes_.end() || d->second < c.at) owned.insert(id);
    }
    owned.erase(jobID);  // a create of a job that exists fails on its own
    if (static_cast<std::int64_t>(owned.size()) >= maxJobs) {
        return platform::fail(platform::Error(
            fmt::format("Job limit reached: '{}' owns {} jobs and may own at most {} (max_jobs in DRELK_ACCESS_FILE); "
                        "delete one first",
                        principal, owned.size(), maxJobs),
            platform::StatusCode::kResourceExhausted));
    }
    // A create this process did that no delete followed stays (this one will
    // find the job there); any other becomes a create under way.
    auto c = creates_.find(jobID);
    auto d = deletes_.find(jobID);
    const bool standing = c != creates_.end() && c->second.done && (d == deletes_.end() || d->second < c->second.at);
    if (!standing) creates_.insert_or_assign(jobID, Create{.principal = principal});
    return {};
}

void JobOwners::Created(const std::string& jobID, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (auto c = creates_.find(jobID); c != creates_.end()) {
        c->second.done = true;
        c->second.at = now;
    }
}

void JobOwners::Abandoned(const std::string& jobID) {
    std::lock_guard lock(mu_);
    if (auto c = creates_.find(jobID); c != creates_.end() && !c->second.done) creates_.erase(c);
}

void JobOwners::Deleted(const std::string& jobID, Clock::time_point now) {
    std::lock_guard lock(mu_);
    forget(now);
    deletes_.insert_or_assign(jobID, now);
}

}  // namespace drelk
