#include "temporal-service/api/jobs_endpoint.h"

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

}  // namespace

void writeErrorResponse(platform::http::ResponseWriter& w, int statusCode, std::string_view message) {
    w.SetStatus(statusCode);
    w.Write(WriteJobResponse(JobResponse{.Success = false, .Message = std::string(message)}));
}

void handleJobs(JobActions& actions, const platform::http::Request& r, platform::http::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    if (r.Method() != "POST") {
        writeErrorResponse(w, 405, "Method not allowed");
        return;
    }
    auto body = r.Body();
    if (!body) {
        writeErrorResponse(w, 400, "Invalid JSON: " + body.error().text());
        return;
    }
    auto req = ReadJobRequest(*body);
    if (!req) {
        writeErrorResponse(w, 400, "Invalid JSON: " + req.error());
        return;
    }
    JobResponse resp{.Success = false, .Message = "Unknown action: " + req->Action};
    for (const Route& route : kActions) {
        if (route.name == req->Action) {
            resp = route.run(actions, *req);
            break;
        }
    }
    w.SetStatus(200);
    w.Write(WriteJobResponse(resp));
}

void handleHealth(const platform::http::Request&, platform::http::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    w.SetStatus(200);
    w.Write(HealthAnswer());
}

}  // namespace drelk::api
