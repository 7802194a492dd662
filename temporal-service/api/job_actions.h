// The actions the jobs endpoint dispatches to (actions.h names them). Each
// answers an `ActionResult`: what it did, or its refusal, whose text is the
// answer's message; the endpoint writes either (jobs_endpoint.h).
//
// Threads: implementations are safe for concurrent use; the HTTP handler pool
// calls every action from many threads at once, and each call may block on
// the Temporal server for up to its deadline.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "temporal-service/api/records.h"

namespace drelk::api {

// What an action that did what was asked answers: its message and what it
// read or started. A listing that could not read every page answers the jobs
// it read with `Complete` false and a message saying why; the endpoint writes
// that answer as a failure that holds them.
struct ActionAnswer {
    std::string Message{};
    std::vector<JobStatus> Jobs{};
    std::optional<ActionData> Data{};
    std::optional<bool> Complete{};  // list only
};

using ActionResult = platform::Result<ActionAnswer>;

// Every action takes the request as read; its `Principal` names who asks, and
// the calls an action makes to the Temporal server carry it.
class JobActions {
public:
    virtual ActionResult createSchedule(const JobRequest& req) = 0;
    virtual ActionResult deleteSchedule(const JobRequest& req) = 0;
    virtual ActionResult pauseSchedule(const JobRequest& req) = 0;
    virtual ActionResult unpauseSchedule(const JobRequest& req) = 0;
    virtual ActionResult listSchedules(const JobRequest& req) = 0;
    virtual ActionResult runNow(const JobRequest& req) = 0;
    virtual ActionResult runHistory(const JobRequest& req) = 0;
    virtual ActionResult updateSchedule(const JobRequest& req) = 0;
    virtual ActionResult cancelRuns(const JobRequest& req) = 0;
    virtual ActionResult backfillRuns(const JobRequest& req) = 0;
    virtual ActionResult readLogs(const JobRequest& req) = 0;
    // whoami: who asks, as the endpoint identified them (the request's
    // Principal, Role and JobScopes); nothing to look up.
    virtual ActionResult whoAmI(const JobRequest& req) {
        return ActionAnswer{.Data = WhoAmIResponse{.Principal = req.Principal, .Role = req.Role, .Jobs = req.JobScopes}};
    }
    // logs with "follow": on success the action has started an event stream
    // on `w` and feeds it until the attempt ends (the endpoint writes
    // nothing more); a refusal leaves `w` as it was, for the endpoint to answer.
    virtual ActionResult followLogs(const JobRequest& req, platform::http::ResponseWriter& w) {
        (void)req;
        (void)w;
        return platform::UnimplementedError("Following run output is not offered by this process");
    }

protected:
    ~JobActions() = default;
};

// Actions that pass every call on to `inner`: the base of a decorator, which
// overrides only the actions it changes. `inner` must outlive it; threads as
// `inner`.
class ForwardingJobActions : public JobActions {
public:
    explicit ForwardingJobActions(JobActions& inner) : inner_(inner) {}

    ActionResult createSchedule(const JobRequest& req) override { return inner_.createSchedule(req); }
    ActionResult deleteSchedule(const JobRequest& req) override { return inner_.deleteSchedule(req); }
    ActionResult pauseSchedule(const JobRequest& req) override { return inner_.pauseSchedule(req); }
    ActionResult unpauseSchedule(const JobRequest& req) override { return inner_.unpauseSchedule(req); }
    ActionResult listSchedules(const JobRequest& req) override { return inner_.listSchedules(req); }
    ActionResult runNow(const JobRequest& req) override { return inner_.runNow(req); }
    ActionResult runHistory(const JobRequest& req) override { return inner_.runHistory(req); }
    ActionResult updateSchedule(const JobRequest& req) override { return inner_.updateSchedule(req); }
    ActionResult cancelRuns(const JobRequest& req) override { return inner_.cancelRuns(req); }
    ActionResult backfillRuns(const JobRequest& req) override { return inner_.backfillRuns(req); }
    ActionResult readLogs(const JobRequest& req) override { return inner_.readLogs(req); }
    ActionResult whoAmI(const JobRequest& req) override { return inner_.whoAmI(req); }
    ActionResult followLogs(const JobRequest& req, platform::http::ResponseWriter& w) override {
        return inner_.followLogs(req, w);
    }

protected:
    ~ForwardingJobActions() = default;
    JobActions& inner_;
};

}  // namespace drelk::api
