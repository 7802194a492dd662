/*
 * Writes a run's settings as compact JSON, reads them back and applies the timeout and retries to
 * activity options. The writer and ReadRunLimits must agree on member names and types, so a new
 * setting needs a branch in both. Reading checks only JSON types: durations stay text until
 * LimitDuration parses them, and the range of retries is checked in WithRunLimits, so a value can
 * read well and still fail later. RunOutputInput narrows the settings for the activity, and
 * RescheduledInput adds a marker that IsRescheduledInput finds and ReadRunLimits ignores.
 */
#include "temporal-service/jobs/run_limits.h"

#include <limits>

#include <absl/time/time.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/json/escape.h"

namespace drelk::jobs {

namespace bj = boost::json;

std::string RunLimitsJson(const RunLimits& limits) {
    std::string out = "{";
    if (limits.timeout) {
        out.append(R"("timeout":)");
        platform::json::AppendJsonString(out, *limits.timeout);
    }
    if (limits.retries) {
        // A size above 1 means a member already follows the opening brace. With only retries 5
        // set, no comma is written and the result is {"retries":5}.
        if (out.size() > 1) out.push_back(',');
        out.append(fmt::format(R"("retries":{})", *limits.retries));
    }
    // A list that is set but empty is written as "notify":[], which ReadRunLimits restores as a
    // set, empty list, distinct from an absent one.
    if (limits.notify) {
        if (out.size() > 1) out.push_back(',');
        out.append(R"("notify":[)");
        for (std::size_t i = 0; i < limits.notify->size(); ++i) {
            if (i > 0) out.push_back(',');
            platform::json::AppendJsonString(out, (*limits.notify)[i]);
        }
        out.push_back(']');
    }
    if (limits.notifyOn) {
        if (out.size() > 1) out.push_back(',');
        out.append(R"("notify_on":)");
        platform::json::AppendJsonString(out, *limits.notifyOn);
    }
    if (limits.logLimit) {
        if (out.size() > 1) out.push_back(',');
        out.append(fmt::format(R"("log_limit":{})", *limits.logLimit));
    }
    if (limits.logRetention) {
        if (out.size() > 1) out.push_back(',');
        out.append(R"("log_retention":)");
        platform::json::AppendJsonString(out, *limits.logRetention);
    }
    // Each pair points at the optional itself, so *value tests whether it is set and **value is
    // its text. The key already carries its quotes and colon.
    for (const auto& [key, value] : {std::pair{R"("late_after":)", &limits.lateAfter}, std::pair{R"("slow_after":)", &limits.slowAfter}}) {
        if (!*value) continue;
        if (out.size() > 1) out.push_back(',');
        out.append(key);
        platform::json::AppendJsonString(out, **value);
    }
    // The test is for presence, not truth: an explicit false must be written, because Chains takes
    // an absent member as true.
    if (limits.chain) {
        if (out.size() > 1) out.push_back(',');
        out.append(*limits.chain ? R"("chain":true)" : R"("chain":false)");
    }
    if (limits.triggeredBy) {
        if (out.size() > 1) out.push_back(',');
        bj::array runs;
        for (const Upstream& u : *limits.triggeredBy) {
            runs.push_back(bj::object{{"job", u.job}, {"workflow_id", u.workflowId}, {"session_id", u.sessionId}});
        }
        out.append(R"("triggered_by":)").append(bj::serialize(runs));
    }
    out.push_back('}');
    return out;
}

std::string RunOutputInput(const RunLimits& limits) {
    if (!limits.logLimit && !limits.logRetention && !limits.triggeredBy) return "";
    return RunLimitsJson(
        RunLimits{.logLimit = limits.logLimit, .logRetention = limits.logRetention, .triggeredBy = limits.triggeredBy});
}

std::string RescheduledInput(const RunLimits& limits) {
    std::string out = RunOutputInput(limits);
    // With no member before it the marker takes no leading comma, so this case has its own object.
    if (out.empty()) return R"({"rescheduled":true})";
    // Drops the closing brace to append one more member: {"log_limit":4096} becomes
    // {"log_limit":4096,"rescheduled":true}. The comma is valid because a non-empty RunOutputInput
    // holds at least one member.
    out.pop_back();
    return out + R"(,"rescheduled":true})";
}

bool IsRescheduledInput(std::string_view input) {
    if (input.empty()) return false;
    bj::error_code ec;
    bj::value v = bj::parse(bj::string_view(input.data(), input.size()), ec);
    if (ec || !v.is_object()) return false;
    const bj::value* r = v.get_object().if_contains("rescheduled");
    // Only a JSON true counts; the text "true" or the number 1 gives false.
    return r != nullptr && r->is_bool() && r->get_bool();
}

platform::Result<RunLimits> ReadRunLimits(std::string_view input) {
    RunLimits limits;
    if (input.empty()) return limits;
    bj::error_code ec;
    bj::value v = bj::parse(bj::string_view(input.data(), input.size()), ec);
    if (ec || !v.is_object()) return platform::DataLossError("run settings are not a JSON object");
    const bj::object& o = v.get_object();
    // A null member is treated like an absent one, here and for the other settings, so the default
    // stays in force.
    if (const bj::value* t = o.if_contains("timeout"); t != nullptr && !t->is_null()) {
        if (!t->is_string()) return platform::DataLossError("run settings: timeout is not a text");
        limits.timeout = std::string(t->get_string());
    }
    if (const bj::value* r = o.if_contains("retries"); r != nullptr && !r->is_null()) {
        // The parser stores 5 as int64, but 5.0 as a double and values above the int64 maximum as
        // uint64, so both of those are refused.
        if (!r->is_int64()) return platform::DataLossError("run settings: retries is not a whole number");
        limits.retries = r->get_int64();
    }
    if (const bj::value* n = o.if_contains("notify"); n != nullptr && !n->is_null()) {
        if (!n->is_array()) return platform::DataLossError("run settings: notify is not a list");
        // Set before the loop so that an empty array still yields a present list.
        limits.notify.emplace();
        for (const bj::value& name : n->get_array()) {
            if (!name.is_string()) return platform::DataLossError("run settings: notify holds a name that is not a text");
            limits.notify->emplace_back(name.get_string());
        }
    }
    if (const bj::value* w = o.if_contains("notify_on"); w != nullptr && !w->is_null()) {
        if (!w->is_string()) return platform::DataLossError("run settings: notify_on is not a text");
        limits.notifyOn = std::string(w->get_string());
    }
    if (const bj::value* l = o.if_contains("log_limit"); l != nullptr && !l->is_null()) {
        if (!l->is_int64()) return platform::DataLossError("run settings: log_limit is not a whole number");
        limits.logLimit = l->get_int64();
    }
    if (const bj::value* r = o.if_contains("log_retention"); r != nullptr && !r->is_null()) {
        if (!r->is_string()) return platform::DataLossError("run settings: log_retention is not a text");
        limits.logRetention = std::string(r->get_string());
    }
    for (const auto& [key, value] : {std::pair{"late_after", &limits.lateAfter}, std::pair{"slow_after", &limits.slowAfter}}) {
        const bj::value* d = o.if_contains(key);
        if (d == nullptr || d->is_null()) continue;
        if (!d->is_string()) return platform::DataLossError(fmt::format("run settings: {} is not a text", key));
        *value = std::string(d->get_string());
    }
    if (const bj::value* c = o.if_contains("chain"); c != nullptr && !c->is_null()) {
        if (!c->is_bool()) return platform::fail(platform::Error("run settings: chain is not true or false"));
        limits.chain = c->get_bool();
    }
    if (const bj::value* t = o.if_contains("triggered_by"); t != nullptr && !t->is_null()) {
        const auto bad = [] { return platform::fail(platform::Error("run settings: triggered_by is not a list of runs")); };
        if (!t->is_array()) return bad();
        limits.triggeredBy.emplace();
        for (const bj::value& item : t->get_array()) {
            const bj::object* run = item.if_object();
            if (run == nullptr) return bad();
            Upstream u;
            for (const auto& [key, field] : {std::pair{"job", &u.job}, std::pair{"workflow_id", &u.workflowId},
                                             std::pair{"session_id", &u.sessionId}}) {
                const bj::value* member = run->if_contains(key);
                // All three members are required, even when empty: a run without a session must
                // carry "session_id":"", since leaving it out fails the whole read.
                if (member == nullptr || !member->is_string()) return bad();
                *field = std::string(member->get_string());
            }
            limits.triggeredBy->push_back(std::move(u));
        }
    }
    return limits;
}

namespace {

std::optional<std::chrono::milliseconds> durationOf(const std::string& text) {
    absl::Duration d;
    // ParseDuration also accepts "inf", which passes the lower bound and so needs its own test;
    // "-inf" and "999ms" fall below one second.
    if (!absl::ParseDuration(absl::string_view(text.data(), text.size()), &d) || d < absl::Seconds(1) ||
        d == absl::InfiniteDuration()) {
        return std::nullopt;
    }
    // Parts of a millisecond are cut off: "1.0005s" gives 1000 ms.
    return std::chrono::milliseconds(absl::ToInt64Milliseconds(d));
}

}  // namespace

platform::Result<std::optional<std::chrono::milliseconds>> LimitDuration(std::string_view name,
                                                                         const std::optional<std::string>& text) {
    // An unset limit is a success holding no value, so callers must check both the result and the
    // optional inside it.
    if (!text) return std::optional<std::chrono::milliseconds>{};
    std::optional<std::chrono::milliseconds> d = durationOf(*text);
    if (!d) return platform::DataLossError(fmt::format("run settings: {} {:?} is not a duration of 1s or more", name, *text));
    return d;
}

platform::Result<platform::temporal::ActivityOptions> WithRunLimits(platform::temporal::ActivityOptions base,
                                                                    const RunLimits& limits) {
    if (limits.timeout) {
        platform::Result<std::optional<std::chrono::milliseconds>> d = LimitDuration("timeout", limits.timeout);
        if (!d) return platform::fail(std::move(d.error()));
        // The second dereference is sound because limits.timeout is set here, and LimitDuration
        // then returns either a value or an error.
        base.startToCloseTimeout = **d;
    }
    if (limits.retries) {
        // Checked before the cast to int, which could otherwise change a large value. Zero must be
        // refused too, since Temporal takes zero maximum attempts as unlimited.
        if (*limits.retries < 1 || *limits.retries > std::numeric_limits<int>::max()) {
            return platform::DataLossError(fmt::format("run settings: retries {} is not a positive whole number", *limits.retries));
        }
        // An existing policy is kept and only its maximum attempts change; without one, a default
        // policy is created to hold the number.
        if (!base.retryPolicy) base.retryPolicy.emplace();
        base.retryPolicy->maximumAttempts = static_cast<int>(*limits.retries);
    }
    return base;
}

}  // namespace drelk::jobs
