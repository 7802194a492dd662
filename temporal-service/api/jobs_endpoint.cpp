#include "temporal-service/api/jobs_endpoint.h"

#include <memory>
#include <optional>
#include <string>

namespace drelk::api {

namespace {

using Action = JobResponse (*)(JobActions&, const JobRequest&);

// The dispatch table: action texts compared exactly, letter case included.
struct NamedAction {
    std::string_view name;
    Action run;
};
constexpr NamedAction kActions[] = {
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

const NamedAction* findAction(std::string_view name) {
    for (const NamedAction& route : kActions) {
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
        writeErrorResponse(w, 400, "Invalid JSON: " + req.error().text());
        return std::nullopt;
    }
    return std::move(*req);
}

void writeUnknownAction(platform::http::ResponseWriter& w, const JobRequest& req) {
    w.SetStatus(200);
    w.Write(WriteJobResponse(JobResponse{.Success = false, .Message = "Unknown action: " + req.Action}));
}

// create and update take the job's settings from the same body. The text
// fields' reader knows none of them (nor their null, set and absent states),
// so the body's text is read once more for them. They are answered as the
// other fields are: a value of the wrong type is a body that is not a
// JobRequest (400, the field's message); a value of the right type that the
// setting does not take is the action's refusal, as a cron the server refuses
// is (200, success false), and the action is then not run. Answers that
// refusal's message, or nothing when the action runs.
platform::Result<std::optional<std::string>> readSettings(const NamedAction& route, const platform::http::Request& r,
                                                          JobRequest& req) {
    if (route.name != "create" && route.name != "update") return std::nullopt;
    auto body = r.Body();
    if (!body) return std::nullopt;  // readRequest has answered it
    auto typed = ReadStoredJobSettings(*body);  // types only
    if (!typed) return platform::fail(std::move(typed.error()));
    if (auto ok = ValidateJobSettings(*typed); !ok) return ok.error().text();
    req.Settings = std::move(*typed);
    return std::nullopt;
}

using Counter = std::shared_ptr<const JobsCounter>;  // never null; the function may be empty

// The screen: reads the request, answers what runs no action, and hands the
// action, with the request as read, to the pool. The work keeps the counter.
platform::http::Deferred screen(JobActions& actions, const Counter& count, const platform::http::Request& r,
                                platform::http::ResponseWriter& w) {
    auto req = readRequest(r, w);
    const NamedAction* route = req ? findAction(req->Action) : nullptr;
    platform::Result<std::optional<std::string>> refusal =
        route ? readSettings(*route, r, *req) : platform::Result<std::optional<std::string>>(std::nullopt);
    if (!refusal) writeErrorResponse(w, 400, refusal.error().text());
    if (route == nullptr || !refusal) {
        if (req && route == nullptr) writeUnknownAction(w, *req);
        if (*count) (*count)(JobsAnswer{.status = w.Status(), .action = {}, .succeeded = false});
        return nullptr;
    }
    w.Clear();  // the pool answers
    return [&actions, count, route, req = std::move(*req), refusal = std::move(*refusal)](
               const platform::http::Request&, platform::http::ResponseWriter& answer) {
        JobResponse resp = refusal ? JobResponse{.Success = false, .Message = *refusal} : route->run(actions, req);
        answer.SetHeader("Content-Type", "application/json");
        answer.SetStatus(200);
        answer.Write(WriteJobResponse(resp));
        if (*count) (*count)(JobsAnswer{.status = answer.Status(), .action = route->name, .succeeded = resp.Success});
    };
}

}  // namespace

void writeErrorResponse(platform::http::ResponseWriter& w, int statusCode, std::string_view message) {
    w.SetStatus(statusCode);
    w.Write(WriteJobResponse(JobResponse{.Success = false, .Message = std::string(message)}));
}

platform::http::Screen JobsScreen(JobActions& actions, JobsCounter count) {
    return [&actions, kept = std::make_shared<const JobsCounter>(std::move(count))](
               const platform::http::Request& r, platform::http::ResponseWriter& w) {
        return screen(actions, kept, r, w);
    };
}

void handleJobs(JobActions& actions, const platform::http::Request& r, platform::http::ResponseWriter& w) {
    static const Counter kNone = std::make_shared<const JobsCounter>();
    if (auto work = screen(actions, kNone, r, w)) work(r, w);
}

void handleHealth(const platform::http::Request&, platform::http::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    w.SetStatus(200);
    w.Write(HealthAnswer());
}

}  // namespace drelk::api
