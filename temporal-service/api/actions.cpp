#include "temporal-service/api/actions.h"

#include <array>

namespace drelk::api {

namespace {

using access::Role;

constexpr std::array kActions{
    Action{.name = "list", .role = Role::kRead, .onOneJob = false, .changesJobs = false,
           .settings = SettingsTaken::kNone, .metricsLabel = "list",
           .run = [](JobActions& a, const JobRequest& r) { return a.listSchedules(r); }},
    Action{.name = "history", .role = Role::kRead, .onOneJob = true, .changesJobs = false,
           .settings = SettingsTaken::kNone, .metricsLabel = "history",
           .run = [](JobActions& a, const JobRequest& r) { return a.runHistory(r); }},
    Action{.name = "run_now", .role = Role::kRun, .onOneJob = true, .changesJobs = true,
           .settings = SettingsTaken::kNone, .metricsLabel = "run_now",
           .run = [](JobActions& a, const JobRequest& r) { return a.runNow(r); }},
    Action{.name = "cancel", .role = Role::kRun, .onOneJob = true, .changesJobs = true,
           .settings = SettingsTaken::kNone, .metricsLabel = "cancel",
           .run = [](JobActions& a, const JobRequest& r) { return a.cancelRuns(r); }},
    Action{.name = "backfill", .role = Role::kRun, .onOneJob = true, .changesJobs = true,
           .settings = SettingsTaken::kOverlap, .metricsLabel = "backfill",
           .run = [](JobActions& a, const JobRequest& r) { return a.backfillRuns(r); }},
    Action{.name = "logs", .role = Role::kRead, .onOneJob = true, .changesJobs = false,
           .settings = SettingsTaken::kNone, .metricsLabel = "logs",
           .run = [](JobActions& a, const JobRequest& r) { return a.readLogs(r); }},
    Action{.name = "whoami", .role = Role::kRead, .onOneJob = false, .changesJobs = false,
           .settings = SettingsTaken::kNone, .metricsLabel = "whoami",
           .run = [](JobActions& a, const JobRequest& r) { return a.whoAmI(r); }},
    Action{.name = "create", .role = Role::kAdmin, .onOneJob = true, .changesJobs = true,
           .settings = SettingsTaken::kAll, .metricsLabel = "create",
           .run = [](JobActions& a, const JobRequest& r) { return a.createSchedule(r); }},
    Action{.name = "update", .role = Role::kAdmin, .onOneJob = true, .changesJobs = true,
           .settings = SettingsTaken::kAll, .metricsLabel = "update",
           .run = [](JobActions& a, const JobRequest& r) { return a.updateSchedule(r); }},
    Action{.name = "delete", .role = Role::kAdmin, .onOneJob = true, .changesJobs = true,
           .settings = SettingsTaken::kNone, .metricsLabel = "delete",
           .run = [](JobActions& a, const JobRequest& r) { return a.deleteSchedule(r); }},
    Action{.name = "pause", .role = Role::kAdmin, .onOneJob = true, .changesJobs = true,
           .settings = SettingsTaken::kNone, .metricsLabel = "pause",
           .run = [](JobActions& a, const JobRequest& r) { return a.pauseSchedule(r); }},
    Action{.name = "unpause", .role = Role::kAdmin, .onOneJob = true, .changesJobs = true,
           .settings = SettingsTaken::kNone, .metricsLabel = "unpause",
           .run = [](JobActions& a, const JobRequest& r) { return a.unpauseSchedule(r); }},
};

}  // namespace

std::span<const Action> AllActions() { return kActions; }

const Action* FindAction(std::string_view name) {
    for (const Action& action : kActions) {
        if (action.name == name) return &action;
    }
    return nullptr;
}

}  // namespace drelk::api
