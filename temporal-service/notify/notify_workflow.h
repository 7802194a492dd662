// Durable delivery of a run's notifications.
//
// The job workflow, once its run has its final outcome, decides whether the
// job's `notify_on` asks for word of it (EventTypeFor) and, if so, makes each
// target's first attempt itself (FirstAttempts, below) and starts
// DrelkNotifyWorkflow as a child that outlives it (parent close policy
// ABANDON, id NotifyWorkflowId(run id)) with the event and the target names
// those attempts did not deliver; it closes as soon as the server has started
// the child, so delivery never holds a run open for long. The child runs one DeliverDrelkNotification activity per
// target, all at once, each retried by the server with a growing backoff
// (DeliveryOptions: 10 s doubling to 1 h, given up after 24 h; a 410 answer is
// not retried), and completes with each target's end:
//
//   {"ops":{"state":"delivered"},"chat":{"state":"gave_up","error":"answered HTTP 410"}}
//
// The activity reads the target (URL, secret) from the TargetsHolder at each
// attempt: workflows, their inputs and histories carry names only. A delivery
// that gives up writes one process-log line (the log handed in).
//
// Threads: the workflow on workflow-task threads, the activity on activity
// threads; the holder is read atomically. Register before the worker starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/runtime/registry.h"
#include "platform/temporal/runtime/workflow.h"
#include "temporal-service/notify/delivery.h"
#include "temporal-service/notify/event.h"
#include "temporal-service/notify/targets.h"

namespace platform::temporal {
class Worker;
}
namespace platform::log {
class ProcessLog;
}
namespace drelk::metrics {
class Metrics;
}

namespace drelk::notify {

inline constexpr std::string_view kNotifyWorkflowType = "DrelkNotifyWorkflow";
inline constexpr std::string_view kDeliverActivityType = "DeliverDrelkNotification";
inline constexpr std::string_view kTargetGoneErrorType = "TargetGoneError";

// A job's `notify_on`.
enum class NotifyOn { Failure, Always, Change };
std::optional<NotifyOn> NotifyOnOf(std::string_view word);

// How a run ended, and how the run before it did (as its schedule handed it
// over; Unknown for the first run and for manual runs).
enum class RunOutcome { Completed, Failed, TimedOut, Canceled };
enum class Previous { Unknown, Completed, Failed };

// The event type a run gets, or nullopt for none:
//   failure: run.failed / run.timed_out;
//   always:  every outcome (run.recovered for a completion after a failure);
//   change:  a failure or time-out after anything but a failure, and
//            run.recovered for a completion after a failure.
std::optional<std::string> EventTypeFor(NotifyOn on, RunOutcome outcome, Previous previous);

// What a run knows of itself once its outcome is final.
struct RunFacts {
    std::string jobId{};
    std::string workflowId{};
    std::string runId{};
    std::chrono::system_clock::time_point startTime{};
    std::chrono::system_clock::time_point closeTime{};  // the workflow's clock at the outcome (or moment)
    std::optional<std::chrono::system_clock::time_point> scheduledTime{};  // a scheduled run's nominal time
    std::int64_t attempts = 0;
    RunOutcome outcome = RunOutcome::Completed;
    Previous previous = Previous::Unknown;
    std::string sessionId{};  // of a completed run
    std::string failure{};    // of any other
};

// The event of a run ("kind" manual for workflow ids "manual-..."). For
// run.late and run.slow, closeTime is the moment noticed and the outcome is
// not looked at.
RunEvent EventOf(const RunFacts& facts, std::string type);

// DrelkNotifyWorkflow's inputs for run.late or run.slow (`type`). Sent
// whatever `notify_on` says (asking for the moment by late_after or slow_after
// is asking for word of it), and even to no target: the child is the run's
// record of the moment, which the history action reads.
std::vector<std::string> MomentInputs(std::string_view type, const std::vector<std::string>& targets,
                                                     const RunFacts& facts);

// What a run's notice is known by, for its child's workflow id and webhook
// ids: the run id for the outcome's event, "<run id>-late" and "<run id>-slow"
// for the moments, so that each is sent once and none repeats another.
std::string NoticeKey(std::string_view runId, std::string_view type);

// DrelkNotifyWorkflow's inputs for a run, or nullopt when `on` asks for no
// word of it or there is no target.
std::optional<std::vector<std::string>> NotifyInputs(NotifyOn on, const std::vector<std::string>& targets,
                                                     const RunFacts& facts);

// Of a NoticeKey.
std::string NotifyWorkflowId(std::string_view noticeKey);
// Stable per notice and target, so receivers can drop repeats.
std::string WebhookId(std::string_view noticeKey, std::string_view target);

// The delivery activity's schedule: `backoff` doubling up to an hour between
// attempts, each attempt bounded by the delivery limits, given up after `giveUp`.
struct DeliverySchedule {
    std::chrono::milliseconds backoff{std::chrono::seconds(10)};
    std::chrono::milliseconds giveUp{std::chrono::hours(24)};
};
platform::temporal::ActivityOptions DeliveryOptions(const DeliverySchedule& schedule, const DeliveryLimits& limits);

// Where delivery reports: the deliveries' outcomes counted in `metrics`, a
// delivery that gave up in `log`. Both outlive the worker.
struct DeliveryReports {
    metrics::Metrics& metrics;
    platform::log::ProcessLog& log;
};

// Delivery in the run: before a run closes, the task that records its
// outcome makes each target's first attempt itself (a side effect recorded
// in the run's history under kDeliverActivityType), within FirstLimits, and
// hands only the targets it could not deliver to DrelkNotifyWorkflow. The
// common case (a receiver that answers) then costs the run no child, no
// further task and no activity; every other case is as durable as before,
// under the same webhook ids. Runs whose outcome task was made before
// (kDeliverInRunPatch absent) keep the child for every target.
inline constexpr std::string_view kDeliverInRunPatch = "deliver-in-run";

// The first attempts' limits: 1 s to connect and 2 s to answer at most per
// target, and no new attempt begun 4 s after the first (the workflow task
// that makes them has 10 s).
struct FirstLimits {
    DeliveryLimits each{std::chrono::seconds(1), std::chrono::seconds(2)};
    std::chrono::milliseconds budget{std::chrono::seconds(4)};
};
FirstLimits FirstLimitsOf(const DeliveryLimits& limits);

// Makes the first attempts at `targets` for the notice `noticeKey` and
// answers the targets done with, as the child's result reads
// ({"ops":{"state":"delivered"},"gone":{"state":"gave_up","error":"..."}});
// a target left out goes on through the child. Reports as the child does.
// Thread safety: any thread (the holder is read atomically).
class FirstAttempts {
public:
    FirstAttempts(const TargetsHolder& targets, FirstLimits limits, DeliveryReports reports)
        : targets_(&targets), limits_(limits), reports_(reports) {}
    std::string operator()(const std::string& eventJson, const std::vector<std::string>& targets,
                           const std::string& noticeKey) const;

private:
    const TargetsHolder* targets_;
    FirstLimits limits_;
    DeliveryReports reports_;
};

// The sorted, distinct names of `targets` that `doneJson` (FirstAttempts'
// answer) does not hold: the child's targets.
std::vector<std::string> NotDone(const std::vector<std::string>& targets, std::string_view doneJson);

// The child workflow: inputs the event's JSON and the target names as a JSON
// list. Always completes, with each target's end.
platform::temporal::Workflow<std::string> DrelkNotifyWorkflow(platform::temporal::WorkflowContext& ctx,
                                                              std::string eventJson, std::string targetsJson,
                                                              platform::temporal::ActivityOptions options,
                                                              DeliveryReports reports);

// One delivery attempt: inputs target name, event JSON, webhook id. Unknown
// targets (no file, or a name the file no longer has) are retried like a
// receiver that is down: the operator may be mending the file.
platform::Result<std::string> DeliverNotification(const platform::temporal::ActivityContext& ctx,
                                                  const TargetsHolder& targets, const DeliveryLimits& limits,
                                                  metrics::Metrics& metrics, const std::string& target,
                                                  const std::string& eventJson, const std::string& webhookId);

// The target names of a JSON list (["ops","chat"]); invalid text: none.
std::vector<std::string> TargetNames(std::string_view json);
std::string TargetNamesJson(const std::vector<std::string>& names);

void RegisterNotifyWorkflow(platform::temporal::Worker& worker, const TargetsHolder& targets,
                            const DeliverySchedule& schedule, const DeliveryLimits& limits, DeliveryReports reports);

}  // namespace drelk::notify
