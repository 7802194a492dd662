// run_now's memory: the runs that run_now started in the last
// kRecentStartMemory, by job, for a cancel that follows before visibility
// shows them (visibility follows a start within about a second); and the
// ordinals this process gave out in the job's current second, so that a
// later run of the same second tries a free id first.
//
//   int n = starts.ClaimOrdinal("nightly", 1797458467);               // run_now: 1, then 2, ...
//   starts.Remember("nightly", "manual-nightly-1797458467", runId);   // run_now
//   for (const auto& run : starts.Recent("nightly")) ...              // cancel
//
// Thread safety: any thread may call any member at once (one lock, held for
// one access).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/temporal/proto/api.h"

namespace drelk {

class RecentStarts {
public:
    explicit RecentStarts(std::chrono::steady_clock::duration memory);

    // The first ordinal of `unixSeconds`, at least `atLeast`, that this
    // process has not given out for the job yet; given out now.
    int ClaimOrdinal(const std::string& jobID, std::int64_t unixSeconds, int atLeast = 1);
    void Remember(const std::string& jobID, const std::string& workflowId, const std::string& runId);
    // The job's runs started within the memory, oldest first; older ones are
    // forgotten on the way.
    std::vector<platform::temporal::commonv1::WorkflowExecution> Recent(const std::string& jobID);

private:
    struct Start {
        std::string workflowId, runId;
        std::chrono::steady_clock::time_point at;
    };
    const std::chrono::steady_clock::duration memory_;
    struct Claimed {
        std::int64_t unixSeconds = 0;
        int last = 0;  // the highest ordinal given out in that second
    };
    std::mutex mu_;  // guards starts_ and claimed_
    std::unordered_map<std::string, std::vector<Start>> starts_;
    std::unordered_map<std::string, Claimed> claimed_;
};

}  // namespace drelk
