// A job on its Temporal schedule: what the job keeps there (its definition,
// written by create and update) and a describe answer decoded once into the
// one value that the registry, run_now, update and the listing take.
//
// The definition (the cron text as given, the recipe path, the set settings)
// is kept twice, as one JSON object
// {"cron":"0 3 * * *","recipe_path":"/r.yaml","settings":{...}}:
//   - in the schedule's memo under kJobMemoKey (a json/plain payload), written
//     by create. The memo travels with DescribeSchedule and with every
//     ListSchedules entry, so a listing reads it without a describe. But a
//     workflow-backed schedule (every schedule of the 1.32 dev server) refuses
//     a memo change: "memo updates are not supported on workflow-backed
//     schedules" (FailedPrecondition), so after an update the memo still holds
//     what create wrote;
//   - as the job workflow's fourth input (the third being the run's limits,
//     "{}" when none), which UpdateSchedule does change: the current record,
//     read by describe. The workflow does not read it.
// Schedules made before jobs had settings keep neither: reading one answers
// NotFound and the caller keeps reading the action's input as before. A
// definition that is there but cannot be read answers DataLoss, naming what
// is wrong (never taken for "nothing kept").
//
//   auto job = ReadScheduledJob(described);       // once per describe
//   if (!job) return Failed(job.error().text());  // a corrupt definition
//   ApplyToRecord(*job, record);                  // the registry's copy
//
// Pure functions on messages; no calls, no shared state. Threads: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/temporal/proto/api.h"
#include "temporal-service/api/job_settings.h"
#include "temporal-service/api/records.h"
#include "temporal/api/schedule/v1/message.pb.h"
#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::schedule {

inline constexpr std::string_view kJobMemoKey = "drelk_job";
// The schedule's search attribute (a keyword list) of the job's labels as
// "key=value" terms, where the server has it registered: listings filter on
// it. Where it is not, the labels live in the definition alone.
inline constexpr std::string_view kLabelsAttribute = "DrelkLabels";
// The memo field naming the principal that created the job (a json/plain
// string): its owner, whose max_jobs counts it. Only create writes the memo,
// so a job stays its creator's whoever updates it.
inline constexpr std::string_view kOwnerMemoKey = "drelk_owner";

// What a job was given, as it keeps it on its schedule.
struct JobDefinition {
    std::string Cron{};        // as given to create or the last update
    std::string RecipePath{};
    api::JobSettings Settings{};  // set ones only
    friend bool operator==(const JobDefinition&, const JobDefinition&) = default;
};

// The memo holding `job` (every other memo field kept), for create.
void SetDefinitionMemo(const JobDefinition& job, temporal::api::common::v1::Memo& memo);

// `job` as the action's fourth input, for create and update; call it after
// ApplyJobSettings / UpdateJobSettings (which rewrite the inputs after the
// second).
void SetDefinitionInput(const JobDefinition& job, temporal::api::schedule::v1::Schedule& schedule);

// `principal` as the job's owner in `memo` (every other field kept), for
// create; an empty principal (the API open) owns nothing and writes nothing.
void SetOwnerMemo(std::string_view principal, temporal::api::common::v1::Memo& memo);
// The job's owner as SetOwnerMemo wrote it; none when no owner is kept or
// it cannot be read (such a job counts against no principal).
std::optional<std::string> OwnerInMemo(const temporal::api::common::v1::Memo& memo);

// The job's labels as kLabelsAttribute of `attributes` (every other attribute
// kept); a job without labels has none.
void SetLabelsAttribute(const api::JobSettings& settings, temporal::api::common::v1::SearchAttributes& attributes);

// The definition kept in `memo`. NotFound: none is kept (a schedule made
// before settings, or by someone else); DataLoss: one is kept but cannot be
// read (the error says why).
[[nodiscard]] platform::Result<JobDefinition> DefinitionInMemo(const temporal::api::common::v1::Memo& memo);
// The definition kept by a described schedule: the action's fourth input,
// else the memo; the same errors.
[[nodiscard]] platform::Result<JobDefinition> DefinitionOf(const temporal::api::schedule::v1::Schedule& schedule,
                                                           const temporal::api::common::v1::Memo& memo);

// The recipe path a job schedule's action starts the job workflow with (its
// second input): what the schedule's own runs are given. NotFound when the
// action is not the job workflow or has no path; DataLoss when the input
// cannot be read.
[[nodiscard]] platform::Result<std::string> RunRecipePathOf(const temporal::api::schedule::v1::Schedule& schedule);

// The schedule spec as pages and describes both show it (the describe's time
// zone data left out), as bytes to compare: a change made elsewhere shows as
// a different fingerprint.
std::string SpecFingerprint(const temporal::api::schedule::v1::ScheduleSpec& spec);

// A describe answer, decoded once.
struct ScheduledJob {
    // What create or the last update wrote (in any process); none: the
    // schedule keeps none (made before jobs kept it, or elsewhere).
    std::optional<JobDefinition> definition;
    // The path the schedule's runs are given (the action's second input);
    // empty: the action names none.
    std::string runRecipePath;
    std::string specFingerprint;

    // The path a run of the job is given: the schedule's runs', else the
    // definition's; empty: the schedule names none.
    const std::string& RecipePath() const;
};

// The job of a described schedule; DataLoss when it keeps a definition (or a
// recipe path) that cannot be read.
[[nodiscard]] platform::Result<ScheduledJob> ReadScheduledJob(
    const temporal::api::workflowservice::v1::DescribeScheduleResponse& described);

// The scheduled job's cron, recipe path and settings on `record`: the
// definition's; a schedule that keeps none keeps the record's cron and
// settings, and the record takes the runs' path when it has none.
void ApplyToRecord(const ScheduledJob& job, api::JobStatus& record);

}  // namespace drelk::schedule
