// The actions of the jobs endpoint, one row each: the one place an action is
// named. The endpoint finds the row of a request's action once and hands it
// on; the access rules take the role from its identity (request/action.h), the
// metrics the label, the audit log whether it changes jobs.
//
//   const Action* action = FindAction(req.Action);   // null: an unknown action
//   if (action) ActionResult r = action->run(actions, req);
//
// Threads: the table is constant; read it from any thread.
#pragma once

#include <span>
#include <string_view>

#include "temporal-service/api/job_actions.h"
#include "temporal-service/request/action.h"

namespace drelk::api {

// Which of the job's settings a request of the action carries on to it; the
// others are dropped as the request is read.
enum class SettingsTaken {
    kNone,
    kAll,      // every setting, checked before the action runs
    kOverlap,  // `overlap` alone, checked the same way
};

struct Action {
    request::Action what;  // its name, role, flags and metrics label
    SettingsTaken settings;
    ActionResult (*run)(JobActions& actions, const JobRequest& req);
    // Its answer as a stream, when the request asks to follow ("follow":
    // true); null: the action has none, and `run` answers.
    ActionResult (*follow)(JobActions& actions, const JobRequest& req, platform::http::ResponseWriter& w) = nullptr;
};

// Every action, one row each, in no particular order of meaning.
std::span<const Action> AllActions();

// The row of `name`, or null when no action has that name.
const Action* FindAction(std::string_view name);

}  // namespace drelk::api
