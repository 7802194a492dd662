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

protected:
    ~JobActions() = default;
};

}  // namespace drelk::api
