/*
 * Builds the JSON answers of the jobs API by appending to one growing string, and turns a request
 * body into a `JobRequest`. On the writing side the first key of an object carries its opening
 * brace and later keys carry their comma, so the first must be written unconditionally and the
 * order of calls is the order of keys. Each writer closes the object it opened, except
 * `DataWriter`, which leaves that to `WriteJobResponse`. On the reading side one call fills a
 * table of keys and destination pointers, and the values held back as raw JSON are type-checked
 * afterwards.
 */
#include "temporal-service/api/records.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>

#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "platform/json/escape.h"
#include "platform/json/text_reader.h"

namespace drelk::api {

namespace {

using platform::json::AppendJsonString;

// `name` is a literal that needs no escaping, written with its opening
// punctuation (`{"key":` or `,"key":`).
void appendBool(std::string& out, std::string_view name, bool value) {
    out.append(name).append(value ? "true" : "false");
}

void appendText(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    AppendJsonString(out, value);
}

void appendOptionalText(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    // An empty string counts as unset here. Optionals that must show up even when empty, such as
    // `PausedNote`, are tested by their callers and go straight to `appendText`.
    if (value && !value->empty()) appendText(out, name, *value);
}

// Declared ahead because `appendJobStatus` uses it before its definition.
void appendTexts(std::string& out, std::string_view name, const std::vector<std::string>& values);

void appendJobStatus(std::string& out, const JobStatus& job) {
    appendText(out, R"({"id":)", job.ID);
    appendText(out, R"(,"cron":)", job.CronExpr);
    appendText(out, R"(,"recipe_path":)", job.RecipePath);
    appendOptionalText(out, R"(,"last_run":)", job.LastRun);
    appendOptionalText(out, R"(,"last_outcome":)", job.LastOutcome);
    appendOptionalText(out, R"(,"next_run":)", job.NextRun);
    appendBool(out, R"(,"currently_running":)", job.CurrentlyRunning);
    appendBool(out, R"(,"paused":)", job.Paused);
    appendText(out, R"(,"created_at":)", FormatRfc3339(job.CreatedAt));
    // Called while the job's object is still open, so the settings become members beside "id" and
    // "cron" rather than a nested object.
    AppendJobSettings(out, job.Settings);
    if (job.PausedNote) appendText(out, R"(,"paused_note":)", *job.PausedNote);
    if (!job.WaitedBy.empty()) appendTexts(out, R"(,"waited_by":)", job.WaitedBy);
    out.push_back('}');
}

void appendTexts(std::string& out, std::string_view name, const std::vector<std::string>& values) {
    out.append(name).push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out.push_back(',');
        AppendJsonString(out, values[i]);
    }
    out.push_back(']');
}

void appendNumber(std::string& out, std::string_view name, std::int64_t value) {
    out.append(name).append(std::to_string(value));
}

// The attempt's members, each with its leading comma.
void appendAttemptMembers(std::string& out, const AttemptRecord& a) {
    // Written unconditionally and first, so the text added here is never empty and starts with a
    // comma. `appendAttempt` relies on both.
    appendNumber(out, R"(,"attempt":)", a.Attempt);
    appendText(out, R"(,"started_at":)", a.StartedAt);
    if (a.EndedAt) appendText(out, R"(,"ended_at":)", *a.EndedAt);
    if (a.DurationMs) appendNumber(out, R"(,"duration_ms":)", *a.DurationMs);
    if (a.ExitCode) appendNumber(out, R"(,"exit_code":)", *a.ExitCode);
    if (a.Signal) appendNumber(out, R"(,"signal":)", *a.Signal);
    if (a.UserCpuMs) appendNumber(out, R"(,"user_cpu_ms":)", *a.UserCpuMs);
    if (a.SystemCpuMs) appendNumber(out, R"(,"system_cpu_ms":)", *a.SystemCpuMs);
    if (a.PeakMemoryKiB) appendNumber(out, R"(,"peak_memory_kib":)", *a.PeakMemoryKiB);
    if (a.Failure) appendText(out, R"(,"failure":)", *a.Failure);
    if (a.Ended) appendText(out, R"(,"ended":)", *a.Ended);
    appendNumber(out, R"(,"log_size":)", static_cast<std::int64_t>(a.LogSize));
    appendText(out, R"(,"process":)", a.Process);
}

void appendPiece(std::string& out, const LogPiece& p) {
    // An empty `Stream` is what marks a gap, whatever `Gap` holds. A gap of 500 bytes at offset
    // 100 gives {"gap":500,"offset":100}, with no "text"; any other piece gives "stream", "offset"
    // and "text", even when the text is empty.
    if (p.Stream.empty()) {
        appendNumber(out, R"({"gap":)", static_cast<std::int64_t>(p.Gap));
    } else {
        appendText(out, R"({"stream":)", p.Stream);
    }
    appendNumber(out, R"(,"offset":)", static_cast<std::int64_t>(p.Offset));
    if (!p.Stream.empty()) appendText(out, R"(,"text":)", p.Text);
    out.push_back('}');
}

void appendAttempt(std::string& out, const AttemptRecord& a) {
    // The members are built apart because they start with a comma, which suits `LogsResponse`,
    // where they follow other keys, but not an object of their own.
    std::string members;
    appendAttemptMembers(members, a);
    out.push_back('{');
    // Drops that comma: ,"attempt":1,"started_at":... becomes {"attempt":1,"started_at":... once
    // the brace is in front.
    out.append(std::string_view(members).substr(1));
    out.push_back('}');
}

void appendRun(std::string& out, const RunRecord& run) {
    appendText(out, R"({"workflow_id":)", run.WorkflowID);
    appendText(out, R"(,"run_id":)", run.RunID);
    appendText(out, R"(,"kind":)", run.Kind);
    appendText(out, R"(,"status":)", run.Status);
    appendText(out, R"(,"started_at":)", run.StartedAt);
    if (run.ClosedAt) appendText(out, R"(,"closed_at":)", *run.ClosedAt);
    if (run.SessionID) appendText(out, R"(,"session_id":)", *run.SessionID);
    if (run.Failure) appendText(out, R"(,"failure":)", *run.Failure);
    // Flags appear only when true, so a reader has to take a missing "late" or "slow" as false.
    if (run.Late) out.append(R"(,"late":true)");
    if (run.Slow) out.append(R"(,"slow":true)");
    if (run.TriggeredBy) appendTexts(out, R"(,"triggered_by":)", *run.TriggeredBy);
    // Set but empty differs from unset: an empty vector is written as "notifications":[], an unset
    // one leaves the key out. The same holds for "attempts" and "triggered_by".
    if (run.Notifications) {
        out.append(R"(,"notifications":[)");
        for (std::size_t i = 0; i < run.Notifications->size(); ++i) {
            const NotificationRecord& n = (*run.Notifications)[i];
            if (i != 0) out.push_back(',');
            appendText(out, R"({"target":)", n.Target);
            appendText(out, R"(,"state":)", n.State);
            if (n.Error) appendText(out, R"(,"error":)", *n.Error);
            out.push_back('}');
        }
        out.push_back(']');
    }
    if (run.LastAttempt) {
        out.append(R"(,"last_attempt":)");
        appendAttempt(out, *run.LastAttempt);
    }
    if (run.Attempts) {
        out.append(R"(,"attempts":[)");
        for (std::size_t i = 0; i < run.Attempts->size(); ++i) {
            if (i != 0) out.push_back(',');
            appendAttempt(out, (*run.Attempts)[i]);
        }
        out.push_back(']');
    }
    out.push_back('}');
}

// The "data" member, its key included.
struct DataWriter {
    // A reference, so the const call operators can still append to the caller's string. Every
    // alternative of `ActionData` needs an overload here, or `std::visit` does not compile. Each
    // overload opens the "data" object and must leave it open, closing only the arrays and objects
    // nested inside.
    std::string& out;
    void operator()(const RunNowResponse& d) const { appendText(out, R"(,"data":{"session_id":)", d.SessionID); }
    void operator()(const HistoryResponse& d) const {
        out.append(R"(,"data":{"runs":[)");
        for (std::size_t i = 0; i < d.Runs.size(); ++i) {
            if (i != 0) out.push_back(',');
            appendRun(out, d.Runs[i]);
        }
        out.push_back(']');
        if (!d.NextPageToken.empty()) appendText(out, R"(,"next_page_token":)", d.NextPageToken);
    }
    void operator()(const CancelResponse& d) const { appendTexts(out, R"(,"data":{"workflow_ids":)", d.WorkflowIDs); }
    void operator()(const BackfillResponse& d) const {
        appendTexts(out, R"(,"data":{"firing_times":)", d.FiringTimes);
    }
    void operator()(const LogsResponse& d) const {
        appendText(out, R"(,"data":{"workflow_id":)", d.WorkflowID);
        appendText(out, R"(,"run_id":)", d.RunID);
        appendNumber(out, R"(,"attempts":)", d.Attempts);
        out.append(R"(,"chunks":[)");
        for (std::size_t i = 0; i < d.Chunks.size(); ++i) {
            if (i != 0) out.push_back(',');
            appendPiece(out, d.Chunks[i]);
        }
        out.push_back(']');
        // The position keys describe the answer as a whole; each chunk above carries an "offset"
        // of its own.
        appendNumber(out, R"(,"offset":)", static_cast<std::int64_t>(d.Offset));
        appendNumber(out, R"(,"next_offset":)", static_cast<std::int64_t>(d.NextOffset));
        appendNumber(out, R"(,"size":)", static_cast<std::int64_t>(d.Size));
        appendBool(out, R"(,"truncated":)", d.Truncated);
        appendNumber(out, R"(,"dropped":)", static_cast<std::int64_t>(d.Dropped));
        appendBool(out, R"(,"complete":)", d.Complete);
        // Lays the attempt's members directly into "data", where their leading commas fit. Their
        // keys must therefore stay distinct from those above: "attempts" is the run's count and
        // "attempt" the one shown, as "size" and "log_size" are separate keys.
        appendAttemptMembers(out, d.Cost);
    }
    void operator()(const ListPageResponse& d) const {
        // Written even when empty, unlike the history's token, since it is the key that opens the
        // object.
        appendText(out, R"(,"data":{"next_page_token":)", d.NextPageToken);
    }
    void operator()(const WhoAmIResponse& d) const {
        appendText(out, R"(,"data":{"principal":)", d.Principal);
        appendText(out, R"(,"role":)", d.Role);
        appendTexts(out, R"(,"jobs":)", d.Jobs);
    }
};

}  // namespace

std::string WriteLogPiece(const LogPiece& piece) {
    std::string out;
    appendPiece(out, piece);
    return out;
}

std::string WriteJobResponse(const JobResponse& resp) {
    std::string out;
    // Only a capacity estimate to save reallocations: a 20-byte message and 10 jobs reserve 64 +
    // 20 + 1600 = 1684 bytes. `Data` is not counted, and the string grows as needed.
    out.reserve(64 + resp.Message.size() + resp.Jobs.size() * 160);
    appendBool(out, R"({"success":)", resp.Success);
    appendText(out, R"(,"message":)", resp.Message);
    if (!resp.Jobs.empty()) {
        out.append(R"(,"jobs":[)");
        for (std::size_t i = 0; i < resp.Jobs.size(); ++i) {
            if (i != 0) out.push_back(',');
            appendJobStatus(out, resp.Jobs[i]);
        }
        out.push_back(']');
    }
    if (!resp.Complete) out.append(R"(,"complete":false)");
    if (resp.Data) {
        std::visit(DataWriter{out}, *resp.Data);
        // Closes the "data" object the visitor left open. With message "ok" and a `RunNowResponse`
        // of "s1" the answer is {"success":true,"message":"ok","data":{"session_id":"s1"}} and a
        // line feed.
        out.push_back('}');
    }
    out.append("}\n");
    return out;
}

// The view points at a string literal, so it stays valid for the life of the process.
std::string_view HealthAnswer() { return "{\"status\":\"healthy\"}\n"; }

// Two kinds of failure leave by different ways. A body that cannot be read, or a flag of the wrong
// type, fails the whole result; a setting of the wrong type is kept in `JobBody::settings` while
// the call succeeds, so callers must look at both.
platform::Result<JobBody> ReadJobBody(std::string_view body) {
    // Must equal the number of rows in the table below, because the settings' rows start at this
    // index. With 21 rows and 20 here, the first setting would overwrite the last row; with too
    // few rows, blank entries would remain between the two groups.
    constexpr std::size_t kTextFields = 20;
    JobBody read;
    JobRequest& req = read.request;
    const auto settingKeys = SettingKeys();
    // Slot i belongs to `settingKeys[i]`. `ReadSettingValues` is handed the values without their
    // names, so position alone tells which setting each one is.
    std::array<std::optional<boost::json::value>, kSettingCount> given;
    // These keys are taken as raw JSON so that their type can be judged here, and so that an
    // absent key (no value) can be told from one that was given.
    std::optional<boost::json::value> attempts;
    std::optional<boost::json::value> follow;
    std::optional<boost::json::value> paused;
    std::optional<boost::json::value> chain;
    std::array<platform::json::TextField, kTextFields + kSettingCount> fields{{
        {"action", &req.Action},
        {"job_id", &req.JobID},
        {"cron", &req.CronExpr},
        {"recipe_path", &req.RecipePath},
        {"limit", nullptr, &req.Limit},
        {"page_token", &req.PageToken},
        {"workflow_id", &req.WorkflowID},
        {"run_id", &req.RunID},
        {"from", &req.From},
        {"to", &req.To},
        {"attempt", nullptr, &req.Attempt},
        {"offset", nullptr, &req.Offset},
        {"tail", nullptr, &req.Tail},
        {"attempts", nullptr, nullptr, &attempts},
        {"follow", nullptr, nullptr, &follow},
        {"selector", &req.Selector},
        {"paused", nullptr, nullptr, &paused},
        {"last_outcome", &req.LastOutcome},
        {"id_prefix", &req.IdPrefix},
        {"chain", nullptr, nullptr, &chain},
    }};
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        fields[kTextFields + i] = {settingKeys[i], nullptr, nullptr, &given[i]};
    }
    if (auto ok = platform::json::ReadTextFields(body, fields, "JobRequest"); !ok) {
        return platform::fail(std::move(ok.error()));
    }
    for (auto [name, value, flag] : {std::tuple{"attempts", &attempts, &req.Attempts},
                                      std::tuple{"follow", &follow, &req.Follow},
                                      std::tuple{"chain", &chain, &req.Chain}}) {
        // Absent and null both keep the member's default, which is not the same for all three:
        // "chain":null leaves `Chain` true, "follow":null leaves `Follow` false.
        if (!*value || (*value)->is_null()) continue;
        const boost::json::value& v = **value;
        if (!v.is_bool()) {
            // Null and bool are already ruled out, so what is neither object, array nor string is
            // a number. "follow":"yes" fails with "cannot unmarshal string into field follow of
            // type bool".
            const char* type = v.is_object() ? "object" : v.is_array() ? "array" : v.is_string() ? "string" : "number";
            return platform::InvalidArgumentError(fmt::format("cannot unmarshal {} into field {} of type bool", type, name));
        }
        *flag = v.get_bool();
    }
    // Kept out of the loop above because its target is an optional and its message differs:
    // "paused":false sets the filter to false, while null or no key leaves it unset.
    if (paused && !paused->is_null()) {
        if (!paused->is_bool()) return platform::InvalidArgumentError("Invalid paused: it takes true or false");
        req.Paused = paused->get_bool();
    }
    // Most requests give no setting and pay nothing more.
    if (std::any_of(given.begin(), given.end(), [](const auto& v) { return v.has_value(); })) {
        if (auto settings = ReadSettingValues(given); settings) {
            req.Settings = std::move(*settings);
        } else {
            // The rest of the request is still returned, with `Settings` at its defaults, so the
            // caller can act on the other fields before reporting this error.
            read.settings = platform::fail(std::move(settings.error()));
        }
    }
    return read;
}

}  // namespace drelk::api
