/*
 * Checks a job's settings from the JSON of a request through merging and validation to the JSON of
 * a listing or a stored job. The accepting and the refusing table both send their bodies through
 * readSettings, which returns either the settings or the first error met, so a row differs from
 * another only in its body and its expected outcome. The merge tests skip the JSON and build their
 * settings by hand with set() and cleared(), because the difference between an absent, a cleared
 * and a set value is what they are about. The writing tests go the other way, from settings to
 * exact text and back. No test leaves state for another, so they can run in any order.
 */
#include "temporal-service/api/job_settings.h"

#include <gtest/gtest.h>

#include "temporal-service/api/records.h"

// g++ 12 reports the std::optional<std::string> members of the case tables
// below as maybe uninitialized (a known false positive of its -O1 flow analysis).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace drelk::api {
namespace {

// The settings of a request body, read as the endpoint reads them: types
// by the request reader, then values.
platform::Result<JobSettings> readSettings(std::string_view body) {
    // The outcome has two levels: `read` itself, and `read->settings` inside it. Both are checked
    // before the settings are used, because a body can be readable as a whole while one of its
    // settings has the wrong type.
    auto read = ReadJobBody(body);
    // `read` is not const so that its error can be moved out here and on the next line; the text
    // reaches the test unchanged.
    if (!read) return platform::fail(std::move(read.error()));
    // A wrong type ends here, as with {"timezone":5}. A text that is merely a bad value, such as
    // "Mars/Olympus", passes this step and is refused by the validation below.
    if (!read->settings) return platform::fail(std::move(read->settings.error()));
    // Nothing is merged in before this, so start_at and end_at are compared only when the same
    // body gives both. An update's check against a kept start has its own test further down.
    if (auto ok = ValidateJobSettings(read->request.Settings); !ok) return platform::fail(std::move(ok.error()));
    // The settings are returned as read, with cleared ones still marked as given. Passing them
    // through Merged first would turn each null into an absent setting, and the rows expecting
    // cleared() would fail.
    return read->request.Settings;
}

// T follows the argument, so a string literal needs set<std::string>("UTC") and a number
// set<std::int64_t>(5): plain set(5) would make a Setting<int>, which does not convert to the
// field's type. A bool can be left to deduction.
template <class T>
Setting<T> set(T v) {
    // Both members are filled because the defaulted equality compares both. A value with `given`
    // left false would not equal what the reader produces for the same text.
    return Setting<T>{.given = true, .value = std::move(v)};
}
// There is no argument to deduce T from, so each call names it, and it must match the field's own
// type.
template <class T>
Setting<T> cleared() {
    // This differs from a default Setting only in `given`, which is what tells a null in the body
    // from a key that is not there.
    return Setting<T>{.given = true, .value = std::nullopt};
}

// Each row lists only the settings its body gives; the rest stay absent and are compared too, so a
// reader that filled in a default such as "skip" or "2h" would fail. Some rows pin a conversion:
// 5.0 is accepted as the whole number 5, and an `after` entry without "on" comes back as
// "success". Others sit on a limit, such as 10s for catchup_window, 2147483647 for retries and
// 1073741824 for log_limit.
TEST(JobSettings, ReadsEveryFieldAsGiven) {
    // Designated initializers must follow the declaration order of JobSettings, whatever the order
    // of keys in the body. That is why PauseOnFailure stands before MaxRuns in the row that clears
    // three settings.
    struct Case {
        std::string body;
        // An empty {} here means that no setting was given at all, which is not the same as
        // settings that were cleared.
        JobSettings want;
    } cases[] = {
        {R"({"action":"create"})", {}},
        {R"({"timezone":"Europe/Berlin"})", {.Timezone = set<std::string>("Europe/Berlin")}},
        {R"({"timezone":"UTC"})", {.Timezone = set<std::string>("UTC")}},
        {R"({"overlap":"skip"})", {.Overlap = set<std::string>("skip")}},
        {R"({"overlap":"buffer_one"})", {.Overlap = set<std::string>("buffer_one")}},
        {R"({"overlap":"buffer_all"})", {.Overlap = set<std::string>("buffer_all")}},
        {R"({"overlap":"cancel_other"})", {.Overlap = set<std::string>("cancel_other")}},
        {R"({"overlap":"terminate_other"})", {.Overlap = set<std::string>("terminate_other")}},
        {R"({"overlap":"allow_all"})", {.Overlap = set<std::string>("allow_all")}},
        {R"({"catchup_window":"10s"})", {.CatchupWindow = set<std::string>("10s")}},
        {R"({"catchup_window":"1h30m"})", {.CatchupWindow = set<std::string>("1h30m")}},
        {R"({"jitter":"0s"})", {.Jitter = set<std::string>("0s")}},
        {R"({"jitter":"90s"})", {.Jitter = set<std::string>("90s")}},
        {R"({"start_at":"2026-01-02T15:04:05Z"})", {.StartAt = set<std::string>("2026-01-02T15:04:05Z")}},
        {R"({"end_at":"2026-01-02T15:04:05.25+01:00"})", {.EndAt = set<std::string>("2026-01-02T15:04:05.25+01:00")}},
        {R"({"start_at":"2026-01-01T00:00:00Z","end_at":"2026-01-01T00:00:01Z"})",
         {.StartAt = set<std::string>("2026-01-01T00:00:00Z"), .EndAt = set<std::string>("2026-01-01T00:00:01Z")}},
        {R"({"pause_on_failure":true})", {.PauseOnFailure = set(true)}},
        {R"({"pause_on_failure":false})", {.PauseOnFailure = set(false)}},
        {R"({"max_runs":1})", {.MaxRuns = set<std::int64_t>(1)}},
        {R"({"max_runs":5.0})", {.MaxRuns = set<std::int64_t>(5)}},
        {R"({"timeout":"30m"})", {.Timeout = set<std::string>("30m")}},
        {R"({"timeout":"1s"})", {.Timeout = set<std::string>("1s")}},
        {R"({"retries":1})", {.Retries = set<std::int64_t>(1)}},
        {R"({"retries":2147483647})", {.Retries = set<std::int64_t>(2147483647)}},
        // null: cleared (an update's "back to the default").
        {R"({"timezone":null,"max_runs":null,"pause_on_failure":null})",
         {.Timezone = cleared<std::string>(), .PauseOnFailure = cleared<bool>(), .MaxRuns = cleared<std::int64_t>()}},
        // Keys as the request reader matches them; the last occurrence wins.
        {R"({"TimeZone":"UTC"})", {.Timezone = set<std::string>("UTC")}},
        {R"({"retries":2,"retries":4})", {.Retries = set<std::int64_t>(4)}},
        {R"({"notify":["ops","chat"]})", {.Notify = set<std::vector<std::string>>({"ops", "chat"})}},
        {R"({"notify":[]})", {.Notify = set<std::vector<std::string>>({})}},
        {R"({"notify":null})", {.Notify = cleared<std::vector<std::string>>()}},
        {R"({"notify_on":"change"})", {.NotifyOn = set<std::string>("change")}},
        {R"({"log_limit":0})", {.LogLimit = set<std::int64_t>(0)}},
        {R"({"log_limit":1073741824})", {.LogLimit = set<std::int64_t>(1073741824)}},
        {R"({"log_retention":"50 runs"})", {.LogRetention = set<std::string>("50 runs")}},
        {R"({"log_retention":"1 run, 720h"})", {.LogRetention = set<std::string>("1 run, 720h")}},
        {R"({"log_retention":"90m"})", {.LogRetention = set<std::string>("90m")}},
        {R"({"late_after":"5m","slow_after":"1h30m"})", {.LateAfter = set<std::string>("5m"), .SlowAfter = set<std::string>("1h30m")}},
        {R"({"after":[{"job":"extract","on":"failure"},{"job":"load"}]})",
         {.After = set<std::vector<AfterLink>>({{"extract", "failure"}, {"load", "success"}})}},
        {R"({"after":[]})", {.After = set<std::vector<AfterLink>>({})}},
        {R"({"after":null})", {.After = cleared<std::vector<AfterLink>>()}},
        {R"({"retries":2,"RETRIES":null})", {.Retries = cleared<std::int64_t>()}},
        // Only the first value counts.
        {R"({"retries":2} {"retries":"x"})", {.Retries = set<std::int64_t>(2)}},
    };
    // One loop serves every row, so a new case needs only a new row.
    for (const Case& c : cases) {
        // The trace lasts for one pass of the loop and adds the body to a failure's output;
        // without it a failure would not tell which row it came from.
        SCOPED_TRACE(c.body);
        auto got = readSettings(c.body);
        // This has to be an ASSERT, since the next line dereferences the result. A failure leaves
        // the whole test, so later rows are not run; the error text is only evaluated when the
        // check fails.
        ASSERT_TRUE(got) << got.error().text();
        // Texts are compared as given, not by meaning: "90m" and "1h30m" are the same duration but
        // would not be equal here.
        EXPECT_EQ(*got, c.want);
    }
}

// Wrong types and bad values share this table, because a caller sees one kind of message for both.
// Several rows sit just past a limit: 9999ms against 10s, 2147483648 against 2147483647, 21 jobs
// against 20. Others pin less obvious rules: "inf" is refused although Abseil can parse it,
// overlap words are case-sensitive although keys are not, and 1e30 is quoted back as 1e+30 because
// the parsed number is written out again, not the original text.
TEST(JobSettings, RefusesBadValuesNamingTheField) {
    // In the row with start_at "2026-01-02T01:00:00+01:00" and end_at "2026-01-02T00:00:00Z" both
    // texts name the same instant. It is refused, which shows that times are compared as instants
    // and that an equal end does not count as after the start.
    struct Case {
        std::string body;
        // The full text a caller gets, including the field's name and the quoted value. A text
        // value appears in quotes and a number without them, so "5" and 5 can be told apart.
        std::string message;
    } cases[] = {
        {R"({"timezone":"Mars/Olympus"})",
         R"(Invalid timezone: "Mars/Olympus" is not a known IANA time zone such as "Europe/Berlin")"},
        {R"({"timezone":""})", R"(Invalid timezone: "" is not a known IANA time zone such as "Europe/Berlin")"},
        {R"({"timezone":"localtime"})",
         R"(Invalid timezone: "localtime" is not a known IANA time zone such as "Europe/Berlin")"},
        {R"({"timezone":"/etc/passwd"})",
         R"(Invalid timezone: "/etc/passwd" is not a known IANA time zone such as "Europe/Berlin")"},
        {R"({"timezone":5})", R"(Invalid timezone: 5 is not an IANA time zone name such as "Europe/Berlin")"},
        {R"({"overlap":"sometimes"})",
         R"(Invalid overlap: "sometimes" is not one of skip, buffer_one, buffer_all, cancel_other, terminate_other, allow_all)"},
        {R"({"overlap":"SKIP"})",
         R"(Invalid overlap: "SKIP" is not one of skip, buffer_one, buffer_all, cancel_other, terminate_other, allow_all)"},
        {R"({"catchup_window":"5s"})", R"(Invalid catchup_window: "5s" is under the server's minimum of 10s)"},
        {R"({"catchup_window":"9999ms"})", R"(Invalid catchup_window: "9999ms" is under the server's minimum of 10s)"},
        {R"({"catchup_window":"ten minutes"})",
         R"(Invalid catchup_window: "ten minutes" is not a duration such as "90s", "15m" or "1h30m")"},
        {R"({"catchup_window":600})",
         R"(Invalid catchup_window: 600 is not a duration such as "90s", "15m" or "1h30m")"},
        {R"({"jitter":"-1s"})", R"(Invalid jitter: "-1s" is under zero)"},
        {R"({"jitter":"inf"})", R"(Invalid jitter: "inf" is not a duration such as "90s", "15m" or "1h30m")"},
        {R"({"jitter":"5"})", R"(Invalid jitter: "5" is not a duration such as "90s", "15m" or "1h30m")"},
        {R"({"start_at":"tomorrow"})",
         R"(Invalid start_at: "tomorrow" is not an RFC 3339 time such as "2026-01-02T15:04:05Z")"},
        {R"({"start_at":"2026-01-02 15:04:05"})",
         R"(Invalid start_at: "2026-01-02 15:04:05" is not an RFC 3339 time such as "2026-01-02T15:04:05Z")"},
        {R"({"end_at":"2026-01-02T15:04:05"})",
         R"(Invalid end_at: "2026-01-02T15:04:05" is not an RFC 3339 time such as "2026-01-02T15:04:05Z")"},
        {R"({"end_at":1767366245})",
         R"(Invalid end_at: 1767366245 is not an RFC 3339 time such as "2026-01-02T15:04:05Z")"},
        {R"({"start_at":"2026-01-02T00:00:00Z","end_at":"2026-01-01T00:00:00Z"})",
         R"(Invalid end_at: "2026-01-01T00:00:00Z" is not after start_at "2026-01-02T00:00:00Z")"},
        {R"({"start_at":"2026-01-02T01:00:00+01:00","end_at":"2026-01-02T00:00:00Z"})",
         R"(Invalid end_at: "2026-01-02T00:00:00Z" is not after start_at "2026-01-02T01:00:00+01:00")"},
        {R"({"pause_on_failure":"yes"})", R"(Invalid pause_on_failure: "yes" is not true or false)"},
        {R"({"pause_on_failure":1})", R"(Invalid pause_on_failure: 1 is not true or false)"},
        {R"({"max_runs":0})", R"(Invalid max_runs: 0 is not a positive whole number)"},
        {R"({"max_runs":-3})", R"(Invalid max_runs: -3 is not a positive whole number)"},
        {R"({"max_runs":1.5})", R"(Invalid max_runs: 1.5 is not a positive whole number)"},
        {R"({"max_runs":1e30})", R"(Invalid max_runs: 1e+30 is not a positive whole number)"},
        {R"({"max_runs":"5"})", R"(Invalid max_runs: "5" is not a positive whole number)"},
        {R"({"max_runs":18446744073709551615})", R"(Invalid max_runs: 18446744073709551615 is too large)"},
        {R"({"timeout":"500ms"})", R"(Invalid timeout: "500ms" is under the minimum of 1s)"},
        {R"({"timeout":"2 hours"})", R"(Invalid timeout: "2 hours" is not a duration such as "90s", "15m" or "1h30m")"},
        {R"({"retries":0})", R"(Invalid retries: 0 is not a positive whole number)"},
        {R"({"retries":2147483648})", R"(Invalid retries: 2147483648 is over the maximum of 2147483647)"},
        {R"({"retries":true})", R"(Invalid retries: true is not a positive whole number)"},
        {R"({"notify":"ops"})", R"(Invalid notify: "ops" is not a list of target names such as ["ops"])"},
        {R"({"notify":["ops",1]})", R"(Invalid notify: ["ops",1] is not a list of target names such as ["ops"])"},
        {R"({"notify":[""]})", R"(Invalid notify: a target name is empty)"},
        {R"({"notify_on":"sometimes"})", R"(Invalid notify_on: "sometimes" is not one of failure, always, change)"},
        {R"({"notify_on":true})", R"(Invalid notify_on: true is not one of failure, always, change)"},
        {R"({"log_limit":-1})", R"(Invalid log_limit: -1 is not a whole number of bytes from 0 to 1073741824)"},
        {R"({"log_limit":1073741825})",
         R"(Invalid log_limit: 1073741825 is not a whole number of bytes from 0 to 1073741824)"},
        {R"({"log_limit":"1MiB"})", R"(Invalid log_limit: "1MiB" is not a whole number of bytes from 0 to 1073741824)"},
        {R"({"log_retention":"0 runs"})",
         R"(Invalid log_retention: "0 runs" is not a count of runs and/or a duration such as "50 runs", "720h" or "50 runs, 720h")"},
        {R"({"log_retention":"5 runs, 6 runs"})",
         R"(Invalid log_retention: "5 runs, 6 runs" is not a count of runs and/or a duration such as "50 runs", "720h" or "50 runs, 720h")"},
        {R"({"log_retention":"720h,"})",
         R"(Invalid log_retention: "720h," is not a count of runs and/or a duration such as "50 runs", "720h" or "50 runs, 720h")"},
        {R"({"log_retention":"forever"})",
         R"(Invalid log_retention: "forever" is not a count of runs and/or a duration such as "50 runs", "720h" or "50 runs, 720h")"},
        {R"({"log_retention":""})",
         R"(Invalid log_retention: "" is not a count of runs and/or a duration such as "50 runs", "720h" or "50 runs, 720h")"},
        {R"({"late_after":"999ms"})", R"(Invalid late_after: "999ms" is under the minimum of 1s)"},
        {R"({"late_after":"-5m"})", R"(Invalid late_after: "-5m" is under the minimum of 1s)"},
        {R"({"slow_after":"a while"})", R"(Invalid slow_after: "a while" is not a duration such as "90s", "15m" or "1h30m")"},
        {R"({"slow_after":3600})", R"(Invalid slow_after: 3600 is not a duration such as "90s", "15m" or "1h30m")"},
        {R"({"labels":["team=data"]})",
         R"(Invalid labels: ["team=data"] is not an object of label keys to texts such as {"team":"data"})"},
        {R"({"labels":{"team":5}})",
         R"(Invalid labels: {"team":5} is not an object of label keys to texts such as {"team":"data"})"},
        {R"({"labels":{"":"x"}})", R"(Invalid labels: "": a label key is empty)"},
        {R"({"labels":{"team data":"x"}})",
         R"(Invalid labels: "team data": a label key takes only letters, digits, '-', '_' and '.')"},
        {R"({"labels":{"_team":"x"}})", R"(Invalid labels: "_team": a label key begins with a letter or digit)"},
        {R"({"labels":{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":"x"}})",
         R"(Invalid labels: "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": a label key is at most 63 characters)"},
        {R"({"labels":{"Example.com/team":"x"}})",
         R"(Invalid labels: "Example.com/team": a label key's prefix takes only lowercase letters, digits, '-' and '.')"},
        {R"({"labels":{"team":"data science"}})",
         R"(Invalid labels: "data science" of "team": a label value takes only letters, digits, '-', '_' and '.')"},
        {R"({"labels":{"team":"data-"}})", R"(Invalid labels: "data-" of "team": a label value ends with a letter or digit)"},
        {R"({"after":"extract"})", R"(Invalid after: "extract" is not a list of jobs such as [{"job":"extract","on":"success"}])"},
        {R"({"after":["extract"]})", R"(Invalid after: ["extract"] is not a list of jobs such as [{"job":"extract","on":"success"}])"},
        {R"({"after":[{"job":1}]})", R"(Invalid after: [{"job":1}] is not a list of jobs such as [{"job":"extract","on":"success"}])"},
        {R"({"after":[{"job":""}]})", R"(Invalid after: a job id is empty)"},
        {R"({"after":[{"job":"a","on":"done"}]})", R"(Invalid after: on "done" for job "a" is not one of success, failure, always)"},
        {R"({"after":[{"job":"a"},{"job":"a","on":"failure"}]})", R"(Invalid after: job "a" is named twice)"},
        {R"({"after":[{"job":"1"},{"job":"2"},{"job":"3"},{"job":"4"},{"job":"5"},{"job":"6"},{"job":"7"},)"
         R"({"job":"8"},{"job":"9"},{"job":"10"},{"job":"11"},{"job":"12"},{"job":"13"},{"job":"14"},)"
         R"({"job":"15"},{"job":"16"},{"job":"17"},{"job":"18"},{"job":"19"},{"job":"20"},{"job":"21"}]})",
         R"(Invalid after: 21 jobs are over the maximum of 20)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = readSettings(c.body);
        // Leaves the test when a bad body was accepted, since there would be no error to read on
        // the next line.
        ASSERT_FALSE(got);
        // The whole message is compared, so any rewording in the reader or the validation has to
        // be made in this table as well.
        EXPECT_EQ(got.error().text(), c.message);
    }
}

// These parsers take a bare text and know no field, so their refusals lack the "Invalid <field>: "
// beginning seen in the table above.
TEST(JobSettings, ParsesTypedValues) {
    EXPECT_EQ(ParsedDuration("1h30m").value(), absl::Minutes(90));
    EXPECT_EQ(ParsedDuration("250ms").value(), absl::Milliseconds(250));
    // 16:04:05 at +01:00 is 15:04:05 UTC, which is 1767366245 seconds after the Unix epoch;
    // ignoring the offset would give a result 3600 seconds too high.
    EXPECT_EQ(ParsedTime("2026-01-02T16:04:05+01:00").value(), absl::FromUnixSeconds(1767366245));
    // The same instant written in UTC plus half a second, so a fraction that was dropped or
    // rounded would show.
    EXPECT_EQ(ParsedTime("2026-01-02T15:04:05.5Z").value(), absl::FromUnixSeconds(1767366245) + absl::Milliseconds(500));
    EXPECT_EQ(OverlapOf("terminate_other").value(), Overlap::TerminateOther);
    // A refusal says why, naming the text.
    EXPECT_EQ(ParsedDuration("x").error().text(), R"("x" is not a duration such as "90s", "15m" or "1h30m")");
    EXPECT_EQ(ParsedTime("noon").error().text(), R"("noon" is not an RFC 3339 time such as "2026-01-02T15:04:05Z")");
    // Only the beginning is compared, which leaves the list of accepted words that follows free to
    // change without touching this test. A prefix of a real word, here of "terminate_other", must
    // not match.
    EXPECT_TRUE(OverlapOf("terminate").error().text().starts_with(R"("terminate" is not )"));
}

// Four settings meet a change that covers each way they can combine: Timezone is replaced, Overlap
// and Timeout are kept because the change does not name them, Jitter is new, MaxRuns is cleared
// from 5, and Retries is cleared although it was never kept.
TEST(JobSettings, MergesAnUpdateIntoTheKeptSettings) {
    const JobSettings kept{.Timezone = set<std::string>("UTC"),
                           .Overlap = set<std::string>("buffer_one"),
                           .MaxRuns = set<std::int64_t>(5),
                           .Timeout = set<std::string>("30m")};
    const JobSettings change{.Timezone = set<std::string>("Asia/Tokyo"),
                             .Jitter = set<std::string>("5s"),
                             .MaxRuns = cleared<std::int64_t>(),
                             .Retries = cleared<std::int64_t>()};
    // MaxRuns and Retries are left out, so they must be absent and not cleared: a merged result
    // holds no trace of the null that removed a value.
    const JobSettings want{.Timezone = set<std::string>("Asia/Tokyo"),
                           .Overlap = set<std::string>("buffer_one"),
                           .Jitter = set<std::string>("5s"),
                           .Timeout = set<std::string>("30m")};
    EXPECT_EQ(Merged(kept, change), want);
    // An empty change must be a no-op, so an update that names no settings leaves the job's own as
    // they were.
    EXPECT_EQ(Merged(kept, JobSettings{}), kept);
    // Clearing something that was never kept must also end as absent. Comparing with a default
    // Setting checks `given` as well, which looking at the value alone would miss.
    EXPECT_TRUE(Merged(JobSettings{}, change).MaxRuns == Setting<std::int64_t>{});
    // Clears all four kept settings at once. NoneSet counts cleared ones as not set, so this
    // proves that the values are gone, while the comparison with `want` above proves that they end
    // as absent.
    EXPECT_TRUE(Merged(kept, JobSettings{.Timezone = cleared<std::string>(), .Overlap = cleared<std::string>(),
                                         .MaxRuns = cleared<std::int64_t>(), .Timeout = cleared<std::string>()})
                    .NoneSet());
}

// Labels are the one setting merged entry by entry and not replaced as a whole, so a change can
// touch one label without repeating the others.
TEST(JobSettings, MergesLabelsKeyByKey) {
    // The element type spells out the map's own value type, pair<const std::string,
    // optional<std::string>>, so that a row can write {"env", std::nullopt} for a label given null
    // next to ones with text.
    const auto labels = [](std::initializer_list<std::pair<const std::string, std::optional<std::string>>> l) {
        // The result is always a set setting, even for an empty list. That keeps `"labels": {}`,
        // which changes nothing, apart from cleared<LabelSet>(), which stands for `"labels": null`
        // and removes them all.
        return set<LabelSet>(LabelSet(l));
    };
    const JobSettings kept{.Labels = labels({{"team", "data"}, {"env", "prod"}})};
    struct Case {
        const char* what;
        Setting<LabelSet> change;
        // An empty {} expects the setting to be absent, not a set but empty map; this is the case
        // once the last label has been removed.
        Setting<LabelSet> want;
    } cases[] = {
        {"absent keeps them", {}, kept.Labels},
        {"a new key joins, a given one changes",
         labels({{"tier", "web"}, {"env", "qa"}}),
         labels({{"team", "data"}, {"env", "qa"}, {"tier", "web"}})},
        {"a key given null goes", labels({{"env", std::nullopt}}), labels({{"team", "data"}})},
        {"a missing key given null changes nothing", labels({{"x", std::nullopt}}), kept.Labels},
        {"the last label removed leaves no setting", labels({{"env", std::nullopt}, {"team", std::nullopt}}), {}},
        {"null clears them all", cleared<LabelSet>(), {}},
        {"an empty object changes nothing", labels({}), kept.Labels},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only Labels is compared, and `kept` is const, so every row starts from the same two
        // labels: team=data and env=prod.
        EXPECT_EQ(Merged(kept, JobSettings{.Labels = c.change}).Labels, c.want);
    }
    // A create's null label is no label.
    EXPECT_EQ(Merged({}, JobSettings{.Labels = labels({{"a", std::nullopt}, {"b", ""}})}).Labels, labels({{"b", ""}}));
    // `kept` was written with team first, yet env comes first here because the map sorts by key.
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(LabelTerms(kept), (std::vector<std::string>{"env=prod", "team=data"}));
}

// Shows why an update is validated after merging. The change alone holds only an end_at, and with
// no start_at beside it the order of the two is not checked, so it would pass.
TEST(JobSettings, AMergedEndIsCheckedAgainstAKeptStart) {
    const JobSettings kept{.StartAt = set<std::string>("2026-06-01T00:00:00Z")};
    // The merged settings pair the kept start of 1 June with the new end of 1 May, which is the
    // combination that has to be refused.
    auto merged = Merged(kept, JobSettings{.EndAt = set<std::string>("2026-05-01T00:00:00Z")});
    auto ok = ValidateJobSettings(merged);
    ASSERT_FALSE(ok);
    // The message quotes the kept start too, although the update never mentioned it, so that the
    // caller can see what the new end was compared with.
    EXPECT_EQ(ok.error().text(), R"(Invalid end_at: "2026-05-01T00:00:00Z" is not after start_at "2026-06-01T00:00:00Z")");
}

// The stored form has to survive a round trip, since a job's settings are read back from the text
// written here. The rows therefore pin the exact text: declaration order of the members, labels in
// key order ("example.com/canary" before "team"), escaped quotes, and false written out like any
// other set value.
TEST(JobSettings, WritesTheSetOnesAsGivenAndReadsThemBack) {
    struct Case {
        JobSettings settings;
        // Serves both directions: it is the expected output of JobSettingsJson and then the input
        // of ReadStoredJobSettings.
        std::string json;
    } cases[] = {
        {{}, "{}"},
        {{.Timezone = cleared<std::string>()}, "{}"},
        {{.Timezone = set<std::string>("America/New_York")}, R"({"timezone":"America/New_York"})"},
        {{.Timezone = set<std::string>("UTC"),
          .Overlap = set<std::string>("allow_all"),
          .CatchupWindow = set<std::string>("90m"),
          .Jitter = set<std::string>("1m"),
          .StartAt = set<std::string>("2026-01-02T15:04:05+01:00"),
          .EndAt = set<std::string>("2027-01-02T15:04:05Z"),
          .PauseOnFailure = set(true),
          .MaxRuns = set<std::int64_t>(12),
          .Timeout = set<std::string>("1h30m"),
          .Retries = set<std::int64_t>(5)},
         R"({"timezone":"UTC","overlap":"allow_all","catchup_window":"90m","jitter":"1m",)"
         R"("start_at":"2026-01-02T15:04:05+01:00","end_at":"2027-01-02T15:04:05Z","pause_on_failure":true,)"
         R"("max_runs":12,"timeout":"1h30m","retries":5})"},
        {{.PauseOnFailure = set(false), .Retries = set<std::int64_t>(1)}, R"({"pause_on_failure":false,"retries":1})"},
        {{.Notify = set<std::vector<std::string>>({"ops", "a\"b"}), .NotifyOn = set<std::string>("always")},
         R"({"notify":["ops","a\"b"],"notify_on":"always"})"},
        {{.Notify = set<std::vector<std::string>>({"ops"}), .LateAfter = set<std::string>("5m"), .SlowAfter = set<std::string>("2h")},
         R"({"notify":["ops"],"late_after":"5m","slow_after":"2h"})"},
        {{.Retries = set<std::int64_t>(2), .Labels = set(LabelSet{{"team", "data"}, {"example.com/canary", ""}})},
         R"({"retries":2,"labels":{"example.com/canary":"","team":"data"}})"},
        {{.After = set<std::vector<AfterLink>>({{"extract", "success"}, {"a\"b", "always"}})},
         R"({"after":[{"job":"extract","on":"success"},{"job":"a\"b","on":"always"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(JobSettingsJson(c.settings), c.json);
        // Reads the expected text and not the one just produced, so a fault in writing does not
        // also disturb the check on reading.
        auto back = ReadStoredJobSettings(c.json);
        ASSERT_TRUE(back) << back.error().text();
        // Cleared settings are not written and so come back absent. Merging into empty settings
        // turns the row's cleared Timezone into an absent one before comparing; a direct
        // comparison would fail on `given`. Rows with only set values pass through that merge
        // unchanged.
        EXPECT_EQ(*back, Merged(JobSettings{}, c.settings));
    }
    // Stored values are not checked again: a zone a later tzdata dropped still lists.
    auto old = ReadStoredJobSettings(R"({"timezone":"Gone/Zone"})");
    ASSERT_TRUE(old);
    // Comparing the optional with a text is true only if it holds a value, so this covers both
    // that the zone is there and that it is unchanged.
    EXPECT_EQ(old->Timezone.value, "Gone/Zone");
    // Being lenient about values does not extend to the shape: well-formed JSON that is not an
    // object is still refused.
    EXPECT_FALSE(ReadStoredJobSettings("[]"));
}

// Moves up one level, from the settings' own JSON to the response that lists jobs, to check where
// the settings appear within a job's entry.
TEST(JobSettings, ListedWithTheJobAndItsPausedNote) {
    JobResponse resp{.Success = true,
                     .Message = "Found 1 schedules",
                     .Jobs = {JobStatus{.ID = "a",
                                        .CronExpr = "0 3 * * *",
                                        .RecipePath = "/r.yaml",
                                        .Paused = true,
                                        .CreatedAt = LocalTime{},
                                        .Settings = {.Timezone = set<std::string>("Europe/Paris"),
                                                     .Retries = set<std::int64_t>(2)},
                                        .PausedNote = "paused after a failure"}}};
    const std::string out = WriteJobResponse(resp);
    // The fragment starts with a comma and ends with the closing brace, so it also pins the
    // position: the settings follow earlier members, and paused_note comes directly after them as
    // the last member of the job.
    EXPECT_NE(out.find(R"(,"timezone":"Europe/Paris","retries":2,"paused_note":"paused after a failure"})"),
              std::string::npos)
        << out;
    // Reuses the same response with only the settings and the note removed, so any difference in
    // the output comes from those two.
    resp.Jobs[0].Settings = {};
    resp.Jobs[0].PausedNote.reset();
    // The bare name is searched for, without quotes or value, so a member written as null or as an
    // empty text would fail as well; an unset setting must leave no member behind.
    EXPECT_EQ(WriteJobResponse(resp).find("timezone"), std::string::npos);
    EXPECT_EQ(WriteJobResponse(resp).find("paused_note"), std::string::npos);
}

}  // namespace
}  // namespace drelk::api
