/*
 * Posts notices about a run's outcome, or about a late or slow run, to the configured targets.
 * NotifyInputs or MomentInputs turns the facts of a run into two JSON strings, the event and the
 * target names. FirstAttempts tries each target once within a time budget and records those done
 * with; NotDone gives the rest, for which DrelkNotifyWorkflow runs one retried DeliverNotification
 * activity per target. Both paths build the webhook id from notice key and target name, so a
 * receiver can recognize a repeated post, provided FirstAttempts is given the event's NoticeKey.
 */
#include "temporal-service/notify/notify_workflow.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <absl/time/time.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/json/escape.h"
#include "platform/log/log.h"
#include "platform/temporal/worker/worker.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/notify/event.h"

namespace drelk::notify {

namespace tc = platform::temporal;
namespace bj = boost::json;
using metrics::DeliveryOutcome;

namespace {

// The innermost message of an error: an activity failure's last attempt.
std::string rootMessage(const platform::Error& e) {
    // An error without a cause gives its own message.
    const platform::Error* at = &e;
    while (at->cause) at = at->cause.get();
    return at->message;
}

// Used by the workflow and by FirstAttempts, so giving up reads the same in the log whichever path
// it came from.
void logGaveUp(platform::log::ProcessLog& log, const std::string& target, const RunEvent& event,
               const std::string& error) {
    log.print(fmt::format("Notification to {} gave up for run {} of job {}: {}", target, event.runId, event.jobId,
                          error));
}

}  // namespace

// The match is exact and case-sensitive; nullopt leaves it to the caller to report an unknown
// word.
std::optional<NotifyOn> NotifyOnOf(std::string_view word) {
    if (word == "failure") return NotifyOn::Failure;
    if (word == "always") return NotifyOn::Always;
    if (word == "change") return NotifyOn::Change;
    return std::nullopt;
}

// nullopt means that nothing is sent. Under Change, a failure after a failure is silent, and a
// completion after a failure gives run.recovered.
std::optional<std::string> EventTypeFor(NotifyOn on, RunOutcome outcome, Previous previous) {
    // A timeout counts as a failure when deciding whether to notify but keeps its own event type.
    const bool failed = outcome == RunOutcome::Failed || outcome == RunOutcome::TimedOut;
    const std::string failedType = outcome == RunOutcome::TimedOut ? "run.timed_out" : "run.failed";
    const std::string completedType = previous == Previous::Failed ? "run.recovered" : "run.completed";
    switch (on) {
        case NotifyOn::Failure:
            if (failed) return failedType;
            return std::nullopt;
        case NotifyOn::Always:
            if (failed) return failedType;
            if (outcome == RunOutcome::Canceled) return "run.canceled";
            return completedType;
        case NotifyOn::Change:
            // Whatever the previous state is, as long as it is not Failed, a failure counts as a
            // change.
            if (failed && previous != Previous::Failed) return failedType;
            // A canceled run falls through to nullopt, so under Change it sends nothing.
            if (outcome == RunOutcome::Completed && previous == Previous::Failed) return completedType;
            return std::nullopt;
    }
    return std::nullopt;
}

RunEvent EventOf(const RunFacts& f, std::string type) {
    // The format has whole seconds; fractions are dropped.
    const auto utc = [](std::chrono::system_clock::time_point t) {
        return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromChrono(t), absl::UTCTimeZone());
    };
    // The kind is read off the workflow id: "manual-nightly-1700000000" is manual, and an id
    // without that prefix counts as scheduled.
    RunEvent e{.type = std::move(type),
               .jobId = f.jobId,
               .workflowId = f.workflowId,
               .runId = f.runId,
               .kind = f.workflowId.starts_with("manual-") ? "manual" : "scheduled",
               .startedAt = utc(f.startTime),
               .closedAt = utc(f.closeTime),
               .attempts = f.attempts};
    // Set before the early return below, so that run.late carries its nominal time too.
    if (f.scheduledTime) e.scheduledAt = utc(*f.scheduledTime);
    // For these two types closeTime holds the moment of noticing, so it moves to noticedAt. The
    // return skips the outcome, which an open run does not have. The test reads e.type because
    // `type` has been moved from.
    if (e.type == kRunLate || e.type == kRunSlow) {
        e.closedAt.clear();
        e.noticedAt = utc(f.closeTime);
        return e;
    }
    // The outcome picks the field, not the type, so run.recovered gets the session id just as
    // run.completed does.
    if (f.outcome == RunOutcome::Completed) {
        e.sessionId = f.sessionId;
    } else {
        e.failure = f.failure;
    }
    return e;
}

// Returns the arguments of DrelkNotifyWorkflow in their order, event first, or nullopt when there
// is no target or the policy wants no event.
std::optional<std::vector<std::string>> NotifyInputs(NotifyOn on, const std::vector<std::string>& targets,
                                                     const RunFacts& facts) {
    if (targets.empty()) return std::nullopt;
    auto type = EventTypeFor(on, facts.outcome, facts.previous);
    if (!type) return std::nullopt;
    return std::vector<std::string>{EventJson(EventOf(facts, std::move(*type))), TargetNamesJson(targets)};
}

// Takes the type as given without asking EventTypeFor, since the policy is about outcomes. An
// empty target list is not filtered out here and becomes "[]".
std::vector<std::string> MomentInputs(std::string_view type, const std::vector<std::string>& targets,
                                                     const RunFacts& facts) {
    return std::vector<std::string>{EventJson(EventOf(facts, std::string(type))), TargetNamesJson(targets)};
}

// One run can give a late, a slow and a final notice. The suffix keeps their ids apart: run r1 has
// the keys r1-late, r1-slow and r1.
std::string NoticeKey(std::string_view runId, std::string_view type) {
    if (type == kRunLate) return fmt::format("{}-late", runId);
    if (type == kRunSlow) return fmt::format("{}-slow", runId);
    return std::string(runId);
}

std::string NotifyWorkflowId(std::string_view noticeKey) { return fmt::format("drelk-notify-{}", noticeKey); }

// Both callers here pass a notice key as runId, giving "r1-late:ops" for example. No time or
// attempt number goes in, so the id stays the same over retries.
std::string WebhookId(std::string_view runId, std::string_view target) { return fmt::format("{}:{}", runId, target); }

tc::ActivityOptions DeliveryOptions(const DeliverySchedule& schedule, const DeliveryLimits& limits) {
    using namespace std::chrono_literals;
    // Waits double from the backoff up to 360 times its length, but to no more than an hour: 1 s
    // is capped at 6 minutes, 10 s and 30 s at 1 hour. std::clamp needs its bounds in order, so
    // the backoff must not exceed an hour.
    const std::chrono::milliseconds maxInterval = std::clamp<std::chrono::milliseconds>(schedule.backoff * 360, schedule.backoff, 1h);
    // The extra 5 s let the limits of the post run out before Temporal's own timeout, so the
    // attempt can report its error. Zero maximum attempts means no limit in Temporal; giveUp ends
    // the retries instead.
    return tc::ActivityOptions{
        .startToCloseTimeout = limits.connect + limits.answer + 5s,
        .scheduleToCloseTimeout = schedule.giveUp,
        .retryPolicy = tc::RetryPolicy{.initialInterval = schedule.backoff,
                                       .backoffCoefficient = 2.0,
                                       .maximumInterval = maxInterval,
                                       .maximumAttempts = 0,
                                       .nonRetryableErrorTypes = {std::string(kTargetGoneErrorType)}},
    };
}

// Lenient: text that is not a JSON array gives no names, and elements that are not strings are
// skipped, so ["a",1] gives just "a".
std::vector<std::string> TargetNames(std::string_view json) {
    std::vector<std::string> out;
    bj::error_code ec;
    bj::value v = bj::parse(bj::string_view(json.data(), json.size()), ec);
    if (ec || !v.is_array()) return out;
    for (const bj::value& n : v.get_array()) {
        if (n.is_string()) out.emplace_back(n.get_string());
    }
    return out;
}

std::string TargetNamesJson(const std::vector<std::string>& names) {
    std::string out = "[";
    for (const std::string& n : names) {
        // A size above 1 means a name already follows the bracket.
        if (out.size() > 1) out.push_back(',');
        platform::json::AppendJsonString(out, n);
    }
    out.push_back(']');
    return out;
}

// The strings and options are taken by value because a coroutine outlives the call that starts it.
// A failed delivery does not fail the workflow; it becomes a gave_up entry in the returned
// summary, which has the same form as that of FirstAttempts.
tc::Workflow<std::string> DrelkNotifyWorkflow(tc::WorkflowContext& ctx, std::string eventJson, std::string targetsJson,
                                              tc::ActivityOptions options, DeliveryReports reports) {
    std::vector<std::string> names = TargetNames(targetsJson);
    // One delivery per target, whose activity id is the target's name (the
    // history action reads pending deliveries by it).
    std::sort(names.begin(), names.end());
    // std::unique drops adjacent repeats, hence the sort first. A repeated name would give two
    // activities the same id.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // An unreadable event leaves the run and job blank in ids and log lines; the activities still
    // get the original text.
    const RunEvent event = ReadEvent(eventJson).value_or(RunEvent{});
    std::vector<tc::ActivityFuture> deliveries;
    deliveries.reserve(names.size());
    // Every delivery is started before the first is awaited, so a target that is down for hours
    // does not hold up the others.
    for (const std::string& name : names) {
        std::vector<std::string> args{name, eventJson, WebhookId(NoticeKey(event.runId, event.type), name)};
        options.activityId = name;
        deliveries.push_back(ctx.ExecuteActivity(kDeliverActivityType, options, std::move(args)));
    }
    std::string summary = "{";
    // Awaiting in name order keeps the order of the summary independent of which delivery ends
    // first.
    for (std::size_t i = 0; i < names.size(); ++i) {
        platform::Result<std::string> r = co_await deliveries[i];
        if (summary.size() > 1) summary.push_back(',');
        platform::json::AppendJsonString(summary, names[i]);
        if (r) {
            summary.append(R"(:{"state":"delivered"})");
            continue;
        }
        const std::string error = rootMessage(r.error());
        summary.append(R"(:{"state":"gave_up","error":)");
        platform::json::AppendJsonString(summary, error);
        summary.push_back('}');
        // A replay runs this code again over recorded results; without the check the log line and
        // the count would be repeated.
        if (!ctx.IsReplaying()) {
            logGaveUp(reports.log, names[i], event, error);
            reports.metrics.NotificationDelivery(DeliveryOutcome::GaveUp);
        }
    }
    summary.push_back('}');
    co_return summary;
}

// Makes one attempt; a returned error leaves the next one to the retry policy of DeliveryOptions.
platform::Result<std::string> DeliverNotification(const tc::ActivityContext& ctx, const TargetsHolder& targets,
                                                  const DeliveryLimits& limits, metrics::Metrics& metrics,
                                                  const std::string& target, const std::string& eventJson,
                                                  const std::string& webhookId) {
    // Fetched anew on each attempt, so a retry sees a reloaded file. The shared pointer keeps the
    // table, and with it t, alive while Post runs.
    std::shared_ptr<const Targets> all = targets.Current();
    const Target* t = all ? all->Find(target) : nullptr;
    if (t == nullptr) {
        metrics.NotificationDelivery(DeliveryOutcome::Failed);
        return platform::NotFoundError(fmt::format("no notification target named {:?} in DRELK_NOTIFY_FILE", target));
    }
    const std::string body = BodyFor(t->style, eventJson);
    // The timestamp is that of this attempt, while the webhook id is the same for each retry.
    DeliveryAttempt a = Post(*t, webhookId, body, static_cast<std::int64_t>(std::time(nullptr)), limits, ctx.StopToken());
    switch (a.outcome) {
        case Outcome::Delivered:
            metrics.NotificationDelivery(DeliveryOutcome::Delivered);
            return std::string("delivered");
        case Outcome::Gone: {
            metrics.NotificationDelivery(DeliveryOutcome::Gone);
            // The error type is the one DeliveryOptions lists as not retryable, and the flag says
            // the same, so a 410 ends the delivery at once.
            platform::Error e(a.error + ": the receiver wants no more");
            e.type = std::string(kTargetGoneErrorType);
            e.nonRetryable = true;
            return platform::fail(std::move(e));
        }
        case Outcome::Retry:
            break;
    }
    metrics.NotificationDelivery(DeliveryOutcome::Failed);
    return platform::fail(a.error);
}

// The configured limits can shorten the built-in ones but not lengthen them; the budget keeps its
// default.
FirstLimits FirstLimitsOf(const DeliveryLimits& limits) {
    FirstLimits first;
    first.each.connect = std::min(first.each.connect, limits.connect);
    first.each.answer = std::min(first.each.answer, limits.answer);
    return first;
}

std::string FirstAttempts::operator()(const std::string& eventJson, const std::vector<std::string>& targets,
                                      const std::string& noticeKey) const {
    // A steady clock, so that setting the system time does not stretch or cut the budget.
    const auto began = std::chrono::steady_clock::now();
    std::shared_ptr<const Targets> all = targets_->Current();
    const RunEvent event = ReadEvent(eventJson).value_or(RunEvent{});
    std::string done = "{";
    // The empty object makes NotDone a plain sort without repeats.
    for (const std::string& name : NotDone(targets, "{}")) {
        // Checked between attempts, so the last one may run past the budget. Names not reached get
        // no entry and are left to the child.
        if (std::chrono::steady_clock::now() - began >= limits_.budget) break;
        const Target* t = all ? all->Find(name) : nullptr;
        if (t == nullptr) {
            // Left to the child, which retries while the operator mends the file.
            reports_.metrics.NotificationDelivery(DeliveryOutcome::Failed);
            continue;
        }
        DeliveryAttempt a = Post(*t, WebhookId(noticeKey, name), BodyFor(t->style, eventJson),
                                 static_cast<std::int64_t>(std::time(nullptr)), limits_.each, std::stop_token{});
        if (a.outcome == Outcome::Retry) {
            reports_.metrics.NotificationDelivery(DeliveryOutcome::Failed);
            continue;
        }
        if (done.size() > 1) done.push_back(',');
        platform::json::AppendJsonString(done, name);
        if (a.outcome == Outcome::Delivered) {
            reports_.metrics.NotificationDelivery(DeliveryOutcome::Delivered);
            done.append(R"(:{"state":"delivered"})");
            continue;
        }
        const std::string error = a.error + ": the receiver wants no more";
        // Counted twice on purpose of the two meanings: Gone for the attempt, GaveUp for the
        // notification. On the child's path the activity counts the first and the workflow the
        // second.
        reports_.metrics.NotificationDelivery(DeliveryOutcome::Gone);
        reports_.metrics.NotificationDelivery(DeliveryOutcome::GaveUp);
        logGaveUp(reports_.log, name, event, error);
        done.append(R"(:{"state":"gave_up","error":)");
        platform::json::AppendJsonString(done, error);
        done.push_back('}');
    }
    done.push_back('}');
    return done;
}

std::vector<std::string> NotDone(const std::vector<std::string>& targets, std::string_view doneJson) {
    std::vector<std::string> names = targets;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    bj::error_code ec;
    bj::value v = bj::parse(bj::string_view(doneJson.data(), doneJson.size()), ec);
    // An unreadable record counts as nothing done, so targets may be posted to again rather than
    // be missed.
    if (ec || !v.is_object()) return names;
    // An entry is enough, whatever its state: a target that gave up is not tried again either.
    std::erase_if(names, [&](const std::string& n) { return v.get_object().contains(n); });
    return names;
}

void RegisterNotifyWorkflow(tc::Worker& worker, const TargetsHolder& targets, const DeliverySchedule& schedule,
                            const DeliveryLimits& limits, DeliveryReports reports) {
    // The options are computed once, at registration, and copied into each run.
    worker.RegisterWorkflow(
        std::string(kNotifyWorkflowType),
        [options = DeliveryOptions(schedule, limits), reports](tc::WorkflowContext& ctx, std::vector<std::string> args) {
            return DrelkNotifyWorkflow(ctx, std::move(args[0]), std::move(args[1]), options, reports);
        },
        2);
    // The activity keeps a pointer to the targets, which must therefore outlive the worker; the
    // limits are copied. The order of args is the one the workflow builds: target, event, webhook
    // id.
    worker.RegisterActivity(
        std::string(kDeliverActivityType),
        [holder = &targets, limits, metrics = &reports.metrics](tc::ActivityContext& ctx, std::vector<std::string> args) {
            return DeliverNotification(ctx, *holder, limits, *metrics, args[0], args[1], args[2]);
        },
        3);
}

}  // namespace drelk::notify
