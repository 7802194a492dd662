// The records of the jobs API and their JSON form.
//
// `JobRequest` is read from a POST body by the strict reader of
// platform/json (keys "action", "job_id", "cron", "recipe_path", "limit",
// "page_token", "workflow_id", "from", "to", "selector", "paused", "last_outcome",
// "id_prefix", and the settings' keys), in one pass. A `JobResponse` is written as one compact JSON
// object with its keys in declaration order, followed by a line feed; "jobs"
// is left out when the list is empty, "data" when unset, and a `JobStatus`'s
// "last_run" / "last_outcome" / "next_run" when unset or empty, its settings when not set and
// "paused_note" when unset; a history's
// "next_page_token" when empty, and a run's optional keys when unset;
// "complete" (after "jobs") when unset.
// `CreatedAt` is written as RFC 3339 in its own zone.
//
// Threads: plain values and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "temporal-service/api/job_settings.h"
#include "temporal-service/api/local_time.h"

namespace drelk::api {

// Every member has a default initializer, so that designated initializers may
// leave members out.
struct JobRequest {
    std::string Action{};      // "action"
    std::string JobID{};       // "job_id"
    std::string CronExpr{};    // "cron"
    std::string RecipePath{};  // "recipe_path"
    std::int64_t Limit = 0;    // "limit"; 0: not given
    std::string PageToken{};   // "page_token"
    std::string WorkflowID{};  // "workflow_id"
    std::string RunID{};       // "run_id" (logs): one run of the workflow id; empty: its latest
    std::string From{};        // "from": RFC 3339, a backfill's first instant
    std::string To{};          // "to": RFC 3339, a backfill's last instant
    std::int64_t Attempt = 0;  // "attempt" (logs); 0: the last
    std::int64_t Offset = 0;   // "offset" (logs), in bytes
    std::int64_t Tail = 0;     // "tail" (logs): the last N bytes; 0: not given
    bool Attempts = false;     // "attempts" (history): every attempt of each run
    bool Follow = false;       // "follow" (logs): answer an event stream as the log grows
    bool Chain = true;         // "chain" (run_now): false: the run's end starts no job that waits for it
    std::string Selector{};    // "selector": a list's label selector
    std::optional<bool> Paused{};  // "paused": a list's paused filter
    std::string LastOutcome{};  // "last_outcome": a list's filter on the last run's outcome
    std::string IdPrefix{};    // "id_prefix": a list's filter on job ids
    JobSettings Settings{};    // "timezone", "overlap", ... (job_settings.h)
    // Who asks, as the access rules identified them; set by the endpoint, never read from the body.
    std::string Principal{};   // the principal's name ("" when the API is open)
    std::string Role{};        // its role: "read", "run" or "admin" ("admin" when open)
    std::vector<std::string> JobScopes{};  // the job-id globs it is limited to; {"*"}: every job
    std::optional<std::int64_t> MaxJobs{};  // the most jobs Principal may own (its max_jobs)
};

struct RunNowResponse {
    std::string SessionID{};  // "session_id"
};

// One run of a job, as the history action answers it.
// One target told of a run: "pending" (first attempt not done), "failing"
// (retrying; error: the last attempt's), "delivered" or "gave_up" (error: why).
struct NotificationRecord {
    std::string Target{};               // "target"
    std::string State{};                // "state"
    std::optional<std::string> Error{};  // "error"
    friend bool operator==(const NotificationRecord&, const NotificationRecord&) = default;
};

// One attempt of a run, as its log keeps it: when, how it ended, what it cost.
// AttemptRecord::Ended of an attempt whose end was never recorded.
inline constexpr const char* kAttemptEndLost = "lost";

struct AttemptRecord {
    std::uint32_t Attempt = 1;                     // "attempt"
    std::string StartedAt{};                       // "started_at", RFC 3339
    std::optional<std::string> EndedAt{};          // "ended_at", once ended
    std::optional<std::int64_t> DurationMs{};      // "duration_ms"
    std::optional<int> ExitCode{};                 // "exit_code", when it exited
    std::optional<int> Signal{};                   // "signal", when a signal ended it
    std::optional<std::int64_t> UserCpuMs{};       // "user_cpu_ms"
    std::optional<std::int64_t> SystemCpuMs{};     // "system_cpu_ms"
    std::optional<std::int64_t> PeakMemoryKiB{};   // "peak_memory_kib"
    std::optional<std::string> Failure{};          // "failure": why it never ran
    // "ended": "lost" when the attempt's end was never recorded (the process
    // running it stopped) but the run has gone on or closed.
    std::optional<std::string> Ended{};
    std::uint64_t LogSize = 0;                     // "log_size": bytes written
    std::string Process{};                         // "process" that ran it
    friend bool operator==(const AttemptRecord&, const AttemptRecord&) = default;
};

struct RunRecord {
    std::string WorkflowID{};               // "workflow_id"
    std::string RunID{};                    // "run_id"
    std::string Kind{};                     // "kind": "scheduled", "manual" or "chained"
    std::string Status{};                   // "status"
    std::string StartedAt{};                // "started_at"
    std::optional<std::string> ClosedAt{};  // "closed_at"
    std::optional<std::string> SessionID{}; // "session_id", of a completed run
    std::optional<std::string> Failure{};   // "failure", of a failed run
    std::optional<std::vector<NotificationRecord>> Notifications{};  // "notifications", of a run that told targets
    std::optional<AttemptRecord> LastAttempt{};                      // "last_attempt", when its log is kept here
    std::optional<std::vector<AttemptRecord>> Attempts{};            // "attempts", when asked for
    bool Late = false;                      // "late": true, of a run found late (late_after)
    bool Slow = false;                      // "slow": true, of a run found slow (slow_after)
    std::optional<std::vector<std::string>> TriggeredBy{};  // "triggered_by": of a chained run, the runs that started it
};

// A page of a list asked with a limit: where the next one begins, when more
// follow (the jobs themselves are the answer's).
struct ListPageResponse {
    std::string NextPageToken{};  // "next_page_token"
};

// Who asks, as whoami answers it.
struct WhoAmIResponse {
    std::string Principal{};              // "principal": "" when the API is open
    std::string Role{};                   // "role"
    std::vector<std::string> Jobs{};      // "jobs": the job-id globs it may see and touch, always written
};

struct HistoryResponse {
    std::vector<RunRecord> Runs{};  // "runs", always written
    std::string NextPageToken{};    // "next_page_token"
};

struct CancelResponse {
    std::vector<std::string> WorkflowIDs{};  // "workflow_ids", always written
};

// The firings a backfill runs, as the server reckons them.
struct BackfillResponse {
    std::vector<std::string> FiringTimes{};  // "firing_times", RFC 3339 in UTC, always written
};

// One stretch of an attempt's output under its stream, or a gap: the bytes
// dropped between the kept head and tail.
struct LogPiece {
    std::string Stream{};      // "stream": stdout or stderr; empty for a gap
    std::uint64_t Offset = 0;  // "offset"
    std::string Text{};        // "text"
    std::uint64_t Gap = 0;     // "gap": bytes dropped at offset (a gap only)
};

struct LogsResponse {
    std::string WorkflowID{};       // "workflow_id"
    std::string RunID{};            // "run_id"
    std::uint32_t Attempts = 1;     // "attempts": how many the run has so far
    std::vector<LogPiece> Chunks{}; // "chunks", always written
    std::uint64_t Offset = 0;       // "offset"
    std::uint64_t NextOffset = 0;   // "next_offset"
    std::uint64_t Size = 0;         // "size": every byte the attempt wrote so far
    bool Truncated = false;         // "truncated": its middle was dropped
    std::uint64_t Dropped = 0;      // "dropped"
    bool Complete = false;          // "complete": the attempt has ended
    AttemptRecord Cost{};           // written inline: attempt, started_at, exit_code, ...
};

using ActionData = std::variant<RunNowResponse, HistoryResponse, CancelResponse, BackfillResponse, LogsResponse,
                                ListPageResponse, WhoAmIResponse>;

struct JobStatus {
    std::string ID{};                      // "id"
    std::string CronExpr{};                // "cron"
    std::string RecipePath{};              // "recipe_path"
    std::optional<std::string> LastRun{};  // "last_run"
    // "last_outcome", in a listing: how the last run that ended ended (completed,
    // failed, canceled, timed_out); unset while none has ended.
    std::optional<std::string> LastOutcome{};
    std::optional<std::string> NextRun{};  // "next_run"
    bool CurrentlyRunning = false;         // "currently_running"
    bool Paused = false;                   // "paused"
    LocalTime CreatedAt{};                 // "created_at"
    JobSettings Settings{};                // the set ones, under their own names
    std::optional<std::string> PausedNote{};  // "paused_note": why the server paused the job
    std::vector<std::string> WaitedBy{};      // "waited_by": the listed jobs that wait for this one (when any)
};

struct JobResponse {
    bool Success = false;                  // "success"
    std::string Message{};                 // "message"
    std::vector<JobStatus> Jobs{};         // "jobs"
    std::optional<ActionData> Data{};      // "data"
    // "complete", list only: whether every page of the server's listing was
    // read. Written only when false (jobs may be missing; the message says
    // why): a complete answer keeps the fields every answer has.
    bool Complete = true;
};

// The answer body: compact JSON followed by "\n".
std::string WriteJobResponse(const JobResponse& resp);
// One chunk of a log as `logs` answers it: {"stream","offset","text"}, or {"gap","offset"}.
std::string WriteLogPiece(const LogPiece& piece);

// The health answer body, {"status":"healthy"} followed by "\n".
std::string_view HealthAnswer();

// A /jobs body as read: the request, and whether its settings have the types
// they take. `settings` fails naming the first setting of the wrong type
// ("Invalid max_runs: ..."), and `request.Settings` is then empty; their values
// are not checked (ValidateJobSettings).
struct JobBody {
    JobRequest request{};
    platform::Result<void> settings{};
};

// The body read in one pass, or the reader's failure, whose text ("EOF" for
// an empty body, "unexpected EOF" for a cut one, ...) the endpoint puts after
// "Invalid JSON: ".
platform::Result<JobBody> ReadJobBody(std::string_view body);

}  // namespace drelk::api
