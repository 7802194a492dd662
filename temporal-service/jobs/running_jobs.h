// RunningJobs: the running set of the process, the jobs whose recipe runs here
// now. Made before the worker, handed to the recipe activity (which marks and
// unmarks each attempt) and to the service (which answers `running` per job);
// it outlives both.
//
// Threads: safe for concurrent use; each call holds the set's lock for one
// access and logs after releasing it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "temporal-service/jobs/job_tracker.h"

namespace drelk::jobs {

class RunningJobs final : public JobTracker {
public:
    // Each mark logs "Marked job <id> as running" / "... as not running".
    void markJobAsRunning(std::string_view jobID) override;
    void markJobAsNotRunning(std::string_view jobID) override;

    // Whether any attempt of `jobID` runs in this process now.
    bool IsRunning(std::string_view jobID) const;

private:
    // Transparent lookups: a job id as a view finds its entry without a copy.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    mutable std::mutex mu_;  // guards attempts_
    // Attempts of each job running now; a job is running while any of its
    // attempts is (a scheduled run and a run_now may overlap).
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> attempts_;
};

}  // namespace drelk::jobs
