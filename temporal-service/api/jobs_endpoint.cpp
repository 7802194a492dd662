#include "temporal-service/api/jobs_endpoint.h"

#include <optional>
#include <string>

namespace drelk::api {

namespace {

using Action = JobResponse (*)(JobActions&, const JobRequest&);

// The dispatch table: action texts compared exactly, letter case included.
struct Route {
    std::string_view name;
    Action run;
};
constexpr Route kActions[] = {
    {"list", [](JobActions& a, const JobRequest&) { return a.listSchedules(); }},
    {"create", [](JobActions& a, const JobRequest& r) { return a.createSchedule(r); }},
    {"delete", [](JobActions& a, const JobRequest& r) { return a.deleteSchedule(r); }},
    {"pause", [](JobActions& a, const JobRequest& r) { return a.pauseSchedule(r); }},
    {"unpause", [](JobActions& a, const JobRequest& r) { return a.unpauseSchedule(r); }},
    {"run_now", [](JobActions& a, const JobRequest& r) { return a.runNow(r); }},
    {"history", [](JobActions& a, const JobRequest& r) { return a.runHistory(r); }},
    {"update", [](JobActions& a, const JobRequest& r) { return a.updateSchedule(r); }},
    {"cancel", [](JobActions& a, const JobRequest& r) { return a.cancelRuns(r); }},
};

const Route* findAction(std::string_view name) {
    for (const Route& route : kActions) {
        if (route.name == name) return &route;
    }
    return nullptr;
}

// The request's JobRequest; or nothing, with the refusal written.
std::optional<JobRequest> readRequest(const platform::http::Request& r, platform::http::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    if (r.Method() != "POST") {
        writeErrorResponse(w, 405, "Method not allowed");
        return std::nullopt;
    }
    auto body = r.Body();
    if (!body) {
        writeErrorResponse(w, 400, "Invalid JSON: " + body.error().text());
        return std::nullopt;
    }
    auto req = ReadJobRequest(*body);
    if (!req) {
        writeErrorResponse(w, 400, "Invalid JSON: " + req.error());
        return std::nullopt;
    }
    return std::move(*req);
}

void writeUnknownAction(platform::http::ResponseWriter& w, const JobRequest& req) {
    w.SetStatus(200);
    w.Write(WriteJobResponse(JobResponse{.Success = false, .Message = "Unknown action: " + req.Action}));
}

}  // namespace

void writeErrorResponse(platform::http::ResponseWriter& w, int statusCode, std::string_view message) {
    w.SetStatus(statusCode);
    w.Write(WriteJobResponse(JobResponse{.Success = false, .Message = std::string(message)}));
}

void handleJobs(JobActions& actions, const platform::http::Request& r, platform::http::ResponseWriter& w) {
    auto req = readRequest(r, w);
    if (!req) return;
    const Route* route = findAction(req->Action);
    if (route == nullptr) return writeUnknownAction(w, *req);
    JobResponse resp = route->run(actions, *req);
    w.SetStatus(200);
    w.Write(WriteJobResponse(resp));
}

bool screenJobs(const platform::http::Request& r, platform::http::ResponseWriter& w) {
    auto req = readRequest(r, w);
    if (!req) return true;
    if (findAction(req->Action) != nullptr) {
        w.Clear();  // the handler answers
        return false;
    }
    writeUnknownAction(w, *req);
    return true;
}

void handleHealth(const platform::http::Request&, platform::http::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    w.SetStatus(200);
    w.Write(HealthAnswer());
}

}  // namespace drelk::api
