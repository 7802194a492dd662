// list: every job schedule on the server, with its paused, running, last-run and
// next-run state, answered from the server's list pages; the registry is
// refreshed on the way (the walk, its describes where needed and the sharing
// of its calls: listing/).
//
// A list with filters or a `limit` reads only the pages of its own query
// (listing/list_filter.h), not shared with other listings; with a limit it
// reads one page of the server's, in the server's order, and answers the
// token of the next one (the server's, base64url) when more follow.
#include <absl/strings/escaping.h>
#include <fmt/format.h>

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

namespace {

// The server's page token a list's page_token stands for.
platform::Result<std::string> serverToken(const std::string& pageToken) {
    std::string token;
    if (!absl::WebSafeBase64Unescape(pageToken, &token) || token.empty()) {
        return platform::fail(platform::Error("Invalid page_token", platform::StatusCode::kInvalidArgument));
    }
    return token;
}

}  // namespace

api::ActionResult TemporalService::listSchedules(const api::JobRequest& req) {
    auto filter = listing::ReadListFilter(req);
    if (!filter) return Failed(filter.error().text());
    if (req.Limit != 0 && (req.Limit < 1 || req.Limit > listing::kMaxListLimit)) {
        return Failed(fmt::format("Invalid limit: {} (a page holds 1 to {} jobs)", req.Limit, listing::kMaxListLimit));
    }
    if (req.Limit == 0 && !req.PageToken.empty()) return Failed("Invalid page_token: a page_token goes with a limit");
    std::string startToken;
    if (!req.PageToken.empty()) {
        auto token = serverToken(req.PageToken);
        if (!token) return Failed(token.error().text());
        startToken = std::move(*token);
    }
    const bool whole = req.Limit == 0 && filter->Empty();

    listing::DescribePool::Session describes(*describes_, ActionDeadline());
    const tc::Deadline deadline = describes.deadline();
    std::string nextToken;  // a page's: where the next one begins, when more follow
    tc::ScheduleListIterator::PageSource source;
    if (whole) {
        source = pages_->Source(deadline);  // begins without a call
    } else {
        // The filters the server may apply: none that a command of this
        // process which the pages may not show yet could change.
        listing::ListFilter::ServerApplies applies{.labels = true, .paused = true};
        {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(registryMu_);
            for (const auto& [jobID, k] : knowledge_) {
                if (!k.CommandPending(now)) continue;
                if (k.command == listing::Command::kPaused || k.command == listing::Command::kUnpaused) applies.paused = false;
                if (k.command == listing::Command::kUpdated) applies.labels = false;
            }
        }
        applies.labels = applies.labels && !filter->selector.requirements.empty() && labelsIndexed(deadline);
        const std::string query = filter->ServerQuery(applies);
        const int pageSize = static_cast<int>(req.Limit);
        source = [this, query, pageSize, deadline, startToken, &nextToken](
                     const std::string& token) -> platform::Result<tc::wsv1::ListSchedulesResponse> {
            auto page = tc::ListSchedulesPage(*client, token.empty() ? startToken : token, query, pageSize, deadline);
            if (!page || pageSize == 0) return page;
            // One page: whether more follow is asked of the server with a page of one.
            if (!page->next_page_token().empty()) {
                auto more = tc::ListSchedulesPage(*client, page->next_page_token(), query, 1, deadline);
                if (!more) return platform::fail(std::move(more.error()));
                if (!more->schedules().empty()) nextToken = absl::WebSafeBase64Escape(page->next_page_token());
            }
            page->clear_next_page_token();
            return page;
        };
    }
    tc::ScheduleListIterator schedules(std::move(source));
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
    const listing::ListingOptions options{.filter = whole ? nullptr : &*filter,
                                          .lastPage = [&nextToken] { return nextToken.empty(); },
                                          .labelsIndexed = labelsIndexed(deadline)};
    api::ActionResult answer = listing::ListJobSchedules(schedules, describes, ports, options);
    if (answer && whole) {
        // What waits for each job, from the same pages (a filtered page holds
        // only some of the graph: it says nothing of it).
        const chains::Graph graph = chains::GraphOf(answer->Jobs);
        for (api::JobStatus& job : answer->Jobs) job.WaitedBy = chains::WaitingFor(graph, job.ID);
    }
    if (answer && !nextToken.empty()) answer->Data = api::ListPageResponse{.NextPageToken = std::move(nextToken)};
    return answer;
}

}  // namespace drelk
