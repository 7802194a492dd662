#include "temporal-service/api/records.h"

#include <array>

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
    if (value && !value->empty()) appendText(out, name, *value);
}

void appendJobStatus(std::string& out, const JobStatus& job) {
    appendText(out, R"({"id":)", job.ID);
    appendText(out, R"(,"cron":)", job.CronExpr);
    appendText(out, R"(,"recipe_path":)", job.RecipePath);
    appendOptionalText(out, R"(,"last_run":)", job.LastRun);
    appendOptionalText(out, R"(,"next_run":)", job.NextRun);
    appendBool(out, R"(,"currently_running":)", job.CurrentlyRunning);
    appendBool(out, R"(,"paused":)", job.Paused);
    appendText(out, R"(,"created_at":)", FormatRfc3339(job.CreatedAt));
    out.push_back('}');
}

}  // namespace

std::string WriteJobResponse(const JobResponse& resp) {
    std::string out;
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
    if (resp.Data) {
        appendText(out, R"(,"data":{"session_id":)", resp.Data->SessionID);
        out.push_back('}');
    }
    out.append("}\n");
    return out;
}

std::string_view HealthAnswer() { return "{\"status\":\"healthy\"}\n"; }

std::expected<JobRequest, std::string> ReadJobRequest(std::string_view body) {
    JobRequest req;
    const std::array<platform::json::TextField, 4> fields{{
        {"action", &req.Action},
        {"job_id", &req.JobID},
        {"cron", &req.CronExpr},
        {"recipe_path", &req.RecipePath},
    }};
    if (auto read = platform::json::ReadTextFields(body, fields, "JobRequest"); !read) {
        return std::unexpected(std::move(read.error().message));
    }
    return req;
}

}  // namespace drelk::api
