// The jobs endpoint's actions, counted: forwards each action to the service and
// counts its answer in drelk_job_actions_total by action and outcome.
//
//   CountedActions counted(*service);
//   handleJobs(counted, request, writer);
#pragma once

#include "temporal-service/api/job_actions.h"
#include "temporal-service/metrics/metrics.h"

namespace drelk {

// Stands in for the service behind the same JobActions interface. Each override runs the inner
// action to its end, then hands the answer to count, so an action that throws is not counted.
class CountedActions final : public api::JobActions {
public:
    explicit CountedActions(api::JobActions& inner) : inner_(inner) {}

    api::JobResponse createSchedule(const api::JobRequest& req) override {
        return count("create", inner_.createSchedule(req));
    }
    api::JobResponse deleteSchedule(const api::JobRequest& req) override {
        return count("delete", inner_.deleteSchedule(req));
    }
    api::JobResponse pauseSchedule(const api::JobRequest& req) override {
        return count("pause", inner_.pauseSchedule(req));
    }
    api::JobResponse unpauseSchedule(const api::JobRequest& req) override {
        return count("unpause", inner_.unpauseSchedule(req));
    }
    api::JobResponse listSchedules() override { return count("list", inner_.listSchedules()); }
    // Labels are the action names, not the method names: runNow counts as run_now, runHistory as
    // history, cancelRuns as cancel. A changed label starts a separate series in the counter.
    api::JobResponse runNow(const api::JobRequest& req) override { return count("run_now", inner_.runNow(req)); }
    api::JobResponse runHistory(const api::JobRequest& req) override {
        return count("history", inner_.runHistory(req));
    }
    api::JobResponse updateSchedule(const api::JobRequest& req) override {
        return count("update", inner_.updateSchedule(req));
    }
    api::JobResponse cancelRuns(const api::JobRequest& req) override { return count("cancel", inner_.cancelRuns(req)); }

private:
    // The outcome is r.Success alone, so a refused request and a failed server call count alike.
    // It is read before r, taken by value, is moved out to the caller unchanged.
    static api::JobResponse count(std::string_view action, api::JobResponse r) {
        metrics::Global().JobAction(action, r.Success);
        return r;
    }

    api::JobActions& inner_;  // the service; outlives this object
};

}  // namespace drelk
