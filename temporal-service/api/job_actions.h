// The actions the jobs endpoint dispatches to. Each returns the answer to write
// back and never fails in any other way.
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

protected:
    ~JobActions() = default;
};

}  // namespace drelk::api
