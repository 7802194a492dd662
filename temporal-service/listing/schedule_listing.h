// The list action's walk over the server's schedules, apart from the service
// object so that tests can drive it with a fake listing and fake describes.
//
// Pages are fetched lazily as the walk needs entries; the describes of the job
// schedules run ahead concurrently through a `DescribePool` session (up to
// twice the pool's limit requested ahead of the entry being finished), while
// records are finished strictly in listing order: the answer, the registry
// stores and the log lines come out exactly as a one-by-one walk would write
// them.
//
// Thread safety: one walk runs on its listing's thread; any number of walks
// may run at once over one `DescribePool` (and one `SharedPages`).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/temporal/client/schedules.h"
#include "temporal-service/api/records.h"
#include "temporal-service/listing/describe_pool.h"

namespace drelk::listing {

// What the walk reads and writes besides the server. Each call is one access
// under the registry lock (or one log line).
struct ListingPorts {
    std::function<std::optional<api::JobStatus>(const std::string& jobID)> find;  // registry copy
    std::function<bool(const std::string& jobID)> isRunning;                      // running set
    std::function<void(const std::string& jobID, const api::JobStatus& record)> store;
    // Removes the record of a job whose schedule is gone, unless a record made
    // since (by a create that came after the describe) has taken its place:
    // `seen` is the record the walk found, or nullopt when there was none.
    std::function<void(const std::string& jobID, const std::optional<api::JobStatus>& seen)> drop;
    std::function<void(const std::string& line)> log;  // the process log
};

// The recipe path a job schedule's action starts the job workflow with (its
// second input); empty when the action is not the job workflow or has none.
std::string RecipePathOf(const platform::temporal::wsv1::DescribeScheduleResponse& described);

// Walks `listing`, describing every job schedule through `describes`, and
// answers with the refreshed records in listing order. A describe that fails
// writes the warning line; when it failed because the schedule is gone
// (NOT_FOUND) the entry is passed over and its registry record dropped,
// otherwise the record is stored and answered with the values it started with.
// The cron text, recipe path and settings are the ones the schedule keeps
// (settings::KeptJobOf: what create or the last update wrote, in any process),
// and a job that paused itself shows the server's note (settings::PausedNoteOf).
// A schedule that keeps no job (made before jobs kept one) keeps the record's
// cron; a record without a recipe path takes the one the server keeps in the
// schedule's action (after a restart, or for a job made elsewhere).
api::JobResponse ListJobSchedules(platform::temporal::ScheduleListIterator& listing, DescribePool::Session& describes,
                                  const ListingPorts& ports);

}  // namespace drelk::listing
