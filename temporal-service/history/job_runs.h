// Reading a job's runs from the server: every run the visibility query finds
// (all its pages), and the records of a page's runs with their close events.
//
//   auto runs = JobRuns(client, "nightly", RunsQuery("nightly", after), deadline);
//   HistoryPage page = SelectPage(std::move(*runs), after, limit);
//   auto records = Records(client, page.runs, deadline);
//
// Visibility listings go through `ListCall`: a cluster's visibility rate limit
// (RESOURCE_EXHAUSTED) is retried until the deadline's last stretch, and each
// refused attempt is reported to the client's call observer.
//
// Thread safety: any thread may call these at once (the client is safe for
// concurrent use); each blocks its caller, `Records` on helper threads of its
// own that it joins before returning.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/client/client.h"
#include "temporal-service/api/records.h"
#include "temporal-service/history/run_history.h"

namespace drelk::history {

// Runs asked for per visibility page (the server's largest page by default).
inline constexpr int kVisibilityPageSize = 1000;
// Close events one history reads at once.
inline constexpr std::size_t kCloseEventsInFlight = 8;

// Every run of `jobID` that `query` finds (all its pages), in visibility's
// order; runs of other jobs that the query also finds are left out.
platform::Result<std::vector<JobRun>> JobRuns(platform::temporal::Client& client, std::string_view jobID,
                                              const std::string& query, platform::temporal::Deadline deadline);

// `runs` as the answer shows them, in their order; completed and failed runs
// with what their close events carry. A run the server dropped since the
// listing (its retention ran out) is answered without its result; any other
// failure to read a close event fails the whole.
platform::Result<std::vector<api::RunRecord>> Records(platform::temporal::Client& client,
                                                      const std::vector<JobRun>& runs,
                                                      platform::temporal::Deadline deadline);

}  // namespace drelk::history
