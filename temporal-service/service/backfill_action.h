// backfill: the firings a job's schedule would have had in a past range, run
// now by the schedule itself (a PatchSchedule with a backfill request), so that
// they carry the schedule's action (its recipe path, the run's limits) and
// appear among its actions as scheduled runs do.
//
//   BackfillJob(client, {.JobID = "nightly", .From = "2026-03-01T00:00:00Z",
//                        .To = "2026-03-03T00:00:00Z"});
//   // {"success":true,"message":"Backfill requested",
//   //  "data":{"firing_times":["2026-03-01T00:00:00Z","2026-03-02T00:00:00Z","2026-03-03T00:00:00Z"]}}
//
// The range is inclusive at both ends, as the server takes a backfill. The
// firings are those the server reckons for the schedule's spec (its time
// zone, jitter, start and end), asked for first (ListScheduleMatchingTimes),
// so that a range without any is refused rather than accepted and run as
// nothing. The answer lists them (at most the server's first 1,000). With
// `minInterval` (DRELK_MIN_INTERVAL), a range holding two firings closer than
// that is refused (firing_gap.h).
//
// `overlap` (req.Settings.Overlap) says how the backfilled runs meet each
// other and the job's open runs; not given, buffer_all: each firing runs, one
// after another. (The schedule's own default, skip, would run only the first
// of firings that are all due at once.)
//
// Thread safety: any thread may call it, any number at once; it blocks its
// caller for the action's two calls.
#pragma once

#include <chrono>

#include "platform/temporal/client/client.h"
#include "temporal-service/api/job_actions.h"

namespace drelk {

api::ActionResult BackfillJob(platform::temporal::Client& client, const api::JobRequest& req,
                              std::chrono::milliseconds minInterval = {});

}  // namespace drelk
