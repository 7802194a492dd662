#include "platform/temporal/worker/activity_runner.h"

#include <exception>
#include <stop_token>

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include "platform/temporal/client/call.h"
#include "platform/temporal/runtime/failure.h"
#include "platform/temporal/runtime/payload.h"

namespace platform::temporal::detail {
namespace {

using google::protobuf::util::TimeUtil;

Clock::time_point toTimePoint(const google::protobuf::Timestamp& t) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(TimeUtil::TimestampToNanoseconds(t))));
}

std::chrono::nanoseconds toDuration(const google::protobuf::Duration& d) {
    return std::chrono::nanoseconds(TimeUtil::DurationToNanoseconds(d));
}

bool positive(bool has, const google::protobuf::Duration& d) { return has && toDuration(d).count() > 0; }

// The attempt's deadline from the task's timeouts; max() when unbounded.
Clock::time_point deadlineOf(const wsv1::PollActivityTaskQueueResponse& task) {
    auto deadline = Clock::time_point::max();
    if (positive(task.has_start_to_close_timeout(), task.start_to_close_timeout())) {
        deadline = toTimePoint(task.started_time()) +
                   std::chrono::duration_cast<Clock::duration>(toDuration(task.start_to_close_timeout()));
    }
    if (positive(task.has_schedule_to_close_timeout(), task.schedule_to_close_timeout())) {
        deadline = std::min(deadline, toTimePoint(task.scheduled_time()) +
                                          std::chrono::duration_cast<Clock::duration>(
                                              toDuration(task.schedule_to_close_timeout())));
    }
    return deadline;
}

log::Logger attemptLogger(const WorkerShared& s, const ActivityInfo& info) {
    return s.logger.with({{"ActivityID", info.activityId},
                          {"ActivityType", info.activityType},
                          {"Attempt", info.attempt},
                          {"WorkflowType", info.workflowType},
                          {"WorkflowID", info.workflowId},
                          {"RunID", info.runId}});
}

ActivityInfo infoOf(const WorkerShared& s, const wsv1::PollActivityTaskQueueResponse& task) {
    return ActivityInfo{.activityId = task.activity_id(),
                        .activityType = task.activity_type().name(),
                        .attempt = task.attempt() > 0 ? task.attempt() : 1,
                        .workflowType = task.workflow_type().name(),
                        .workflowId = task.workflow_execution().workflow_id(),
                        .runId = task.workflow_execution().run_id(),
                        .taskQueue = s.taskQueue,
                        .startedTime = task.has_started_time() ? toTimePoint(task.started_time()) : Clock::time_point{}};
}

// Calls the activity function; a thrown exception becomes a failure here.
Result<std::string> invokeActivity(const WorkerShared& s, ActivityContext& ctx,
                                   const wsv1::PollActivityTaskQueueResponse& task) {
    const Registry::ActivityEntry* entry = s.registry.FindActivity(task.activity_type().name());
    if (entry == nullptr) {
        return NotFoundError("unable to find activityType=" + task.activity_type().name());
    }
    auto args = DecodeTexts(task.input(), entry->arity);
    if (!args) return fail(Error::wrap("cannot decode the activity's arguments", args.error()));
    try {
        return entry->fn(ctx, std::move(*args));
    } catch (const std::exception& e) {
        return InternalError(std::string("activity threw: ") + e.what());
    } catch (...) {
        return InternalError("activity threw an exception");
    }
}

// Retried until accepted, the task is gone, `deadline` passes or the worker's
// grace period ends.
CallOptions reportOptions(const WorkerShared& s, Deadline deadline) {
    return CallOptions{.deadline = deadline,
                       .retry = true,
                       .stop = s.abandon.get_token(),
                       .attemptTimeout = kReportAttemptTimeout,
                       .maxBackoff = kReportMaxBackoff};
}

template <class Req>
void fillCommon(const WorkerShared& s, Req& req, const std::string& token) {
    req.set_task_token(token);
    req.set_identity(s.client->Identity());
    req.set_namespace_(s.client->Namespace());
}

// An outcome past the attempt's deadline is not sent (the server has timed
// the attempt out and applies the retry policy); it is logged instead.
void logLate(const log::Logger& log, const Result<std::string>& outcome) {
    log.warn("Activity outcome arrived after its deadline; not reported.",
             {{"Outcome", outcome ? std::string("completed") : outcome.error().text()}});
}

void report(const WorkerShared& s, const std::string& token, Result<std::string> outcome, Deadline deadline,
            const log::Logger& log) {
    if (Clock::now() >= deadline) return logLate(log, outcome);
    Result<bool> sent = true;
    if (outcome) {
        wsv1::RespondActivityTaskCompletedRequest req;
        fillCommon(s, req, token);
        *req.mutable_result() = EncodeTexts({*outcome});
        if (const std::size_t size = req.result().ByteSizeLong(); size > kMaxPayloadBytes) {
            outcome = ResourceExhaustedError(fmt::format(
                "activity result of {} bytes exceeds the server's payload limit of {} bytes", size, kMaxPayloadBytes));
        } else if (auto r = s.client->Call(&Stub::AsyncRespondActivityTaskCompleted, req, reportOptions(s, deadline)); !r) {
            sent = std::unexpected(r.error());
        }
    }
    if (!outcome) {
        log.error("Activity error.", {{"Error", outcome.error()}});
        wsv1::RespondActivityTaskFailedRequest req;
        fillCommon(s, req, token);
        *req.mutable_failure() = ToFailure(outcome.error());
        if (auto r = s.client->Call(&Stub::AsyncRespondActivityTaskFailed, req, reportOptions(s, deadline)); !r) {
            sent = std::unexpected(r.error());
        }
    }
    if (sent) return;
    if (sent.error().NotFound()) {
        log.warn("Activity task is gone on the server; outcome not reported.", {{"Error", sent.error()}});
    } else if (Clock::now() >= deadline) {
        logLate(log, outcome);
    } else {
        log.warn("Failed to report activity outcome.", {{"Error", sent.error()}});
    }
}

void reportCanceled(const WorkerShared& s, const std::string& token, Deadline deadline, const log::Logger& log) {
    log.info("Activity canceled.");
    wsv1::RespondActivityTaskCanceledRequest req;
    fillCommon(s, req, token);
    auto r = s.client->Call(&Stub::AsyncRespondActivityTaskCanceled, req, reportOptions(s, deadline));
    if (!r && !r.error().NotFound()) log.warn("Failed to report activity cancellation.", {{"Error", r.error()}});
}

}  // namespace

void RunActivityTask(const std::shared_ptr<WorkerShared>& s, const wsv1::PollActivityTaskQueueResponse& task) {
    struct AttemptEnd {
        WorkerShared& s;
        ~AttemptEnd() { s.attempts.End(); }
    } attemptEnd{*s};

    const ActivityInfo info = infoOf(*s, task);
    const log::Logger log = attemptLogger(*s, info);
    const Clock::time_point deadline = deadlineOf(task);
    if (s->polling.stop_requested()) {
        // Taken as polling stopped: the server retries it at once elsewhere,
        // rather than after this worker has started and then killed it.
        return report(*s, task.task_token(), fail(Error::wrap("activity not started", Error("worker is stopping", StatusCode::kUnavailable))),
                      deadline, log);
    }

    const auto attemptStop = std::make_shared<AttemptStop>();
    // The attempt runs inside this scope: its stop sources, deadline and
    // heartbeats end before its outcome is reported.
    Result<std::string> outcome = [&] {
        std::stop_callback onWorkerStop(s->stop.get_token(),
                                        [attemptStop] { attemptStop->Request(StopReason::WorkerStop); });
        // Every attempt heartbeats, with a heartbeat timeout or without one:
        // the answers are how a cancellation of its run reaches it. The
        // heartbeater keeps its deadline too.
        const auto sinceStart =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - toTimePoint(task.started_time()));
        const Heartbeater::Registration beating = s->heartbeats.Add(  // dropped when the attempt returns
            {.taskToken = task.task_token(),
             .timeout = positive(task.has_heartbeat_timeout(), task.heartbeat_timeout())
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(toDuration(task.heartbeat_timeout()))
                            : std::chrono::milliseconds::zero(),
             .sinceStart = task.has_started_time() ? sinceStart : std::chrono::milliseconds::zero(),
             .log = log,
             .onGone = [attemptStop](const Error&) { attemptStop->Request(StopReason::Gone); },
             .onCancel = [attemptStop] { attemptStop->Request(StopReason::Cancelled); },
             .deadline = deadline,
             .onDeadline = [attemptStop] { attemptStop->Request(StopReason::PastDeadline); },
             .workflowId = info.workflowId,
             .runId = info.runId,
             .activityId = info.activityId});
        ActivityContext ctx(info, log, std::shared_ptr<const AttemptStop>(attemptStop), deadline);
        return invokeActivity(*s, ctx, task);
    }();
    // The server has timed the attempt out and scheduled its retry: the
    // outcome would be refused; the heartbeater has said so.
    if (attemptStop->Reason() == StopReason::Gone) return;
    // A cancellation its workflow asked for, honoured: the server then closes
    // the activity as canceled, and no retry follows. An attempt that
    // completed before it noticed reports its result.
    if (attemptStop->Reason() == StopReason::Cancelled && !outcome) {
        return reportCanceled(*s, task.task_token(), deadline, log);
    }
    report(*s, task.task_token(), std::move(outcome), deadline, log);
}

void RefuseActivityTask(const std::shared_ptr<WorkerShared>& s, const wsv1::PollActivityTaskQueueResponse& task,
                        const Error& why) {
    const log::Logger log = attemptLogger(*s, infoOf(*s, task));
    report(*s, task.task_token(), fail(Error::wrap("activity not started", why)), deadlineOf(task), log);
}

}  // namespace platform::temporal::detail
