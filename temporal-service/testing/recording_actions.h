// A recording fake of the job actions, for tests of what sits in front of
// them (the endpoint, the guards): each call is remembered with the request
// it was given, and answered with what the test set for that action, or by
// default a success whose message is "ran <action>". A listing answers the
// jobs of `listed`.
//
//   testing::RecordingActions actions;
//   actions.answers["create"] = platform::fail("no");
//   ... the code under test calls actions.createSchedule(req) ...
//   EXPECT_EQ(actions.calls.at(0).action, "create");
//
// Threads: one thread at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "temporal-service/api/job_actions.h"

namespace drelk::testing {

class RecordingActions final : public api::JobActions {
public:
    struct Call {
        std::string action;  // as the endpoint names it
        api::JobRequest request;
    };

    std::vector<Call> calls;                           // in order
    std::map<std::string, api::ActionResult> answers;  // by action; unset: the default
    std::vector<std::string> listed;                   // the ids a listing answers

    // The action of the last call; "" when none was made.
    std::string last() const { return calls.empty() ? std::string() : calls.back().action; }

    api::ActionResult createSchedule(const api::JobRequest& r) override { return record("create", r); }
    api::ActionResult deleteSchedule(const api::JobRequest& r) override { return record("delete", r); }
    api::ActionResult pauseSchedule(const api::JobRequest& r) override { return record("pause", r); }
    api::ActionResult unpauseSchedule(const api::JobRequest& r) override { return record("unpause", r); }
    api::ActionResult listSchedules(const api::JobRequest& r) override {
        api::ActionResult answer = record("list", r);
        if (answer) {
            for (const std::string& id : listed) answer->Jobs.push_back(api::JobStatus{.ID = id});
        }
        return answer;
    }
    api::ActionResult runNow(const api::JobRequest& r) override { return record("run_now", r); }
    api::ActionResult runHistory(const api::JobRequest& r) override { return record("history", r); }
    api::ActionResult updateSchedule(const api::JobRequest& r) override { return record("update", r); }
    api::ActionResult cancelRuns(const api::JobRequest& r) override { return record("cancel", r); }
    api::ActionResult backfillRuns(const api::JobRequest& r) override { return record("backfill", r); }
    api::ActionResult readLogs(const api::JobRequest& r) override { return record("logs", r); }
    api::ActionResult whoAmI(const api::JobRequest& r) override { return record("whoami", r); }

private:
    api::ActionResult record(const std::string& action, const api::JobRequest& r) {
        calls.push_back(Call{.action = action, .request = r});
        if (auto it = answers.find(action); it != answers.end()) return it->second;
        return api::ActionAnswer{.Message = "ran " + action};
    }
};

}  // namespace drelk::testing
