#include "temporal-service/api/jobs_endpoint.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "temporal-service/access/http_access.h"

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
    {"backfill", [](JobActions& a, const JobRequest& r) { return a.backfillRuns(r); }},
    {"logs", [](JobActions& a, const JobRequest& r) { return a.readLogs(r); }},
};

const NamedAction* findAction(std::string_view name) {
    for (const NamedAction& route : kActions) {
        if (route.name == name) return &route;
    }
    return nullptr;
}

// The request's body as read, or why it is no JobRequest.
platform::Result<JobBody> readBody(const platform::http::Request& r) {
    auto body = r.Body();
    if (!body) return std::unexpected(std::move(body.error()));
    return ReadJobBody(*body);
}

void writeUnknownAction(platform::http::ResponseWriter& w, const JobRequest& req) {
    w.SetStatus(200);
    w.Write(WriteJobResponse(JobResponse{.Success = false, .Message = "Unknown action: " + req.Action}));
}

// The job's settings are answered as the other fields are: a value of the
// wrong type is a body that is not a JobRequest (400, the field's message),
// whatever the action; for create and update, a value of the right type that
// the setting does not take is the action's refusal, as a cron the server
// refuses is (200, success false), and the action is then not run. backfill
// takes `overlap` alone, checked the same way; other actions keep none.
// Answers that refusal's message, or nothing when the action runs.
platform::Result<std::optional<std::string>> checkSettings(const NamedAction* route, JobBody& body) {
    if (!body.settings) return platform::fail(std::move(body.settings.error()));
    JobSettings& settings = body.request.Settings;
    if (route != nullptr && route->name == "backfill") settings = JobSettings{.Overlap = settings.Overlap};
    if (route == nullptr || (route->name != "create" && route->name != "update" && route->name != "backfill")) {
        settings = {};
        return std::nullopt;
    }
    if (auto ok = ValidateJobSettings(settings); !ok) return ok.error().text();
    return std::nullopt;
}

using Counter = std::shared_ptr<const JobsCounter>;  // never null; the function may be empty

// The screen: reads the request, decides it by the access rules (when there
// are any), answers what runs no action, and hands the action, with the
// request as read, to the pool. The work keeps the counter.
platform::http::Deferred screen(JobActions& actions, const Counter& count, const access::RulesHolder* rules,
                                const platform::http::Request& r, platform::http::ResponseWriter& w) {
    auto answered = [&](const JobRequest* req, const access::Verdict& v, std::string_view message) {
        if (*count) {
            (*count)(JobsAnswer{.status = w.Status(), .action = {}, .succeeded = false, .principal = v.PrincipalName(),
                                .jobID = req ? std::string_view(req->JobID) : std::string_view(),
                                .message = message, .asked = req ? std::string_view(req->Action) : std::string_view()});
        }
        return nullptr;
    };
    if (r.Method() != "POST") {
        w.SetHeader("Content-Type", "application/json");
        w.SetHeader("Allow", "POST");  // RFC 9110: a 405 names the methods the target has
        writeErrorResponse(w, 405, "Method not allowed");
        return answered(nullptr, access::Verdict::Open(), "Method not allowed");
    }
    auto body = readBody(r);
    JobRequest* req = body ? &body->request : nullptr;
    // Who asks is decided before the body is judged: a caller of no principal
    // learns nothing but that.
    access::Verdict verdict = access::Verdict::Open();
    if (rules != nullptr) {
        verdict = rules->Decide(access::CredentialsOf(r, r.ClientCertCN()), req ? std::string_view(req->Action) : "",
                                req ? std::string_view(req->JobID) : "");
        if (!verdict.Allowed()) {
            access::WriteRefusal(w, verdict);
            return answered(req, verdict, verdict.Message());
        }
    }
    w.SetHeader("Content-Type", "application/json");
    if (req != nullptr) req->Principal = verdict.PrincipalName();
    if (!body) {
        const std::string message = "Invalid JSON: " + body.error().text();
        writeErrorResponse(w, 400, message);
        return answered(nullptr, verdict, message);
    }
    const NamedAction* route = findAction(req->Action);
    auto refusal = checkSettings(route, *body);
    if (!refusal) {
        const std::string message = refusal.error().text();
        writeErrorResponse(w, 400, message);
        return answered(req, verdict, message);
    }
    if (route == nullptr) {
        writeUnknownAction(w, *req);
        return answered(req, verdict, "Unknown action");
    }
    w.Clear();  // the pool answers
    return [&actions, count, route, verdict = std::move(verdict), req = std::move(*req),
            refusal = std::move(*refusal)](const platform::http::Request&, platform::http::ResponseWriter& answer) {
        JobResponse resp = refusal ? JobResponse{.Success = false, .Message = *refusal} : route->run(actions, req);
        // A principal limited to some jobs lists only those.
        std::erase_if(resp.Jobs, [&verdict](const JobStatus& job) { return !verdict.Sees(job.ID); });
        answer.SetHeader("Content-Type", "application/json");
        answer.SetStatus(200);
        answer.Write(WriteJobResponse(resp));
        if (*count) {
            (*count)(JobsAnswer{.status = answer.Status(), .action = route->name, .succeeded = resp.Success,
                                .principal = verdict.PrincipalName(), .jobID = req.JobID, .message = resp.Message,
                                .asked = req.Action});
        }
    };
}

}  // namespace

void writeErrorResponse(platform::http::ResponseWriter& w, int statusCode, std::string_view message) {
    w.SetStatus(statusCode);
    w.Write(WriteJobResponse(JobResponse{.Success = false, .Message = std::string(message)}));
}

platform::http::Screen JobsScreen(JobActions& actions, JobsCounter count, const access::RulesHolder* rules) {
    return [&actions, rules, kept = std::make_shared<const JobsCounter>(std::move(count))](
               const platform::http::Request& r, platform::http::ResponseWriter& w) {
        return screen(actions, kept, rules, r, w);
    };
}

void handleJobs(JobActions& actions, const platform::http::Request& r, platform::http::ResponseWriter& w) {
    static const Counter kNone = std::make_shared<const JobsCounter>();
    if (auto work = screen(actions, kNone, nullptr, r, w)) work(r, w);
}

void handleHealth(const platform::http::Request&, platform::http::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    w.SetStatus(200);
    w.Write(HealthAnswer());
}

}  // namespace drelk::api
