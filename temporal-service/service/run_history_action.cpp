// history: a job's runs as the server keeps them, newest first, a page at a
// time, each closed run with its result or failure.
#include <fmt/format.h>

#include "platform/temporal/client/schedules.h"
#include "temporal-service/history/job_runs.h"
#include "temporal-service/history/run_history.h"
#include "temporal-service/history/run_notifications.h"
#include "temporal-service/service/action_support.h"
#include "temporal-service/service/temporal_service.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk {

namespace tc = platform::temporal;

namespace {

api::ActionResult readFailed(const platform::Error& e) { return Failed(fmt::format("Failed to read history: {}", e.text())); }

}  // namespace

// The request is checked before the server is asked anything. Then the runs are read, cut to one
// page and turned into records, which the later steps fill in place. A failed read refuses the
// whole answer, so a caller never gets a page with parts silently left out.
api::ActionResult TemporalService::runHistory(const api::JobRequest& req) {
    if (req.JobID.empty()) return Failed("Missing job_id");
    // Zero counts as not given and takes the default; -1 is refused below.
    const std::int64_t limit = req.Limit == 0 ? history::kDefaultLimit : req.Limit;
    if (limit < 1 || limit > history::kMaxLimit) return Failed(fmt::format("Invalid limit: {}", limit));
    std::optional<history::RunKey> after;  // none: the first page
    if (!req.PageToken.empty()) {
        auto decoded = history::DecodePageToken(req.PageToken);
        if (!decoded) return Failed(decoded.error().text());
        after = std::move(*decoded);
    }
    // One deadline covers all the server calls below together, so a slow early read leaves less
    // time for the later ones.
    const tc::Deadline deadline = ActionDeadline();

    auto runs = history::JobRuns(*client, req.JobID, history::RunsQuery(req.JobID, after), deadline);
    if (!runs) return readFailed(runs.error());
    // An empty result after a page token is just the end of the list, so only an empty first page
    // asks whether the job exists.
    if (runs->empty() && !after) {
        // No runs: the job counts as known while its schedule exists.
        auto described = tc::DescribeSchedule(*client, ScheduleId(req.JobID), deadline);
        // Only NotFound means the job is unknown; another error, such as a timeout, is reported as
        // a failed read.
        if (!described && described.error().NotFound()) return Failed(fmt::format("Job '{}' not found", req.JobID));
        if (!described) return readFailed(described.error());
    }
    history::HistoryPage page = history::SelectPage(std::move(*runs), after, static_cast<std::size_t>(limit));
    auto records = history::Records(*client, page.runs, deadline);
    if (!records) return readFailed(records.error());
    if (auto told = history::AddNotifications(*client, *records, deadline); !told) return readFailed(told.error());
    // Without a log store this step is skipped and the history is still answered.
    if (logs_.store) AddAttempts(*logs_.store, req.JobID, *records, req.Attempts);
    if (auto moments = history::AddMoments(*client, *records, deadline); !moments) return readFailed(moments.error());
    return api::ActionAnswer{
        .Message = "",
        .Data = api::HistoryResponse{.Runs = std::move(*records), .NextPageToken = std::move(page.nextPageToken)}};
}

}  // namespace drelk
