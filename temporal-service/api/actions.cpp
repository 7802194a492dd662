/*
 * Ties the name of an action to its role, flags, metrics label, the settings it takes and the
 * JobActions method that carries it out, in one constant table. A request's action name goes
 * through FindAction to a row, whose `run` or `follow` pointer then passes the request on to the
 * JobActions object the caller supplies. The rows hold no state of their own, so the same table
 * serves any number of JobActions objects.
 */
#include "temporal-service/api/actions.h"

#include <array>

namespace drelk::api {

namespace {

using request::Role;

// The lambdas capture nothing, which lets them turn into the plain function pointers of Action and
// the table be built at compile time. Role and flag agree across the rows: those with Role::kRead
// leave jobs unchanged, those with kRun or kAdmin change them. A row without `.follow` gets the
// null default, so test that pointer before calling it.
constexpr std::array kActions{
    Action{.what = {.name = "list", .role = Role::kRead, .onOneJob = false, .changesJobs = false, .metricsLabel = "list"},
           .settings = SettingsTaken::kNone,
           .run = [](JobActions& a, const JobRequest& r) { return a.listSchedules(r); }},
    Action{.what = {.name = "history", .role = Role::kRead, .onOneJob = true, .changesJobs = false, .metricsLabel = "history"},
           .settings = SettingsTaken::kNone,
           .run = [](JobActions& a, const JobRequest& r) { return a.runHistory(r); }},
    Action{.what = {.name = "run_now", .role = Role::kRun, .onOneJob = true, .changesJobs = true, .metricsLabel = "run_now"},
           .settings = SettingsTaken::kNone,
           .run = [](JobActions& a, const JobRequest& r) { return a.runNow(r); }},
    Action{.what = {.name = "cancel", .role = Role::kRun, .onOneJob = true, .changesJobs = true, .metricsLabel = "cancel"},
           .settings = SettingsTaken::kNone,
           .run = [](JobActions& a, const JobRequest& r) { return a.cancelRuns(r); }},
    Action{.what = {.name = "backfill", .role = Role::kRun, .onOneJob = true, .changesJobs = true, .metricsLabel = "backfill"},
           .settings = SettingsTaken::kOverlap,
           .run = [](JobActions& a, const JobRequest& r) { return a.backfillRuns(r); }},
    Action{.what = {.name = "logs", .role = Role::kRead, .onOneJob = true, .changesJobs = false, .metricsLabel = "logs"},
           .settings = SettingsTaken::kNone,
           .run = [](JobActions& a, const JobRequest& r) { return a.readLogs(r); },
           .follow = [](JobActions& a, const JobRequest& r, platform::http::ResponseWriter& w) {
               return a.followLogs(r, w);
           }},
    Action{.what = {.name = "whoami", .role = Role::kRead, .onOneJob = false, .changesJobs = false, .metricsLabel = "whoami"},
           .settings = SettingsTaken::kNone,
           .run = [](JobActions& a, const JobRequest& r) { return a.whoAmI(r); }},
    Action{.what = {.name = "create", .role = Role::kAdmin, .onOneJob = true, .changesJobs = true, .metricsLabel = "create"},
           .settings = SettingsTaken::kAll,
           .run = [](JobActions& a, const JobRequest& r) { return a.createSchedule(r); }},
    Action{.what = {.name = "update", .role = Role::kAdmin, .onOneJob = true, .changesJobs = true, .metricsLabel = "update"},
           .settings = SettingsTaken::kAll,
           .run = [](JobActions& a, const JobRequest& r) { return a.updateSchedule(r); }},
    Action{.what = {.name = "delete", .role = Role::kAdmin, .onOneJob = true, .changesJobs = true, .metricsLabel = "delete"},
           .settings = SettingsTaken::kNone,
           .run = [](JobActions& a, const JobRequest& r) { return a.deleteSchedule(r); }},
    Action{.what = {.name = "pause", .role = Role::kAdmin, .onOneJob = true, .changesJobs = true, .metricsLabel = "pause"},
           .settings = SettingsTaken::kNone,
           .run = [](JobActions& a, const JobRequest& r) { return a.pauseSchedule(r); }},
    Action{.what = {.name = "unpause", .role = Role::kAdmin, .onOneJob = true, .changesJobs = true, .metricsLabel = "unpause"},
           .settings = SettingsTaken::kNone,
           .run = [](JobActions& a, const JobRequest& r) { return a.unpauseSchedule(r); }},
};

}  // namespace

// The span views the static table, so it and its rows stay valid for the life of the program.
std::span<const Action> AllActions() { return kActions; }

// Compares the whole name with regard to case: "run_now" finds its row, "Run_Now" gives null.
const Action* FindAction(std::string_view name) {
    // By reference, so that the address returned is that of the table's row and not of a loop copy
    // that ends with the call.
    for (const Action& action : kActions) {
        if (action.what.name == name) return &action;
    }
    return nullptr;
}

}  // namespace drelk::api
