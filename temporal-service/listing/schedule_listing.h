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
//    this process acknowledged (a pending `Command`, see JobKnowledge), when
//    the process knows nothing of the job and the page carries no definition (a
//    schedule made elsewhere), or when the page's spec differs from the one
//    this process knows (changed elsewhere: the Temporal CLI, another
//    process);
//  - for a job this process has not described yet whose page carries its memo
//    (after a restart, or a job made by another process): inline while the
//    listing's `learnBudget` lasts (so that a small deployment's first listing
//    after a restart shows what an update changed), else answered from the
//    memo and described once in the background (`background`).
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
#include <unordered_set>
#include <vector>

#include "platform/temporal/client/schedules.h"
#include "temporal-service/api/job_actions.h"
#include "temporal-service/api/records.h"
#include "temporal-service/listing/describe_pool.h"
#include "temporal-service/listing/list_filter.h"
#include "temporal/api/schedule/v1/message.pb.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::listing {

// A command this process acknowledged for a job, which the server's listing
// (its visibility store, a second or so behind) may not show yet.
enum class Command { kNone, kPaused, kUnpaused, kCreated, kDeleted, kUpdated };

// How long an acknowledged command is held against the pages at most: far
// beyond the visibility store's lag (under a second on a dev server, tens of
// ms on a cluster). A pause, unpause, create or delete ends earlier, as soon
// as a page agrees with it; an update (which a page cannot confirm) holds
// this long.
inline constexpr std::chrono::seconds kCommandMemory{30};

// What this process knows of a job besides its record (the registry keeps it
// next to the record, under the same lock).
struct JobKnowledge {
    // The record's cron, recipe path and settings are the schedule's as this
    // process last wrote (create, update) or described them; false: they come
    // from a page's memo, or there are none.
    bool knowsDefinition = false;
    // When this process last wrote or described them (with knowsDefinition),
    // and the recipe path the schedule's runs are given as of then.
    std::chrono::steady_clock::time_point definitionAt{};
    std::string runRecipePath{};
    // When the call of this process that gave them was sent (its own create
    // or update, or run_now's describe); none: they came otherwise (a
    // listing's describe, shared between listings, whose sending is not
    // known). What run_now holds against the other processes' writes.
    std::optional<std::chrono::steady_clock::time_point> copyTakenAt{};
    // The schedule's spec as of then (schedule::SpecFingerprint); empty: not
    // known yet (the next page that shows the job without a pending command
    // gives it).
    std::string specFingerprint{};
    Command command = Command::kNone;  // the last acknowledged
    std::chrono::steady_clock::time_point commandAt{};
    // Bumped by every command of this process on the job: a walk stores what it
    // read only if no command came since it looked.
    std::uint64_t version = 0;

    bool CommandPending(std::chrono::steady_clock::time_point now) const {
        return command != Command::kNone && now - commandAt < kCommandMemory;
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
    // Jobs with a create or delete pending (the walk looks for those its
    // pages did not show).
    std::function<std::vector<std::string>()> createdOrDeleted;
    // Called by a listing that read every page with the jobs they showed:
    // this process's copy of any other job is no longer taken as current
    // (its schedule may be gone; the next run_now describes it), unless a
    // create of this process is pending for it.
    std::function<void(const std::unordered_set<std::string>& listed)> unlisted;
    // Asks for one describe of the schedule later, off the listing's path.
    std::function<void(const std::string& scheduleId)> background;
    std::function<void(const std::string& line)> log;  // the process log
};

struct ListingOptions {
    // How long from its beginning a listing describes jobs known only from
    // their memo before answering them; those not described by then are
    // answered from the memo (no warning) and described in the background.
    std::chrono::milliseconds learnBudget{1000};
    // Only the jobs it admits are answered (every job read is still stored);
    // none: every job.
    const ListFilter* filter = nullptr;
    // Asked once the pages are read: whether the listing is the namespace's
    // whole listing or its last page (empty: it is). Only then are the jobs
    // this process created that no page showed yet answered after the listed
    // ones. Only the whole listing unfiltered tells `unlisted` which jobs it saw.
    std::function<bool()> lastPage{};
    // Whether the server keeps the labels' search attribute: then a page whose
    // labels differ from those this process knows shows a change made
    // elsewhere, and the job is described.
    bool labelsIndexed = false;
};

// Walks `listing` and answers with the job records in listing order, refreshed
// on the way (registry, knowledge). A describe that fails writes the warning
// line ("Warning: Could not get detailed info for schedule ..."); when it
// failed because the schedule is gone (NOT_FOUND) the entry is passed over and
// its record dropped, otherwise the job is answered from its page; so is a
// job whose schedule keeps a definition that cannot be read (the warning
// says why). A job this
// process created whose schedule no page showed yet is described and answered
// after the listed ones. A page that fails ends the walk: the answer then says
// so (`Complete` false, which the endpoint answers as a failure, the message
// naming the failure) and holds the jobs read before it.
api::ActionResult ListJobSchedules(platform::temporal::ScheduleListIterator& listing, DescribePool::Session& describes,
                                  const ListingPorts& ports, const ListingOptions& options = {});

}  // namespace drelk::listing
