// What an action of the jobs API is to those who judge, count and record its
// requests: its name, the least role that may ask for it, and whether it acts
// on one job and changes jobs. Each row of the one table of actions
// (api/actions.h) holds one; the access rules, the request counters and the
// audit log read it there, and need nothing else of the API.
//
// Threads: plain constant data.
#pragma once

#include <string_view>

namespace drelk::request {

// The roles of the access file, in order: each allows what the one before it
// does and more (access/access_rules.h).
enum class Role { kRead, kRun, kAdmin };

// The role's name as the access file spells it.
constexpr std::string_view RoleName(Role r) {
    switch (r) {
        case Role::kRead: return "read";
        case Role::kRun: return "run";
        case Role::kAdmin: return "admin";
    }
    return "read";
}

struct Action {
    std::string_view name;          // the request's "action", compared exactly, letter case included
    Role role;                      // the least role allowed to ask for it
    bool onOneJob;                  // acts on the request's job_id (a principal's job patterns apply)
    bool changesJobs;               // changes a job or its runs: written to the audit log
    std::string_view metricsLabel;  // its `action` label in drelk_job_actions_total
};

}  // namespace drelk::request
