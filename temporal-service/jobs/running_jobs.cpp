/*
 * Keeps a mutex-guarded count of attempts per job id, where an entry exists only while its count
 * is above zero, so that IsRunning need only look for the key.
 */
#include "temporal-service/jobs/running_jobs.h"

#include <fmt/format.h>

#include "platform/log/log.h"

namespace drelk::jobs {

void RunningJobs::markJobAsRunning(std::string_view jobID) {
    {
        std::lock_guard lock(mu_);
        auto it = attempts_.find(jobID);
        if (it == attempts_.end()) it = attempts_.emplace(std::string(jobID), 0).first;
        ++it->second;
    }
    platform::log::processLog().print(fmt::format("Marked job {} as running", jobID));
}

void RunningJobs::markJobAsNotRunning(std::string_view jobID) {
    {
        std::lock_guard lock(mu_);
        // The lookup is tested before the decrement, so an unmark without an entry changes nothing
        // and the unsigned count cannot wrap.
        if (auto it = attempts_.find(jobID); it != attempts_.end() && --it->second == 0) attempts_.erase(it);
    }
    platform::log::processLog().print(fmt::format("Marked job {} as not running", jobID));
}

bool RunningJobs::IsRunning(std::string_view jobID) const {
    std::lock_guard lock(mu_);
    return attempts_.find(jobID) != attempts_.end();
}

}  // namespace drelk::jobs
