// list: every job schedule on the server, with its paused, running, last-run and
// next-run state, answered from the server's list pages; the registry is
// refreshed on the way (the walk, its describes where needed and the sharing
// of its calls: listing/).
#include "platform/log/log.h"
#include "platform/temporal/client/schedules.h"
#include "temporal-service/chains/chain_graph.h"
#include "temporal-service/listing/background_describes.h"
#include "temporal-service/listing/describe_pool.h"
#include "temporal-service/listing/schedule_listing.h"
#include "temporal-service/listing/shared_pages.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/temporal_service.h"

namespace drelk {

namespace tc = platform::temporal;

api::ActionResult TemporalService::listSchedules() {
    listing::DescribePool::Session describes(*describes_, ActionDeadline());
    tc::ScheduleListIterator schedules(pages_->Source(describes.deadline()));  // begins without a call
    auto& log = platform::log::processLog();
    const listing::ListingPorts ports{
        .find = [this](const std::string& jobID) {
            std::lock_guard lock(registryMu_);
            listing::KnownJob known;
            if (auto it = scheduleJobs.find(jobID); it != scheduleJobs.end()) known.record = it->second;
            if (auto it = knowledge_.find(jobID); it != knowledge_.end()) known.knowledge = it->second;
            return known;
        },
        .isRunning = [this](const std::string& jobID) { return isRunning(jobID); },
        .store = [this](const std::string& jobID, const std::optional<api::JobStatus>& record,
                        const listing::JobKnowledge& knowledge, std::uint64_t seen) {
            std::lock_guard lock(registryMu_);
            auto k = knowledge_.find(jobID);
            if ((k == knowledge_.end() ? 0 : k->second.version) != seen) return;  // a command came since
            if (record) scheduleJobs.insert_or_assign(jobID, *record);
            if (k != knowledge_.end() && !record && !scheduleJobs.contains(jobID) &&
                knowledge.command == listing::Command::kNone) {
                knowledge_.erase(k);  // a deleted job whose delete is borne out
            } else {
                knowledge_.insert_or_assign(jobID, knowledge);
            }
        },
        .drop = [this](const std::string& jobID, const std::optional<api::JobStatus>& seen) {
            dropRecord(jobID, seen);
        },
        .createdOrDeleted = [this] {
            std::lock_guard lock(registryMu_);
            std::vector<std::string> ids;
            for (const auto& [jobID, k] : knowledge_) {
                if (k.command == listing::Command::kCreated || k.command == listing::Command::kDeleted) {
                    ids.push_back(jobID);
                }
            }
            return ids;
        },
        .unlisted = [this](const std::unordered_set<std::string>& listed) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(registryMu_);
            for (auto& [jobID, k] : knowledge_) {
                const bool creating = k.command == listing::Command::kCreated && k.CommandPending(now);
                if (k.knowsDefinition && !creating && !listed.contains(jobID)) k.knowsDefinition = false;
            }
        },
        .background = [this](const std::string& scheduleId) { background_->Add(scheduleId); },
        .log = [&log](const std::string& line) { log.print(line); }};
    api::ActionResult listed = listing::ListJobSchedules(schedules, describes, ports, {});
    if (listed) {
        // What waits for each job, from the same pages.
        const chains::Graph graph = chains::GraphOf(listed->Jobs);
        for (api::JobStatus& job : listed->Jobs) job.WaitedBy = chains::WaitingFor(graph, job.ID);
    }
    return listed;
}

}  // namespace drelk
