// Constants of the service's actions (the job's own names: jobs/constants.h;
// its ids on the server: ids/job_ids.h; history's paging: history/job_runs.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "temporal-service/ids/job_ids.h"
#include "temporal-service/jobs/constants.h"

namespace drelk {

inline constexpr std::string_view kDefaultTemporalAddress = "127.0.0.1:7233";
inline constexpr std::string_view kDefaultNamespace = "default";
// Every HTTP action's calls to the Temporal server share one deadline this long.
inline constexpr std::chrono::seconds kActionDeadline{10};
// DescribeSchedule calls that listings keep in flight at once (the process's
// DRELK_LIST_CONCURRENCY setting overrides it).
inline constexpr std::size_t kDefaultListConcurrency = 32;
// Describes of jobs known only from a listing's pages made at once in the
// background (see listing::BackgroundDescribes).
inline constexpr std::size_t kBackgroundDescribes = 4;
// How long a listing that finds other listings reading the same page waits for
// more to join its page call (see SharedPages).
inline constexpr std::chrono::milliseconds kListPageGather{20};

// How long cancel reads visibility again while a run of the job executes in
// this process but visibility shows none open yet.
inline constexpr std::chrono::seconds kCancelVisibilityWait{3};
// The queue on which every process of the deployment shows itself to the
// others (platform/temporal/client/peer_watch.h).
inline constexpr std::string_view kPresenceQueue = "drelk-task-queue-presence";
// How long run_now's runs are remembered for cancel (visibility shows them
// well within this).
inline constexpr std::chrono::seconds kRecentStartMemory{30};
// How long a server's "the labels' search attribute is not registered" is
// believed before it is asked again (an operator may register it at any time).
inline constexpr std::chrono::seconds kLabelsRecheck{60};

}  // namespace drelk
