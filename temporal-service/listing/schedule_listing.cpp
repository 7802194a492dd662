#include "temporal-service/listing/schedule_listing.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/temporal/runtime/payload.h"
#include "temporal-service/ids/job_ids.h"
#include "temporal-service/schedule/schedule_settings.h"
#include "temporal-service/schedule/scheduled_job.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::listing {

namespace tc = platform::temporal;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::optional<std::string> utcText(const google::protobuf::Timestamp& t) {
    return api::FormatUtcSeconds(std::chrono::sys_seconds(std::chrono::seconds(t.seconds())));
}

using Timestamps = google::protobuf::RepeatedPtrField<google::protobuf::Timestamp>;
using Actions = google::protobuf::RepeatedPtrField<tc::schedulev1::ScheduleActionResult>;

// Paused state and note, last and next run, running: from a describe's or a
// page's info alike.
void takeState(api::JobStatus& record, bool paused, const std::string& notes, const Actions& recent,
               const Timestamps& future, bool running) {
    record.Paused = paused;
    record.PausedNote = schedule::PausedNoteOf(paused, notes);
    record.CurrentlyRunning = running;
    if (!recent.empty()) {
        const auto& last = *recent.rbegin();
        if (last.has_actual_time()) record.LastRun = utcText(last.actual_time());
    }
    // When the schedule fires next; a paused schedule does not fire. A page
    // written before the last firing may still hold its time first: the first
    // time not yet passed is the next.
    record.NextRun = std::nullopt;
    if (paused || future.empty()) return;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const google::protobuf::Timestamp* next = &future.Get(0);
    for (const auto& t : future) {
        if (t.seconds() >= now) {
            next = &t;
            break;
        }
    }
    record.NextRun = utcText(*next);
}

// A job schedule of the walk, in listing order.
struct Listed {
    std::string scheduleId;
    std::string jobID;
    tc::schedulev1::ScheduleListEntry entry;  // empty for a job no page showed
    KnownJob known;
    api::LocalTime createdAt;                  // for a job the registry holds no record of
    std::optional<DescribePool::Handle> describe;
    bool learning = false;  // the describe is of the learning session: it may run out
};

// An item of the walk: a job schedule, or a page that failed.
using Item = platform::Result<Listed>;

// Whether a pending command agrees with what a page shows of the job.
bool agrees(Command command, const tc::schedulev1::ScheduleListInfo& info) {
    switch (command) {
        // Our own pause also wrote its note: a page that still shows an
        // earlier pause (the server's, after a failure) is older than our command.
        case Command::kPaused: return info.paused() && info.notes() == schedule::kApiPauseNote;
        case Command::kUnpaused: return !info.paused();
        case Command::kCreated: return true;  // the page shows the job
        default: return false;
    }
}

// The labels' terms a page shows, sorted; empty when it shows none (or
// cannot be read: the describe then tells).
std::vector<std::string> pageLabelTerms(const tc::schedulev1::ScheduleListEntry& entry) {
    std::vector<std::string> terms;
    const auto& fields = entry.search_attributes().indexed_fields();
    const auto it = fields.find(std::string(schedule::kLabelsAttribute));
    if (it == fields.end()) return terms;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(it->second.data(), ec);
    if (ec || !v.is_array()) return terms;
    for (const auto& t : v.get_array()) {
        if (t.is_string()) terms.emplace_back(t.get_string());
    }
    std::sort(terms.begin(), terms.end());
    return terms;
}

// The labels a page shows ("key=value" terms; keys hold no '=').
api::Setting<api::LabelSet> pageLabels(const tc::schedulev1::ScheduleListEntry& entry) {
    api::LabelSet labels;
    for (const std::string& term : pageLabelTerms(entry)) {
        const std::size_t eq = term.find('=');
        if (eq != std::string::npos) labels.insert_or_assign(term.substr(0, eq), term.substr(eq + 1));
    }
    if (labels.empty()) return {};
    return {.given = true, .value = std::move(labels)};
}

// Whether the job must be described before it is answered.
bool mustDescribe(const Listed& job, SteadyClock::time_point now, bool labelsIndexed) {
    const JobKnowledge& k = job.known.knowledge;
    const auto& info = job.entry.info();
    if (k.CommandPending(now) && !agrees(k.command, info)) return true;  // the page may be older than our command
    if (!k.knowsDefinition) {
        // Made elsewhere, or a page whose definition cannot be read: the describe tells.
        const bool pageKeepsOne = schedule::DefinitionInMemo(job.entry.memo()).has_value();
        if (!job.known.record && !pageKeepsOne) return true;
        if (job.known.record && job.known.record->RecipePath.empty() && !pageKeepsOne) return true;
    }
    if (k.knowsDefinition && labelsIndexed && job.known.record) {
        std::vector<std::string> known = api::LabelTerms(job.known.record->Settings);
        std::sort(known.begin(), known.end());
        if (known != pageLabelTerms(job.entry)) return true;  // labels changed elsewhere
    }
    return k.knowsDefinition && !k.specFingerprint.empty() &&
           k.specFingerprint != schedule::SpecFingerprint(info.spec());  // changed elsewhere
}

}  // namespace

api::ActionResult ListJobSchedules(tc::ScheduleListIterator& listing, DescribePool::Session& describes,
                                  const ListingPorts& ports, const ListingOptions& options) {
    // Describes are requested as soon as their entry is read, so that a
    // listing that began a little later than another joins its calls still
    // waiting for a slot. Entries are read ahead while fewer than `ahead`
    // describes are waiting: enough to keep the pool's slots busy while a
    // page comes, and pages stay fetched on demand.
    const std::size_t ahead = 2 * describes.Pool().Limit();
    std::deque<Item> pending;
    std::size_t requested = 0;  // items in `pending` with a describe
    bool listed = false;        // the listing has no more entries
    std::optional<std::string> failure;  // the page that failed
    std::unordered_set<std::string> seen;   // job ids the pages showed

    // Describes of jobs known only from their memo, while the budget lasts.
    DescribePool::Session learn(describes.Pool(),
                                std::min(describes.deadline(), tc::Clock::now() + options.learnBudget));

    std::vector<api::JobStatus> jobs;
    const auto answerJob = [&](api::JobStatus record, const Actions& recent) {
        const std::string_view outcome = LastOutcomeOf(recent);
        if (outcome == "none") {
            record.LastOutcome.reset();
        } else {
            record.LastOutcome = std::string(outcome);
        }
        if (options.filter == nullptr || options.filter->Admits(record, outcome)) {
            jobs.push_back(std::move(record));
        }
    };
    // Finishes one job in listing order: answered and stored, or passed over.
    const auto finish = [&](Listed& job) {
        const SteadyClock::time_point now = SteadyClock::now();
        const std::uint64_t version = job.known.knowledge.version;
        JobKnowledge k = job.known.knowledge;
        const bool commandPending = k.CommandPending(now);
        const bool running = ports.isRunning(job.jobID);
        api::JobStatus record = job.known.record ? *job.known.record
                                                 : api::JobStatus{.ID = job.jobID, .CreatedAt = job.createdAt};
        if (job.describe) {
            --requested;
            const std::shared_ptr<const DescribeOutcome> answer =
                (job.learning ? learn : describes).Await(*job.describe);
            const DescribeOutcome& described = *answer;
            auto scheduled = described ? schedule::ReadScheduledJob(*described)
                                       : platform::Result<schedule::ScheduledJob>(std::unexpected(described.error()));
            if (scheduled) {
                schedule::ApplyToRecord(*scheduled, record);
                const auto& state = described->schedule().state();
                takeState(record, state.paused(), state.notes(), described->info().recent_actions(),
                          described->info().future_action_times(), running);
                k.knowsDefinition = true;
                k.definitionAt = now;
                if (k.runRecipePath != scheduled->RecipePath()) k.copyTakenAt.reset();  // changed elsewhere
                k.runRecipePath = scheduled->RecipePath();
                k.specFingerprint = std::move(scheduled->specFingerprint);
                if (k.command == Command::kDeleted) k.command = Command::kNone;  // made again since, elsewhere
                ports.store(job.jobID, record, k, version);
                answerJob(std::move(record), described->info().recent_actions());
                return;
            }
            const platform::Error& failed = scheduled.error();
            const bool ranOut = job.learning && !described && !failed.NotFound();
            if (!ranOut) {
                ports.log(fmt::format("Warning: Could not get detailed info for schedule {}: {}", job.scheduleId,
                                      failed.text()));
            }
            // The server's listing may still show a schedule that was just
            // deleted, here or by any other client: it is gone, and so is its
            // record, or a create of the same job would be refused.
            if (!described && failed.NotFound()) {
                ports.drop(job.jobID, job.known.record);
                return;
            }
            if (job.entry.schedule_id().empty()) {  // no page to answer from: our own record
                record.CurrentlyRunning = running;
                answerJob(std::move(record), job.entry.info().recent_actions());
                return;
            }
        }
        // From the page, never older than our own command.
        if (commandPending && k.command == Command::kDeleted) return;
        const auto& info = job.entry.info();
        if (!k.knowsDefinition) {
            if (auto definition = schedule::DefinitionInMemo(job.entry.memo())) {
                if (!definition->Cron.empty()) record.CronExpr = std::move(definition->Cron);
                if (!definition->RecipePath.empty()) record.RecipePath = std::move(definition->RecipePath);
                record.Settings = std::move(definition->Settings);
            }
            ports.background(job.scheduleId);
        }
        takeState(record, info.paused(), info.notes(), info.recent_actions(), info.future_action_times(), running);
        // The labels the server keeps are the schedule's latest, unless a
        // command of this process is newer than the page.
        if (options.labelsIndexed && !commandPending) record.Settings.Labels = pageLabels(job.entry);
        if (commandPending && k.command == Command::kPaused) record.Paused = true, record.NextRun = std::nullopt;
        if (commandPending && k.command == Command::kUnpaused) record.Paused = false, record.PausedNote = std::nullopt;
        if (commandPending && agrees(k.command, info)) k.command = Command::kNone;
        if (!commandPending) k.command = Command::kNone;
        if (k.knowsDefinition && k.specFingerprint.empty() && k.command == Command::kNone) {
            k.specFingerprint = schedule::SpecFingerprint(info.spec());
        }
        ports.store(job.jobID, record, k, version);
        answerJob(std::move(record), info.recent_actions());
    };

    for (;;) {
        while (!listed && (requested < ahead || listing.Buffered())) {
            if (!listing.HasNext()) {
                listed = true;
                continue;
            }
            auto entry = listing.Next();
            if (!entry) {
                pending.emplace_back(std::unexpected(std::move(entry.error())));  // the listing ends after a failed page
            } else if (auto jobID = JobIdOfSchedule(entry->schedule_id())) {
                KnownJob known = ports.find(*jobID);
                Listed job{.scheduleId = entry->schedule_id(),
                           .jobID = std::move(*jobID),
                           .entry = std::move(*entry),
                           .known = std::move(known),
                           .createdAt = api::LocalTime::Now(),
                           .describe = std::nullopt};
                seen.insert(job.jobID);
                if (mustDescribe(job, SteadyClock::now(), options.labelsIndexed)) {
                    job.describe = describes.Request(job.scheduleId);
                    ++requested;
                } else if (!job.known.knowledge.knowsDefinition && tc::Clock::now() < learn.deadline()) {
                    job.describe = learn.Request(job.scheduleId);  // known from its memo only
                    job.learning = true;
                    ++requested;
                }
                pending.emplace_back(std::move(job));
            }
        }
        if (pending.empty()) break;
        Item item = std::move(pending.front());
        pending.pop_front();
        if (!item) {
            ports.log(fmt::format("Error listing schedules: {}", item.error().text()));
            failure = item.error().text();
            continue;
        }
        finish(*item);
    }

    if (failure) {
        return api::ActionAnswer{
            .Message = fmt::format("Listing incomplete: could not read every page of the server's schedules: {}",
                                   *failure),
            .Jobs = std::move(jobs),
            .Complete = false};
    }
    // Jobs this process created or deleted that no page showed: a created one
    // is answered after the listed ones (the server's listing has not caught
    // up yet); a deleted one's command has been borne out.
    const bool lastPage = !options.lastPage || options.lastPage();
    std::vector<Listed> created;
    for (const std::string& jobID : lastPage ? ports.createdOrDeleted() : std::vector<std::string>{}) {
        if (seen.contains(jobID)) continue;
        KnownJob known = ports.find(jobID);
        JobKnowledge& k = known.knowledge;
        if (k.command == Command::kCreated && k.CommandPending(SteadyClock::now()) && known.record) {
            std::string scheduleId = ScheduleId(jobID);
            created.push_back(Listed{.scheduleId = scheduleId,
                                     .jobID = jobID,
                                     .entry = {},
                                     .known = std::move(known),
                                     .createdAt = api::LocalTime::Now(),
                                     .describe = describes.Request(scheduleId)});
            ++requested;
        } else if (options.filter == nullptr && (k.command == Command::kCreated || k.command == Command::kDeleted)) {
            // (a filtered listing's pages not showing a job says nothing of it)
            const std::uint64_t version = k.version;
            k.command = Command::kNone;
            ports.store(jobID, std::nullopt, k, version);
        }
    }
    for (Listed& job : created) finish(job);
    if (lastPage && options.filter == nullptr) ports.unlisted(seen);
    return api::ActionAnswer{.Message = "", .Jobs = std::move(jobs), .Complete = true};
}

}  // namespace drelk::listing
