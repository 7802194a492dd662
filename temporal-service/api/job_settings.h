// A job's own settings: how its schedule fires and how each run is limited.
//
//   // the request reader keeps each key of SettingKeys() it finds as a JSON value
//   auto s = ReadSettingValues(values);         // types: "Invalid max_runs: ..." naming the field
//   if (auto ok = ValidateJobSettings(*s); !ok) return failure(ok.error().text());
//   std::string json;
//   AppendJobSettings(json, *s);                // ,"timezone":"Europe/Berlin","overlap":...
//
// Every setting is optional and remembers how a request gave it: absent (its
// key not there, or for create a null), cleared (null, which an update reads as
// "back to the default") or set. Values are kept as given (a duration's text,
// "90m", stays "90m") and written back that way, so that a listing shows what
// the job was created with. The typed values (ParsedDuration, ParsedTime,
// OverlapOf) are read from those texts by the mapping onto the schedule.
//
// JSON names: timezone, overlap, catchup_window, jitter, start_at, end_at,
// pause_on_failure, max_runs, timeout, retries, notify, notify_on, log_limit,
// log_retention, late_after, slow_after, labels, after. Keys match as the request
// reader matches them (exactly, else without regard to ASCII case; the last
// occurrence wins); other keys are not looked at.
//
// Pure functions; no shared state. Time zones are read from the system's
// tzdata (Debian `tzdata`), as Abseil finds it.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>
#include <boost/json/fwd.hpp>
#include <span>

#include "platform/base/error.h"

namespace drelk::api {

// One setting as a request or a stored job gives it.
template <class T>
struct Setting {
    bool given = false;        // its key was there (with a value or null)
    std::optional<T> value{};  // given and no value: null, to clear

    bool set() const { return value.has_value(); }
    bool cleared() const { return given && !value; }
    friend bool operator==(const Setting&, const Setting&) = default;
};

// A job's labels, key to value. In a stored job every value is there; in an
// update a key given null removes that one label (see Merged).
using LabelSet = std::map<std::string, std::optional<std::string>, std::less<>>;

// One job this job waits for, and the way it must finish: "success",
// "failure" or "always" (chains/ reads the words and checks the graph).
struct AfterLink {
    std::string Job{};  // "job"
    std::string On{};   // "on"
    friend bool operator==(const AfterLink&, const AfterLink&) = default;
};

// A job waits for at most this many others.
inline constexpr std::size_t kMaxAfterLinks = 20;

struct JobSettings {
    Setting<std::string> Timezone{};       // "timezone": an IANA name
    Setting<std::string> Overlap{};        // "overlap": skip, buffer_one, ...
    Setting<std::string> CatchupWindow{};  // "catchup_window": a duration, >= 10s
    Setting<std::string> Jitter{};         // "jitter": a duration, >= 0
    Setting<std::string> StartAt{};        // "start_at": RFC 3339
    Setting<std::string> EndAt{};          // "end_at": RFC 3339, after start_at
    Setting<bool> PauseOnFailure{};        // "pause_on_failure"
    Setting<std::int64_t> MaxRuns{};       // "max_runs": >= 1
    Setting<std::string> Timeout{};        // "timeout": each attempt's limit, >= 1s
    Setting<std::int64_t> Retries{};       // "retries": attempts, 1 .. 2^31-1
    Setting<std::vector<std::string>> Notify{};  // "notify": target names (DRELK_NOTIFY_FILE)
    Setting<std::string> NotifyOn{};       // "notify_on": failure (default), always, change
    Setting<std::int64_t> LogLimit{};      // "log_limit": bytes kept of each end of an attempt's output
    Setting<std::string> LogRetention{};   // "log_retention": "50 runs", "720h" or "50 runs, 720h"
    Setting<std::string> LateAfter{};      // "late_after": a run.late past the nominal time, >= 1s
    Setting<std::string> SlowAfter{};      // "slow_after": a run.slow past the run's start, >= 1s
    Setting<LabelSet> Labels{};              // "labels": {"team":"data",...}

    Setting<std::vector<AfterLink>> After{};  // "after": [{"job":..,"on":..}], the jobs it waits for

    // True when no setting is set (cleared ones count as not set).
    bool NoneSet() const;
    friend bool operator==(const JobSettings&, const JobSettings&) = default;
};

// Values the server applies when a setting is not set.
inline constexpr std::string_view kDefaultOverlap = "skip";
inline constexpr std::string_view kDefaultTimeout = "2h";
inline constexpr std::int64_t kDefaultRetries = 3;
// The server refuses a shorter catch-up window.
inline constexpr absl::Duration kMinCatchupWindow = absl::Seconds(10);

// The overlap words, in the order the refusal lists them.
enum class Overlap { Skip, BufferOne, BufferAll, CancelOther, TerminateOther, AllowAll };
// Each refuses a text it cannot read with the reason, the text quoted:
//   "terminate" is not one of "skip", "buffer_one", ...
[[nodiscard]] platform::Result<Overlap> OverlapOf(std::string_view word);

// A duration as Go writes one ("90s", "1h30m", "250ms"), Abseil's reading.
[[nodiscard]] platform::Result<absl::Duration> ParsedDuration(std::string_view text);
// How long a job's run output is kept: the newest `runs` runs (0: any number)
// and none older than `age` (zero: any age).
struct LogRetention {
    std::int64_t runs = 0;
    absl::Duration age = absl::ZeroDuration();
};
// "50 runs", "720h", or both joined by a comma ("50 runs, 720h").
std::optional<LogRetention> ParsedLogRetention(std::string_view text);
// The most of each end of an attempt's output a job may keep.
inline constexpr std::int64_t kMaxLogLimit = std::int64_t{1} << 30;

// An RFC 3339 time with an optional fraction ("2026-01-02T15:04:05Z",
// "2026-01-02T16:04:05.5+01:00").
[[nodiscard]] platform::Result<absl::Time> ParsedTime(std::string_view text);

// The settings' JSON keys, in declaration order: the request reader keeps
// the value of each it finds, for ReadSettingValues.
inline constexpr std::size_t kSettingCount = 18;
std::span<const std::string_view, kSettingCount> SettingKeys();

// The settings given by a request, one value per key of SettingKeys() (empty
// where the key is absent), with their types checked and their values not:
// the first value of the wrong type fails naming the field and what it takes
// ("Invalid max_runs: "5" is not a positive whole number"). A null is kept as
// `cleared`.
[[nodiscard]] platform::Result<JobSettings> ReadSettingValues(std::span<const std::optional<boost::json::value>> values);

// Checks the values that are set, and that end_at is after start_at when both
// are: for an update, call it on the merged settings (Merged) so that a new
// end is checked against a kept start. The first bad value fails with a text
// that names the field and what it takes:
//   Invalid timezone: "Mars/Olympus" is not a known IANA time zone such as "Europe/Berlin"
//   Invalid catchup_window: "5s" is under the server's minimum of 10s
// For `after` it checks the list's own shape (its length, each "on" word, a
// job named twice); the jobs it names are checked against the whole graph by
// chains/.
[[nodiscard]] platform::Result<void> ValidateJobSettings(const JobSettings& settings);

// `kept` with `change` applied: a set value replaces, a null clears, an absent
// one keeps. Labels merge key by key: a given label is set, one given null
// removed, the others kept (`"labels": null` clears them all); no label left
// is no setting. The result holds only set or absent settings.
JobSettings Merged(const JobSettings& kept, const JobSettings& change);

// Why `key` is no label key, and the offset in it of the character at fault;
// nullopt for a good key. A key is a name of at most 63 characters of
// [A-Za-z0-9._-] beginning and ending with a letter or digit, with an
// optional prefix of at most 253 characters (a DNS subdomain: lowercase
// letters, digits, '-' and '.', beginning and ending alphanumeric) and '/'.
struct LabelProblem {
    std::size_t at;
    std::string why;
};
std::optional<LabelProblem> LabelKeyProblem(std::string_view key);
// The same for a value: empty, or a name as above.
std::optional<LabelProblem> LabelValueProblem(std::string_view value);

// The set labels as "key=value" terms, in key order (the server's index of them).
std::vector<std::string> LabelTerms(const JobSettings& settings);

// The set settings as JSON members, each with its leading comma
// (`,"timezone":"UTC","max_runs":5`), in declaration order; nothing when none
// is set.
void AppendJobSettings(std::string& out, const JobSettings& settings);

// The set settings as one JSON object ("{}" when none is set).
std::string JobSettingsJson(const JobSettings& settings);

// Settings read from a JSON object's text as AppendJobSettings wrote them
// (a stored job's): types are checked, values are not (a time zone that a
// later tzdata dropped still lists as it was given).
[[nodiscard]] platform::Result<JobSettings> ReadStoredJobSettings(std::string_view objectJson);

}  // namespace drelk::api
