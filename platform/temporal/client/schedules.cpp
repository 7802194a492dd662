#include "platform/temporal/client/schedules.h"

#include "platform/temporal/client/call.h"

namespace platform::temporal {

namespace {

CallOptions within(Deadline deadline) { return {.deadline = deadline, .retry = true, .stop = {}}; }

// For calls whose answer carries nothing we use.
template <class T>
Result<void> accepted(Result<T> r) {
    if (!r) return fail(r.error());
    return {};
}

void setZero(google::protobuf::Duration* d) {
    d->set_seconds(0);
    d->set_nanos(0);
}

Result<void> patch(Client& client, std::string_view scheduleId, bool pause, std::string_view note,
                   const CommandContext& command) {
    wsv1::PatchScheduleRequest req;
    req.set_namespace_(client.Namespace());
    req.set_schedule_id(std::string(scheduleId));
    if (pause) {
        req.mutable_patch()->set_pause(std::string(note));
    } else {
        req.mutable_patch()->set_unpause(std::string(note));
    }
    req.set_identity(client.IdentityFor(command.identity));
    req.set_request_id(NewRequestId());
    return accepted(client.Call(&Stub::AsyncPatchSchedule, req, within(command.deadline)));
}

void setTime(google::protobuf::Timestamp* out, std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t nanos = ns % 1'000'000'000;
    if (nanos < 0) {  // before the epoch: protobuf wants 0 <= nanos < 1e9
        seconds -= 1;
        nanos += 1'000'000'000;
    }
    out->set_seconds(seconds);
    out->set_nanos(static_cast<std::int32_t>(nanos));
}

std::chrono::system_clock::time_point timeOf(const google::protobuf::Timestamp& t) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

}  // namespace

Result<void> CreateSchedule(Client& client, std::string_view scheduleId, const std::vector<std::string>& cronStrings,
                            const StartWorkflowAction& action, const CommandContext& command,
                            const ScheduleFill& fill) {
    wsv1::CreateScheduleRequest req;
    req.set_namespace_(client.Namespace());
    req.set_schedule_id(std::string(scheduleId));
    schedulev1::Schedule* schedule = req.mutable_schedule();
    for (const std::string& cron : cronStrings) schedule->mutable_spec()->add_cron_string(cron);
    auto* start = schedule->mutable_action()->mutable_start_workflow();
    start->set_workflow_id(action.workflowId);
    start->mutable_workflow_type()->set_name(action.workflowType);
    start->mutable_task_queue()->set_name(action.taskQueue);
    start->mutable_task_queue()->set_kind(enumsv1::TASK_QUEUE_KIND_NORMAL);
    *start->mutable_input() = action.input;
    setZero(start->mutable_workflow_execution_timeout());
    setZero(start->mutable_workflow_run_timeout());
    setZero(start->mutable_workflow_task_timeout());
    schedule->mutable_policies();
    schedule->mutable_state();
    if (fill) {
        fill(*schedule, *req.mutable_memo(), *req.mutable_search_attributes());
        if (req.search_attributes().indexed_fields().empty()) req.clear_search_attributes();
    }
    req.set_identity(client.IdentityFor(command.identity));
    req.set_request_id(NewRequestId());  // one per command; retries repeat it
    return accepted(client.Call(&Stub::AsyncCreateSchedule, req, within(command.deadline)));
}

Result<void> DeleteSchedule(Client& client, std::string_view scheduleId, const CommandContext& command) {
    wsv1::DeleteScheduleRequest req;
    req.set_namespace_(client.Namespace());
    req.set_schedule_id(std::string(scheduleId));
    req.set_identity(client.IdentityFor(command.identity));
    return accepted(client.Call(&Stub::AsyncDeleteSchedule, req, within(command.deadline)));
}

Result<void> PauseSchedule(Client& client, std::string_view scheduleId, std::string_view note,
                           const CommandContext& command) {
    return patch(client, scheduleId, true, note, command);
}

Result<void> UnpauseSchedule(Client& client, std::string_view scheduleId, std::string_view note,
                             const CommandContext& command) {
    return patch(client, scheduleId, false, note, command);
}

Result<wsv1::DescribeScheduleResponse> DescribeSchedule(Client& client, std::string_view scheduleId,
                                                           Deadline deadline) {
    wsv1::DescribeScheduleRequest req;
    req.set_namespace_(client.Namespace());
    req.set_schedule_id(std::string(scheduleId));
    return client.Call(&Stub::AsyncDescribeSchedule, req, within(deadline));
}

Result<wsv1::UpdateScheduleResponse> UpdateSchedule(Client& client, std::string_view scheduleId,
                                                       const schedulev1::Schedule& schedule,
                                                       const std::string& conflictToken, const CommandContext& command,
                                                       const commonv1::Memo* memo,
                                                       const commonv1::SearchAttributes* searchAttributes) {
    wsv1::UpdateScheduleRequest req;
    req.set_namespace_(client.Namespace());
    req.set_schedule_id(std::string(scheduleId));
    *req.mutable_schedule() = schedule;
    if (memo != nullptr) *req.mutable_memo() = *memo;
    if (searchAttributes != nullptr) *req.mutable_search_attributes() = *searchAttributes;
    req.set_conflict_token(conflictToken);
    req.set_identity(client.IdentityFor(command.identity));
    req.set_request_id(NewRequestId());  // one per update; retries repeat it
    return client.Call(&Stub::AsyncUpdateSchedule, req, within(command.deadline));
}

Result<std::vector<std::chrono::system_clock::time_point>> ListScheduleMatchingTimes(
    Client& client, std::string_view scheduleId, std::chrono::system_clock::time_point start,
    std::chrono::system_clock::time_point end, Deadline deadline) {
    wsv1::ListScheduleMatchingTimesRequest req;
    req.set_namespace_(client.Namespace());
    req.set_schedule_id(std::string(scheduleId));
    setTime(req.mutable_start_time(), start);
    setTime(req.mutable_end_time(), end);
    auto r = client.Call(&Stub::AsyncListScheduleMatchingTimes, req, within(deadline));
    if (!r) return fail(r.error());
    std::vector<std::chrono::system_clock::time_point> out;
    out.reserve(r->start_time_size());
    for (const auto& t : r->start_time()) out.push_back(timeOf(t));
    return out;
}

Result<void> BackfillSchedule(Client& client, std::string_view scheduleId, std::chrono::system_clock::time_point start,
                              std::chrono::system_clock::time_point end, enumsv1::ScheduleOverlapPolicy overlap,
                              const CommandContext& command) {
    wsv1::PatchScheduleRequest req;
    req.set_namespace_(client.Namespace());
    req.set_schedule_id(std::string(scheduleId));
    auto* backfill = req.mutable_patch()->add_backfill_request();
    setTime(backfill->mutable_start_time(), start);
    setTime(backfill->mutable_end_time(), end);
    backfill->set_overlap_policy(overlap);
    req.set_identity(client.IdentityFor(command.identity));
    req.set_request_id(NewRequestId());  // retries repeat it: one backfill
    return accepted(client.Call(&Stub::AsyncPatchSchedule, req, within(command.deadline)));
}

Result<wsv1::ListSchedulesResponse> ListSchedulesPage(Client& client, const std::string& nextPageToken,
                                                         Deadline deadline) {
    return ListSchedulesPage(client, nextPageToken, std::string(), 0, deadline);  // the server chooses
}

Result<wsv1::ListSchedulesResponse> ListSchedulesPage(Client& client, const std::string& nextPageToken,
                                                         const std::string& query, int pageSize, Deadline deadline) {
    wsv1::ListSchedulesRequest req;
    req.set_namespace_(client.Namespace());
    req.set_maximum_page_size(pageSize);
    req.set_next_page_token(nextPageToken);
    req.set_query(query);
    return ListCall(client, &Stub::AsyncListSchedules, req, deadline);
}

ScheduleListIterator::ScheduleListIterator(PageSource source) : source_(std::move(source)) {}
ScheduleListIterator::~ScheduleListIterator() = default;
ScheduleListIterator::ScheduleListIterator(ScheduleListIterator&&) noexcept = default;
ScheduleListIterator& ScheduleListIterator::operator=(ScheduleListIterator&&) noexcept = default;

bool ScheduleListIterator::HasNext() {
    while (!done_) {
        if (!fetched_) return true;
        if (page_ && index_ < page_->schedules_size()) return true;
        if (page_ && page_->next_page_token().empty()) break;
        auto next = source_(page_ ? page_->next_page_token() : std::string());
        if (!page_) page_ = std::make_unique<wsv1::ListSchedulesResponse>();
        index_ = 0;
        if (!next) {
            page_->Clear();
            fetched_ = fail(std::move(next.error()));
            return true;
        }
        *page_ = std::move(*next);
    }
    done_ = true;
    return false;
}

Result<schedulev1::ScheduleListEntry> ScheduleListIterator::Next() {
    if (!fetched_) {
        done_ = true;
        Error e = std::move(fetched_.error());
        fetched_ = {};
        return fail(std::move(e));
    }
    if (done_ || !page_ || index_ >= page_->schedules_size()) return OutOfRangeError("no more schedules");
    return page_->schedules(index_++);
}

bool ScheduleListIterator::Buffered() const { return !done_ && fetched_ && page_ && index_ < page_->schedules_size(); }

}  // namespace platform::temporal
