// The actions the jobs endpoint dispatches to. Each returns the answer to write
// back and never fails in any other way.
//
// Threads: implementations are safe for concurrent use; the HTTP handler pool
// calls every action from many threads at once, and each call may block on
// the Temporal server for up to its deadline.
#pragma once

#include "temporal-service/api/records.h"

namespace drelk::api {

class JobActions {
public:
    virtual JobResponse createSchedule(const JobRequest& req) = 0;
    virtual JobResponse deleteSchedule(const JobRequest& req) = 0;
    virtual JobResponse pauseSchedule(const JobRequest& req) = 0;
    virtual JobResponse unpauseSchedule(const JobRequest& req) = 0;
    virtual JobResponse listSchedules() = 0;
    virtual JobResponse runNow(const JobRequest& req) = 0;
    virtual JobResponse runHistory(const JobRequest& req) = 0;
    virtual JobResponse updateSchedule(const JobRequest& req) = 0;
    virtual JobResponse cancelRuns(const JobRequest& req) = 0;
    virtual JobResponse backfillRuns(const JobRequest& req) = 0;
    virtual JobResponse readLogs(const JobRequest& req) = 0;

protected:
    ~JobActions() = default;
};

// Actions that pass every call on to `inner`: the base of a decorator, which
// overrides only the actions it changes. `inner` must outlive it; threads as
// `inner`.
class ForwardingJobActions : public JobActions {
public:
    explicit ForwardingJobActions(JobActions& inner) : inner_(inner) {}

    JobResponse createSchedule(const JobRequest& req) override { return inner_.createSchedule(req); }
    JobResponse deleteSchedule(const JobRequest& req) override { return inner_.deleteSchedule(req); }
    JobResponse pauseSchedule(const JobRequest& req) override { return inner_.pauseSchedule(req); }
    JobResponse unpauseSchedule(const JobRequest& req) override { return inner_.unpauseSchedule(req); }
    JobResponse listSchedules() override { return inner_.listSchedules(); }
    JobResponse runNow(const JobRequest& req) override { return inner_.runNow(req); }
    JobResponse runHistory(const JobRequest& req) override { return inner_.runHistory(req); }
    JobResponse updateSchedule(const JobRequest& req) override { return inner_.updateSchedule(req); }
    JobResponse cancelRuns(const JobRequest& req) override { return inner_.cancelRuns(req); }
    JobResponse backfillRuns(const JobRequest& req) override { return inner_.backfillRuns(req); }
    JobResponse readLogs(const JobRequest& req) override { return inner_.readLogs(req); }

protected:
    ~ForwardingJobActions() = default;
    JobActions& inner_;
};

}  // namespace drelk::api
