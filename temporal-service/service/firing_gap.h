// DRELK_MIN_INTERVAL: the least time a job's firings may come apart, service
// wide (off unless set). Create and update refuse a schedule whose firings
// come closer; backfill refuses a range that holds two such firings (a job
// made before the setting keeps its schedule, but cannot be made to run
// closer by a backfill).
//
//   if (auto ok = CheckFiringGap(client, spec, config.minInterval, {deadline, principal}); !ok)
//       return Failed(ok.error().text());  // "Invalid cron: firings 1s apart (...), closer than DRELK_MIN_INTERVAL=1m"
//
// The server reckons the firings, in its own cron dialect (@every, ranges,
// names, CRON_TZ=, calendars) with the job's time zone and bounds: a paused
// probe schedule with the job's spec (jitter left out: it only delays) is
// made, its firings over the next year (from start_at, when later) listed (the server lists at most
// 1,000: every gap of a cron recurs within that many firings, except those
// that come only once in years, such as a leap day's), and the probe is deleted. A
// probe is never a job (its id has no job's prefix) and never runs. A process
// killed between the two calls leaves one paused probe behind; its note says
// what it is.
//
// Threads: any thread; each call blocks its caller for three calls to the server.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/client/client.h"
#include "platform/temporal/proto/api.h"

namespace drelk {

inline constexpr std::string_view kProbeSchedulePrefix = "drelk-probe-";

// The refusal when two successive `times` (ascending) come closer than `min`:
// "<what>: firings <gap> apart (<first> and <second>), closer than DRELK_MIN_INTERVAL=<min>".
[[nodiscard]] platform::Result<void> CheckGaps(const std::vector<std::chrono::system_clock::time_point>& times,
                                               std::chrono::milliseconds min, std::string_view what);

// Whether the firings of the schedule's timing keep `min` apart (always, when
// `min` is zero or it names no cron nor interval), as above. A failed call fails it.
[[nodiscard]] platform::Result<void> CheckFiringGap(platform::temporal::Client& client,
                                                    const temporal::api::schedule::v1::ScheduleSpec& spec,
                                                    std::chrono::milliseconds min,
                                                    const platform::temporal::CommandContext& command);

}  // namespace drelk
