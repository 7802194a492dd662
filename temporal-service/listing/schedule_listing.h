// The list action's walk over the server's schedules, apart from the service
// object so that tests can drive it with a fake listing and fake describes.
//
// The answer comes from the server's ListSchedules pages: each entry's list
// info carries the paused state and note, the last run (recent actions) and
// the next run (future action times); its memo carries the job as create
// wrote it (cron text, recipe path, settings). What the page cannot carry is
// what an update changed (the dev server refuses memo updates on its
// schedules; the job is then kept in the action's input, which pages do not
// carry). So each job's cron, recipe path and settings are answered from what
// this process knows (its own create and update, or a describe), else from
// the memo, and a job is described only where needed:
//
//  - inline, before it is answered, when the page may be older than a command
//    this process acknowledged (a pending `Word`, see JobKnowledge), when
//    the process knows nothing of the job and the page carries no kept job (a
//    schedule made elsewhere), or when the page's spec differs from the one
//    this process knows (changed elsewhere: the Temporal CLI, another
//    process);
//  - for a job this process has not described yet whose page carries its memo
//    (after a restart, or a job made by another process): inline while the
//    listing's `learnBudget` lasts (so that a small deployment's first listing
//    after a restart shows what an update changed), else answered from the
//    memo and described once in the background (`background`);
//  - for every job with `describeAll` (the former way, kept for comparison).
//
// Pages are fetched lazily as the walk needs entries; the inline describes run
// ahead concurrently through a `DescribePool` session (up to twice the pool's
// limit requested ahead of the entry being finished), while records are
// finished strictly in listing order.
//
// Thread safety: one walk runs on its listing's thread; any number of walks
// may run at once over one `DescribePool` (and one `SharedPages`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/temporal/client/schedules.h"
#include "temporal-service/api/job_actions.h"
#include "temporal-service/api/records.h"
#include "temporal-service/listing/describe_pool.h"
#include "temporal/api/schedule/v1/message.pb.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::listing {

// A command this process acknowledged for a job, which the server's listing
// (its visibility store, a second or so behind) may not show yet.
enum class Word { kNone, kPaused, kUnpaused, kCreated, kDeleted, kUpdated };

// How long a word is held against the pages at most: far beyond the
// visibility store's lag (under a second on a dev server, tens of ms on a
// cluster). A paused, unpaused, created or deleted word ends earlier, as soon
// as a page agrees with it; an updated one (which a page cannot confirm) holds
// this long.
inline constexpr std::chrono::seconds kWordMemory{30};

// What this process knows of a job besides its record (the registry keeps it
// next to the record, under the same lock).
struct JobKnowledge {
    // The record's cron, recipe path and settings are the schedule's as this
    // process last wrote (create, update) or described them; false: they come
    // from a page's memo, or there are none.
    bool kept = false;
    // The schedule's spec as of then (SpecPrint); empty: not known yet (the
    // next page that shows the job without a pending word gives it).
    std::string specPrint{};
    Word word = Word::kNone;
    std::chrono::steady_clock::time_point wordAt{};
    // Bumped by every command of this process on the job: a walk stores what it
    // read only if no command came since it looked.
    std::uint64_t version = 0;

    bool WordPending(std::chrono::steady_clock::time_point now) const {
        return word != Word::kNone && now - wordAt < kWordMemory;
    }
};

// The registry's view of one job.
struct KnownJob {
    std::optional<api::JobStatus> record;
    JobKnowledge knowledge;
};

// What the walk reads and writes besides the server. Each call is one access
// under the registry lock (or one log line).
struct ListingPorts {
    std::function<KnownJob(const std::string& jobID)> find;  // registry copy
    std::function<bool(const std::string& jobID)> isRunning;  // running set
    // Stores `record` (none: leaves the record as it is) and `knowledge`,
    // unless a command of this process on the job came since the walk read
    // version `seen` (then nothing is stored).
    std::function<void(const std::string& jobID, const std::optional<api::JobStatus>& record,
                       const JobKnowledge& knowledge, std::uint64_t seen)>
        store;
    // Removes the record of a job whose schedule is gone, unless a record made
    // since (by a create that came after the describe) has taken its place:
    // `seen` is the record the walk found, or nullopt when there was none.
    std::function<void(const std::string& jobID, const std::optional<api::JobStatus>& seen)> drop;
    // Jobs with a pending created or deleted word (the walk looks for those
    // its pages did not show).
    std::function<std::vector<std::string>()> worded;
    // Asks for one describe of the schedule later, off the listing's path.
    std::function<void(const std::string& scheduleId)> background;
    std::function<void(const std::string& line)> log;  // the process log
};

struct ListingOptions {
    bool describeAll = false;  // describe every job, as listings did before pages were enough
    // How long from its beginning a listing describes jobs known only from
    // their memo before answering them; those not described by then are
    // answered from the memo (no warning) and described in the background.
    std::chrono::milliseconds learnBudget{1000};
};

// The recipe path a job schedule's action starts the job workflow with (its
// second input); empty when the action is not the job workflow or has none.
std::string RecipePathOf(const platform::temporal::wsv1::DescribeScheduleResponse& described);

// The schedule spec as pages and describes both show it (the describe's time zone data
// left out), as bytes to compare.
std::string SpecPrint(const temporal::api::schedule::v1::ScheduleSpec& spec);

// A described job schedule's cron, recipe path and settings on `record` (the
// kept job; a schedule that keeps none keeps the record's cron and takes the
// action's recipe path when the record has none).
void TakeKeptJob(api::JobStatus& record, const platform::temporal::wsv1::DescribeScheduleResponse& described);

// Walks `listing` and answers with the job records in listing order, refreshed
// on the way (registry, knowledge). A describe that fails writes the warning
// line ("Warning: Could not get detailed info for schedule ..."); when it
// failed because the schedule is gone (NOT_FOUND) the entry is passed over and
// its record dropped, otherwise the job is answered from its page. A job this
// process created whose schedule no page showed yet is described and answered
// after the listed ones. A page that fails ends the walk: the answer then says
// so (`Complete` false, which the endpoint answers as a failure, the message
// naming the failure) and holds the jobs read before it.
api::ActionResult ListJobSchedules(platform::temporal::ScheduleListIterator& listing, DescribePool::Session& describes,
                                  const ListingPorts& ports, const ListingOptions& options = {});

}  // namespace drelk::listing
