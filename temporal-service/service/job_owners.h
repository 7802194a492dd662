// What a principal owns, for its max_jobs: the jobs whose schedules name it
// as their creator (schedule/scheduled_job.h, kOwnerMemoKey), as the server's
// pages show them, joined with what this process did that the pages may not
// show yet (the server's listing follows a command within about a second).
//
//   auto claim = owners.Claim("ci", "nightly", 20, idsOnPages, now);  // before CreateSchedule
//   if (!claim) return Failed(claim.error().text());                   // "Job limit reached: ..."
//   created ? owners.Created("nightly", now) : owners.Abandoned("nightly");
//   owners.Deleted("nightly", now);                                    // after DeleteSchedule
//
// A claim counts the principal's jobs on the pages, those it created here
// lately and its creates still under way here, less the jobs deleted here
// lately; a job counts once whichever of these show it. So the creates of
// one process never take a principal past its limit, however many run at
// once. Processes of one deployment do not see each other's creates under
// way, nor one the pages do not show yet: a burst of creates across N
// processes may exceed a limit by up to N - 1 jobs.
//
// Thread safety: any thread may call any member at once (one lock, held for
// one access).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/error.h"

namespace drelk {

class JobOwners {
public:
    using Clock = std::chrono::steady_clock;
    // `memory`: how long a create or delete of this process is held against
    // the pages.
    explicit JobOwners(Clock::duration memory) : memory_(memory) {}

    // Reserves `jobID` for `principal` when it owns fewer than `maxJobs`
    // (counted as above; `onPages`: the ids of the jobs the pages show it
    // owns), else the refusal naming the principal and the limit.
    [[nodiscard]] platform::Result<void> Claim(const std::string& principal, const std::string& jobID,
                                               std::int64_t maxJobs, const std::unordered_set<std::string>& onPages,
                                               Clock::time_point now);
    // The claimed create was done / did not happen.
    void Created(const std::string& jobID, Clock::time_point now);
    void Abandoned(const std::string& jobID);
    // A job deleted by this process (whoever owned it).
    void Deleted(const std::string& jobID, Clock::time_point now);

private:
    struct Create {
        std::string principal;
        bool done = false;
        Clock::time_point at{};  // when done
    };
    void forget(Clock::time_point now);  // under mu_

    const Clock::duration memory_;
    std::mutex mu_;  // guards creates_ and deletes_
    std::unordered_map<std::string, Create> creates_;                // by job id: under way, or done lately
    std::unordered_map<std::string, Clock::time_point> deletes_;     // by job id: deleted lately
};

}  // namespace drelk
