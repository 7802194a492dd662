#include "temporal-service/api/jobs_endpoint.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "temporal-service/access/http_access.h"

namespace drelk::api {

namespace {

// The answer of an action: what it answered, or its refusal as a failure
// with the refusal's text. A listing that is not complete is a failure too,
// with the jobs it read.
JobResponse responseOf(ActionResult result) {
    if (!result) return JobResponse{.Success = false, .Message = result.error().text()};
    ActionAnswer& a = *result;
    return JobResponse{.Success = a.Complete.value_or(true),
                       .Message = std::move(a.Message),
                       .Jobs = std::move(a.Jobs),
                       .Data = std::move(a.Data),
                       .Complete = a.Complete.value_or(true)};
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
// whatever the action; for an action that takes settings, a value of the right
// type that the setting does not take is the action's refusal, as a cron the
// server refuses is (200, success false), and the action is then not run.
// Drops the settings `action` does not take and judges the rest: the refusal,
// if any.
platform::Result<void> takeSettings(const Action& action, JobSettings& settings) {
    switch (action.settings) {
        case SettingsTaken::kNone: settings = {}; return {};
        case SettingsTaken::kOverlap: {
            Setting<std::string> overlap = std::move(settings.Overlap);
            settings = {};
            settings.Overlap = std::move(overlap);
            break;
        }
        case SettingsTaken::kAll: break;
    }
    return ValidateJobSettings(settings);
}

using Observer = std::shared_ptr<const request::AnswerObserver>;  // never null; the function may be empty

// What the rules and the observers read of a row; null for no action.
const request::Action* identityOf(const Action* action) { return action ? &action->what : nullptr; }

// Tells the observer of an answer given without running an action.
void observeRefusal(const Observer& observe, const platform::http::ResponseWriter& w, const Action* action,
                    const JobRequest* req, const access::Verdict& v, std::string_view message) {
    if (!*observe) return;
    (*observe)(request::Answer{.status = w.Status(), .action = identityOf(action), .ran = false, .succeeded = false,
                               .principal = v.PrincipalName(),
                               .jobID = req ? std::string_view(req->JobID) : std::string_view(), .message = message});
}

// Writes an action's answer (a listing shows only the jobs the principal
// sees) and tells the observer.
void writeAnswer(platform::http::ResponseWriter& answer, const Observer& observe, const Action* action,
                 const access::Verdict& verdict, const JobRequest& req, JobResponse resp) {
    std::erase_if(resp.Jobs, [&verdict](const JobStatus& job) { return !verdict.Sees(job.ID); });
    answer.SetHeader("Content-Type", "application/json");
    answer.SetStatus(200);
    answer.Write(WriteJobResponse(resp));
    if (*observe) {
        (*observe)(request::Answer{.status = answer.Status(), .action = identityOf(action), .ran = true,
                                   .succeeded = resp.Success, .principal = verdict.PrincipalName(), .jobID = req.JobID,
                                   .message = resp.Message});
    }
}

// The second stage, with the body read: reads it as a JobRequest, decides the
// action and the job by the same rules that identified the caller (when there
// are any), answers what runs no action, and hands the action, with the
// request as read, to the pool. The work keeps the observer.
platform::http::Deferred screenBody(JobActions& actions, const Observer& observe,
                                    const std::shared_ptr<const access::Rules>& rules,
                                    const access::Credentials& credentials, const platform::http::Request& r,
                                    platform::http::ResponseWriter& w) {
    const Action* action = nullptr;  // found once the body is read
    auto answered = [&](const JobRequest* req, const access::Verdict& v, std::string_view message) {
        observeRefusal(observe, w, action, req, v, message);
        return nullptr;
    };
    auto body = readBody(r);
    JobRequest* req = body ? &body->request : nullptr;
    if (req != nullptr) action = FindAction(req->Action);
    access::Verdict verdict = access::Verdict::Open();
    if (rules) {
        verdict = rules->Decide(credentials, identityOf(action), req ? std::string_view(req->JobID) : "");
        if (!verdict.Allowed()) {
            access::WriteRefusal(w, verdict);
            return answered(req, verdict, verdict.Message());
        }
    }
    w.SetHeader("Content-Type", "application/json");
    if (req != nullptr) {
        req->Principal = verdict.PrincipalName();
        req->Role = access::RoleName(verdict.role());
        req->JobScopes = verdict.JobScopes();
        req->MaxJobs = verdict.MaxJobs();
    }
    if (!body) {
        const std::string message = "Invalid JSON: " + body.error().text();
        writeErrorResponse(w, 400, message);
        return answered(nullptr, verdict, message);
    }
    if (!body->settings) {
        const std::string message = body->settings.error().text();
        writeErrorResponse(w, 400, message);
        return answered(req, verdict, message);
    }
    if (action == nullptr) {
        writeUnknownAction(w, *req);
        return answered(req, verdict, "Unknown action");
    }
    platform::Result<void> taken = takeSettings(*action, req->Settings);
    w.Clear();  // the pool answers
    return [&actions, observe, action, verdict = std::move(verdict), req = std::move(*req),
            taken = std::move(taken)](const platform::http::Request&, platform::http::ResponseWriter& answer) {
        if (req.Follow && action->follow != nullptr) {
            ActionResult followed = action->follow(actions, req, answer);
            if (followed) {  // the stream is the answer
                if (*observe) {
                    (*observe)(request::Answer{.status = answer.Status(), .action = &action->what, .ran = true,
                                               .succeeded = true, .principal = verdict.PrincipalName(),
                                               .jobID = req.JobID, .message = followed->Message});
                }
                return;
            }
            writeAnswer(answer, observe, action, verdict, req, responseOf(std::move(followed)));
            return;
        }
        writeAnswer(answer, observe, action, verdict, req,
                    responseOf(taken ? action->run(actions, req) : platform::fail(taken.error())));
    };
}

// The first stage, from the header alone: the method, then who asks (a
// caller of no principal learns nothing but that, and its body is never
// read). The rules in force now decide the second stage too, so a reload
// between the two cannot split one request's decision.
platform::http::BodyScreen screenHeader(JobActions& actions, const Observer& observe,
                                        const access::RulesHolder* holder, const access::PeerRule* peers,
                                        const platform::http::Request& r, platform::http::ResponseWriter& w) {
    if (peers != nullptr && !peers->Admit(r, w)) {
        observeRefusal(observe, w, nullptr, nullptr, access::Verdict::Open(), access::PeerRule::kRefusal);
        return nullptr;
    }
    if (r.Method() != "POST") {
        w.SetHeader("Content-Type", "application/json");
        w.SetHeader("Allow", "POST");  // RFC 9110: a 405 names the methods the target has
        writeErrorResponse(w, 405, "Method not allowed");
        observeRefusal(observe, w, nullptr, nullptr, access::Verdict::Open(), "Method not allowed");
        return nullptr;
    }
    std::shared_ptr<const access::Rules> rules = holder ? holder->Current() : nullptr;
    access::Credentials credentials;
    if (rules) {
        // Two credentials could be read two ways (by us and by a proxy in front).
        const auto authorizations = r.Headers().equal_range(boost::beast::http::field::authorization);
        if (authorizations.first != authorizations.second &&
            std::next(authorizations.first) != authorizations.second) {
            const std::string_view message = "Invalid request: more than one Authorization header";
            w.SetHeader("Content-Type", "application/json");
            writeErrorResponse(w, 400, message);
            observeRefusal(observe, w, nullptr, nullptr, access::Verdict::Open(), message);
            return nullptr;
        }
        credentials = access::CredentialsOf(r, r.ClientCertCN());
        access::Verdict who = rules->Decide(credentials, nullptr, "");  // no action: identification alone
        if (!who.Allowed()) {
            access::WriteRefusal(w, who);
            observeRefusal(observe, w, nullptr, nullptr, who, who.Message());
            return nullptr;
        }
    }
    return [&actions, observe, rules = std::move(rules), credentials = std::move(credentials)](
               const platform::http::Request& request, platform::http::ResponseWriter& answer) {
        return screenBody(actions, observe, rules, credentials, request, answer);
    };
}

// Both stages on the caller's thread: the work they hand on, or nothing when they answered.
platform::http::Deferred screenWhole(JobActions& actions, const Observer& observe, const access::RulesHolder* rules,
                                     const platform::http::Request& r, platform::http::ResponseWriter& w) {
    platform::http::BodyScreen next = screenHeader(actions, observe, rules, nullptr, r, w);
    return next ? next(r, w) : nullptr;
}

}  // namespace

void writeErrorResponse(platform::http::ResponseWriter& w, int statusCode, std::string_view message) {
    w.SetStatus(statusCode);
    w.Write(WriteJobResponse(JobResponse{.Success = false, .Message = std::string(message)}));
}

platform::http::HeaderScreen JobsScreen(JobActions& actions, request::AnswerObserver observe,
                                        const access::RulesHolder* rules, const access::PeerRule* peers) {
    return [&actions, rules, peers, kept = std::make_shared<const request::AnswerObserver>(std::move(observe))](
               const platform::http::Request& r, platform::http::ResponseWriter& w) {
        return screenHeader(actions, kept, rules, peers, r, w);
    };
}

void handleJobs(JobActions& actions, const platform::http::Request& r, platform::http::ResponseWriter& w) {
    static const Observer kNone = std::make_shared<const request::AnswerObserver>();
    if (auto work = screenWhole(actions, kNone, nullptr, r, w)) work(r, w);
}

void handleHealth(const platform::http::Request&, platform::http::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    w.SetStatus(200);
    w.Write(HealthAnswer());
}

}  // namespace drelk::api
