/*
 * Connects the Temporal client to the listing pools, the log follower and the peer watch, and
 * keeps the in-memory registry in step with what the server answers. Definitions reach a record by
 * two describe paths, one from the background pool and one from an action's own describe, and
 * acknowledged commands are noted beside them. The records and the knowledge about them change
 * together under registryMu_, while server calls and parsing stay outside it. A describe's answer
 * can arrive after a newer command, so each path tests for that under the lock before it writes.
 * Stop must run before destruction, since pool threads call back into the service.
 */
#include "temporal-service/service/temporal_service.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/temporal/client/schedules.h"
#include "temporal-service/schedule/scheduled_job.h"
#include "temporal-service/ids/job_ids.h"
#include "temporal-service/listing/background_describes.h"
#include "temporal-service/listing/describe_pool.h"
#include "temporal-service/listing/shared_pages.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/constants.h"

namespace drelk {

std::unique_ptr<platform::temporal::PeerWatch> WatchPeers(std::shared_ptr<platform::temporal::Client> client) {
    auto peers = std::make_unique<platform::temporal::PeerWatch>(
        std::move(client), platform::temporal::PeerWatchOptions{.queue = std::string(kPresenceQueue),
                                                                .normalQueue = std::string(kTaskQueue)});
    // The service's constructor does not start the watch it is given, so it has to be running when
    // it leaves here; TemporalService::Stop is its counterpart.
    peers->Start();
    return peers;
}

// Members are built in the order the header declares them, and several initializers rely on it:
// `client` is set before the closures copy it, describes_ before background_ takes a reference to
// it, and logs_ before follower_ looks at its store. The parameters `c` and `logs` are moved from,
// so later initializers must read the members instead.
TemporalService::TemporalService(std::shared_ptr<platform::temporal::Client> c, const jobs::RunningJobs& running,
                                 std::size_t listConcurrency, LogsSource logs, std::chrono::milliseconds minInterval,
                                 std::unique_ptr<platform::temporal::PeerWatch> peers)
    : client(std::move(c)),
      running_(running),
      describes_(std::make_unique<listing::DescribePool>(
          [cl = client](const std::string& scheduleId, platform::temporal::Deadline deadline) {
              // The closure owns a copy of the shared pointer, so the client object lives at least
              // as long as the pool that calls it, even once the service's own pointer is gone.
              return platform::temporal::DescribeSchedule(*cl, scheduleId, deadline);
          },
          listConcurrency)),
      pages_(std::make_unique<listing::SharedPages>(
          [cl = client](const std::string& token, platform::temporal::Deadline deadline) {
              return platform::temporal::ListSchedulesPage(*cl, token, deadline);
          },
          kListPageGather)),
      background_(std::make_unique<listing::BackgroundDescribes>(
          *describes_,
          [this](const std::string& scheduleId, const listing::DescribeOutcome& described) {
              // Runs with a bare `this` and locks registryMu_, which is declared after background_
              // and so destroyed before it: no callback may still be running when the service is
              // destroyed.
              applyBackgroundDescribe(scheduleId, described);
          },
          kBackgroundDescribes)),
      logs_(std::move(logs)),
      minInterval_(minInterval),
      follower_(logs_.store ? std::make_unique<LogFollower>(*logs_.store) : nullptr),
      peers_(std::move(peers)) {}

// Defined here because the header only forward-declares the listing types, and unique_ptr needs
// them complete to delete them.
TemporalService::~TemporalService() = default;

void TemporalService::Stop() {
    // Background describes wait on this pool, so stopping background_ first could leave it waiting
    // for answers still to come.
    if (describes_) describes_->Stop();  // first: the background describes waiting end
    if (background_) background_->Stop();
    if (follower_) follower_->Stop();
    if (peers_) peers_->Stop();
}

bool TemporalService::labelsIndexed(platform::temporal::Deadline deadline) {
    // Taken before the server is asked, so the recheck period counts from the question and not
    // from its answer.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (labelsIndexed_.load() == 1) return true;
    // An earlier no is believed only for kLabelsRecheck; after that the state is still 2, but
    // control falls through and the server is asked again.
    if (labelsIndexed_.load() == 2 &&
        std::chrono::steady_clock::duration(now - labelsAskedAt_.load()) < kLabelsRecheck) {
        return false;
    }
    // Only whether the server accepts the query matters; the entries of the page are not looked
    // at.
    const std::string probe = fmt::format(R"({} = "")", schedule::kLabelsAttribute);
    auto page = platform::temporal::ListSchedulesPage(*client, "", probe, 1, deadline);
    if (page) {
        labelsIndexed_.store(1);
        return true;
    }
    if (page.error().Is(platform::StatusCode::kInvalidArgument)) {
        // The time is stored before the state turns to 2, so a thread that reads 2 finds the time
        // of a real refusal and not the initial 0.
        labelsAskedAt_.store(now);
        // exchange gives the previous state, so of several threads refused at once just the one
        // that turns 0 into 2 goes on to log.
        if (labelsIndexed_.exchange(2) == 2) return false;  // said once
        platform::log::processLog().print(fmt::format(
            "Labels are kept without the server's index: its search attribute {} is not registered ({})",
            schedule::kLabelsAttribute, page.error().text()));
    }
    // Reached after a newly logged refusal and after any other failure; the latter leaves the
    // stored state as it was, so this no holds for the present call only.
    return false;
}

bool TemporalService::isRunning(const std::string& jobID) { return running_.IsRunning(jobID); }

void TemporalService::dropRecord(const std::string& jobID, const std::optional<api::JobStatus>& seen) {
    if (!seen) return;
    std::lock_guard lock(registryMu_);
    // CreatedAt tells one record of a job id from the next: if the job was deleted and created
    // again since `seen` was copied, the times differ and the new record stays.
    if (auto it = scheduleJobs.find(jobID); it != scheduleJobs.end() && it->second.CreatedAt == seen->CreatedAt) {
        scheduleJobs.erase(it);
        if (auto k = knowledge_.find(jobID); k != knowledge_.end()) {
            // The knowledge entry itself stays, with its last command and version; only the claim
            // to know a definition goes, as the record that held it is gone.
            k->second.knowsDefinition = false;
            k->second.copyTakenAt.reset();
        }
    }
}

void TemporalService::recordCommand(const std::string& jobID, listing::Command command,
                                    std::optional<std::string> wroteRecipePath,
                                    std::chrono::steady_clock::time_point takenAt) {
    // Makes the entry if the job has none. The caller must already hold registryMu_, as nothing
    // here locks it.
    listing::JobKnowledge& k = knowledge_[jobID];
    k.command = command;
    k.commandAt = std::chrono::steady_clock::now();
    // Makes storeDescribed discard describes begun before this command: one that saw version 3
    // finds 4 and is dropped.
    ++k.version;
    if (wroteRecipePath) {
        k.knowsDefinition = true;
        k.definitionAt = k.commandAt;
        k.runRecipePath = std::move(*wroteRecipePath);
        k.copyTakenAt = takenAt;
        k.specFingerprint.clear();  // the next page that bears out the command gives it
    }
    // Command and version are kept for a deleted job, while its definition is no longer usable.
    if (command == listing::Command::kDeleted) {
        k.knowsDefinition = false;
        k.copyTakenAt.reset();
    }
}

api::ActionResult TemporalService::gatedWrite(
    std::string_view failure, const std::function<api::ActionResult(std::chrono::steady_clock::time_point)>& write) {
    // With no peer watch there is nobody to wait for, so the write goes at once.
    if (!peers_) return write(std::chrono::steady_clock::now());
    const platform::temporal::Deadline deadline = ActionDeadline();
    auto ticket = peers_->AwaitWrite(deadline);
    if (!ticket) return Failed(fmt::format("{}: {}", failure, ticket.error().text()));
    // The time is read after the gate opened, so `takenAt` does not predate the write by the
    // length of the wait.
    api::ActionResult answer = write(std::chrono::steady_clock::now());
    // Runs whatever the write answered, refusals included, so each ticket obtained is settled; it
    // shares the deadline of the wait above.
    peers_->SettleWrite(*ticket, deadline);
    return answer;
}

void TemporalService::applyBackgroundDescribe(const std::string& scheduleId, const listing::DescribeOutcome& described) {
    auto jobID = JobIdOfSchedule(scheduleId);
    if (!jobID || !described) return;  // a later listing asks again; one that is gone, its listing drops
    // Parsed before the lock is taken, so the registry is not held up by it.
    auto job = schedule::ReadScheduledJob(*described);
    if (!job) return;  // a listing's own describe warns of it
    std::lock_guard lock(registryMu_);
    auto it = scheduleJobs.find(*jobID);
    if (it == scheduleJobs.end()) return;
    listing::JobKnowledge& k = knowledge_[*jobID];
    // Background describes only fill gaps: unlike storeDescribed, which may replace a known
    // definition, this one gives way to any that is already there.
    if (k.knowsDefinition) return;  // a create or update of this process since has the newer job
    schedule::ApplyToRecord(*job, it->second);
    k.knowsDefinition = true;
    k.definitionAt = std::chrono::steady_clock::now();
    k.runRecipePath = job->RecipePath();
    k.copyTakenAt.reset();  // a pooled describe: when it was sent is not known
    k.specFingerprint = std::move(job->specFingerprint);
}

void TemporalService::storeDescribed(const std::string& jobID, const schedule::ScheduledJob& job,
                                     std::uint64_t seenVersion, std::chrono::steady_clock::time_point takenAt) {
    std::lock_guard lock(registryMu_);
    auto it = scheduleJobs.find(jobID);
    if (it == scheduleJobs.end()) return;
    listing::JobKnowledge& k = knowledge_[jobID];
    // Compared under the same lock that recordCommand's callers hold, so no command can slip in
    // between this test and the writes below.
    if (k.version != seenVersion) return;  // a command of this process since has the newer job
    schedule::ApplyToRecord(job, it->second);
    k.knowsDefinition = true;
    k.definitionAt = std::chrono::steady_clock::now();
    k.runRecipePath = job.RecipePath();
    // Unlike a background answer, this one has a known sending time, which is kept as the age of
    // the copy.
    k.copyTakenAt = takenAt;
    k.specFingerprint = job.specFingerprint;
}

}  // namespace drelk
