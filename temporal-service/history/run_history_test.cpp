/*
 * Pins down the pure rules of a job's run history with hand-built runs, so no test needs a server
 * or a clock. The run helper makes the Temporal execution infos, and case tables pair an input
 * with the exact answer wanted. Telling runs apart, wording the query, coding tokens, trimming
 * text and building records are tested on their own, while the paging tests feed each page's token
 * through DecodePageToken into the next SelectPage, as a client's requests would. Expected strings
 * are mostly compared whole, so a change in wording, order or rounding shows up here.
 */
#include "temporal-service/history/run_history.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/temporal/runtime/payload.h"
#include "temporal/api/history/v1/message.pb.h"

namespace drelk::history {
namespace {

namespace tc = platform::temporal;

// Start times are held in nanoseconds; cases written in seconds are multiplied by this.
constexpr std::int64_t kSecond = 1'000'000'000;

// Builds a run without close time or memo; tests that need those add them. The start is split the
// way a protobuf timestamp holds it: 1714543200900000000 becomes 1714543200 seconds and 900000000
// nanos. Pass a start at or after the epoch, because a negative one would leave negative nanos,
// which the timestamp format does not allow.
workflowv1::WorkflowExecutionInfo run(std::string workflowId, std::string runId, std::int64_t startNanos,
                                      std::string scheduledBy = "",
                                      tc::enumsv1::WorkflowExecutionStatus status =
                                          tc::enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING) {
    workflowv1::WorkflowExecutionInfo info;
    info.mutable_execution()->set_workflow_id(std::move(workflowId));
    info.mutable_execution()->set_run_id(std::move(runId));
    info.mutable_start_time()->set_seconds(startNanos / kSecond);
    info.mutable_start_time()->set_nanos(static_cast<int>(startNanos % kSecond));
    info.set_status(status);
    // With no schedule given the attribute is left out altogether, so the run can be told only by
    // its workflow id.
    if (!scheduledBy.empty()) {
        (*info.mutable_search_attributes()->mutable_indexed_fields())["TemporalScheduledById"] =
            tc::EncodeText(scheduledBy);
    }
    return info;
}

// Job names may themselves hold dashes and digits, so a matching prefix is not enough and the rest
// of the id has to parse. For job a, manual-a-1-1700000000 leaves 1-1700000000, which could pass
// for second 1 with ordinal 1700000000 and must be refused, while 9999 is still a good ordinal.
// Ordinals begin at 2 and carry no leading zero, hence the refusal of -1 and -02.
TEST(RunKindOf, KeepsOnlyTheJobsOwnRuns) {
    struct Case {
        std::string job;
        workflowv1::WorkflowExecutionInfo info;
        std::optional<std::string_view> want;
    } cases[] = {
        {"a", run("manual-a-1700000000", "r", 0), "manual"},
        {"a", run("manual-a-1-1700000000", "r", 0), std::nullopt},  // job a-1's manual run
        {"a-1", run("manual-a-1-1700000000", "r", 0), "manual"},
        {"a", run("manual-a-", "r", 0), std::nullopt},
        {"a", run("manual-a-17x", "r", 0), std::nullopt},
        // A later run of the same second carries its ordinal.
        {"a", run("manual-a-1700000000-2", "r", 0), "manual"},
        {"a", run("manual-a-1700000000-9999", "r", 0), "manual"},
        {"a", run("manual-a-1700000000-1", "r", 0), std::nullopt},
        {"a", run("manual-a-1700000000-02", "r", 0), std::nullopt},
        {"a", run("manual-a-1700000000-", "r", 0), std::nullopt},
        {"a", run("manual-a-1700000000-2-3", "r", 0), std::nullopt},
        {"a-1700000000", run("manual-a-1700000000-1700000005", "r", 0), "manual"},
        {"a", run("manual-a-1700000000-1700000005", "r", 0), std::nullopt},  // job a-1700000000's run
        {"a-1", run("manual-a-1-1700000000-3", "r", 0), "manual"},
        {"a", run("workflow-a-{{.ScheduledTime.Unix}}-2024-05-01T06:00:00Z", "r", 0, "drelk-job-a"), "scheduled"},
        {"a", run("workflow-a-1-{{.ScheduledTime.Unix}}-2024-05-01T06:00:00Z", "r", 0, "drelk-job-a-1"), std::nullopt},
        {"a\"b", run("workflow-a\"b-x", "r", 0, "drelk-job-a\"b"), "scheduled"},
        {"a\"b", run("manual-a\"b-12", "r", 0), "manual"},
        {"a", run("other", "r", 0), std::nullopt},
        // Chained runs: the job's prefix and a number from 1.
        {"a", run("chained-a-3", "r", 0), "chained"},
        {"a-1", run("chained-a-1-3", "r", 0), "chained"},
        {"a", run("chained-a-1-3", "r", 0), std::nullopt},  // job a-1's chained run
        {"a", run("chained-a-", "r", 0), std::nullopt},
        {"a", run("chained-a-03", "r", 0), std::nullopt},
    };
    for (const Case& c : cases) {
        // Some ids appear in two rows under different jobs, so the trace needs both to tell which
        // row failed.
        SCOPED_TRACE(c.job + " " + c.info.execution().workflow_id());
        EXPECT_EQ(RunKindOf(c.job, c.info), c.want);
    }
}

// A plain id gives an exact comparison on the schedule and a closing dash on the prefixes. An id
// with a double quote, backslash or newline is cut before that character, so a"b is searched as a:
// equality turns into STARTS_WITH and the dash goes, because the real id continues after the cut.
// The time bound is in whole seconds and rounds up: a key 5 nanoseconds past 06:00:00 asks for
// 06:00:01Z, since 06:00:00Z would lose a run that started 3 nanoseconds into that second.
TEST(RunsQuery, ExactForPlainIdsAndWiderForOthers) {
    struct Case {
        std::string job;
        std::optional<RunKey> after;
        std::string want;
    } cases[] = {
        {"nightly", std::nullopt,
         R"((TemporalScheduledById = "drelk-job-nightly" OR WorkflowId STARTS_WITH "manual-nightly-" OR WorkflowId STARTS_WITH "chained-nightly-"))"},
        {"a\"b", std::nullopt, R"((TemporalScheduledById STARTS_WITH "drelk-job-a" OR WorkflowId STARTS_WITH "manual-a" OR WorkflowId STARTS_WITH "chained-a"))"},
        {"x'y\\z", std::nullopt, R"((TemporalScheduledById STARTS_WITH "drelk-job-x'y" OR WorkflowId STARTS_WITH "manual-x'y" OR WorkflowId STARTS_WITH "chained-x'y"))"},
        {"a\nb", std::nullopt, R"((TemporalScheduledById STARTS_WITH "drelk-job-a" OR WorkflowId STARTS_WITH "manual-a" OR WorkflowId STARTS_WITH "chained-a"))"},
        // Quotes and letters beyond ASCII match as they are.
        {"it's \xc3\xa9t\xc3\xa9", std::nullopt,
         "(TemporalScheduledById = \"drelk-job-it's \xc3\xa9t\xc3\xa9\" OR WorkflowId STARTS_WITH \"manual-it's \xc3\xa9t\xc3\xa9-\" "
         "OR WorkflowId STARTS_WITH \"chained-it's \xc3\xa9t\xc3\xa9-\")"},
        {"j", RunKey{1714543200 * kSecond + 5, "r"},
         R"((TemporalScheduledById = "drelk-job-j" OR WorkflowId STARTS_WITH "manual-j-" OR WorkflowId STARTS_WITH "chained-j-") AND StartTime <= "2024-05-01T06:00:01Z")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        EXPECT_EQ(RunsQuery(c.job, c.after), c.want);
    }
}

// The run id a:b shows that only the first two colons separate fields and the remainder belongs to
// the id; the start of -5 shows that the sign survives.
TEST(PageToken, RoundTripsAndRefusesOthers) {
    for (const RunKey& key : {RunKey{0, "r"}, RunKey{1714543200 * kSecond + 123, "01a28542-c9f9-7bd7-9481-7ed15d56095c"},
                              RunKey{-5, "a:b"}}) {
        std::string token = EncodePageToken(key);
        // These three are the characters of ordinary base64 that would need escaping in a URL,
        // padding included.
        EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << token;
        EXPECT_EQ(DecodePageToken(token), key);
    }
    for (std::string_view bad : {"", "!!!", "MTox", /* "1:1" */ "Mjox0nI", "eDp5OnI" /* "x:y:r" */}) {
        auto decoded = DecodePageToken(bad);
        // Stops the test on a token that decodes, since the next line reads the error, which
        // exists only on failure.
        ASSERT_FALSE(decoded) << bad;
        EXPECT_EQ(decoded.error().text(), "Invalid page_token");
    }
}

// Runs as visibility gives them (open first, then by close time), paged
// through newest-start-first until no token is left.
TEST(SelectPage, PagesNewestStartFirstWithoutGapsOrRepeats) {
    std::vector<JobRun> all;
    // Start times with ties (same second and same nanosecond) and out of order.
    const std::int64_t starts[] = {5, 9, 1, 9, 7, 3, 3, 8, 2, 6, 4, 10};
    for (std::size_t i = 0; i < std::size(starts); ++i) {
        all.push_back({run("w" + std::to_string(i), "run-" + std::string(1, static_cast<char>('a' + i)),
                           starts[i] * kSecond),
                       "manual"});
    }
    // The sizes place page ends in different spots: 1 and 3 part tied runs (with 3, run-f closes
    // the third page and run-g opens the fourth), 12 fits the list exactly and 20 exceeds it. A
    // token holding only the start time could not resume correctly between tied runs.
    for (std::size_t limit : {1u, 3u, 5u, 12u, 20u}) {
        SCOPED_TRACE(limit);
        std::vector<std::string> seen;
        std::optional<RunKey> after;
        // Twelve pages are the longest walk needed, at limit 1. The bound makes a token that never
        // runs out end in a failed comparison instead of an endless loop.
        for (int pages = 0; pages < 20; ++pages) {
            // SelectPage takes its runs by value, so every page is cut from the same unsorted
            // list.
            HistoryPage page = SelectPage(all, after, limit);
            EXPECT_LE(page.runs.size(), limit);
            for (const JobRun& r : page.runs) seen.push_back(r.info.execution().run_id());
            if (page.nextPageToken.empty()) break;
            auto next = DecodePageToken(page.nextPageToken);
            ASSERT_TRUE(next) << next.error().text();
            after = std::move(*next);
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"run-l", "run-b", "run-d", "run-h", "run-e", "run-j", "run-a",
                                                  "run-k", "run-f", "run-g", "run-i", "run-c"}));
    }
}

// Resuming by position would go wrong here: once r4 arrives the order is r4, r3, r2, r1, and
// skipping two would answer r2 again. The token names r2, so the second page begins at r1.
TEST(SelectPage, NewRunsDoNotShiftLaterPages) {
    std::vector<JobRun> runs{{run("w1", "r1", 10 * kSecond), "manual"}, {run("w2", "r2", 20 * kSecond), "manual"},
                             {run("w3", "r3", 30 * kSecond), "manual"}};
    HistoryPage first = SelectPage(runs, std::nullopt, 2);
    ASSERT_EQ(first.runs.size(), 2u);
    EXPECT_EQ(first.runs[0].info.execution().run_id(), "r3");
    runs.push_back({run("w4", "r4", 40 * kSecond), "scheduled"});  // started since
    HistoryPage second = SelectPage(runs, DecodePageToken(first.nextPageToken).value(), 2);
    ASSERT_EQ(second.runs.size(), 1u);
    EXPECT_EQ(second.runs[0].info.execution().run_id(), "r1");
    // r1 is the oldest run, so the page that holds it must not offer another.
    EXPECT_EQ(second.nextPageToken, "");
}

// A sequence that does not fit whole is dropped whole. Two 4-byte emoji cut to 7 bytes keep 4, and
// one emoji cut to 3 bytes leaves an empty string, so the result can be shorter than the limit.
TEST(CutUtf8, NeverSplitsACharacter) {
    const std::string e = "\xc3\xa9";  // 2 bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
    struct Case {
        std::string text;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"abc", 3, "abc"}, {"abcd", 3, "abc"}, {"a" + e, 2, "a"}, {"a" + e, 3, "a" + e},
        {emoji + emoji, 7, emoji}, {emoji, 3, ""}, {"", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CutUtf8(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(FailureSummary, JoinsCausesAndCutsTo4KiB) {
    tc::failurev1::Failure f;
    f.set_message("activity error (type: ExecuteDrelkRecipe, scheduledEventID: 5, startedEventID: 6, identity: 1@h@)");
    f.mutable_cause()->set_message("recipe execution failed: boom");
    EXPECT_EQ(FailureSummary(f),
              "activity error (type: ExecuteDrelkRecipe, scheduledEventID: 5, startedEventID: 6, identity: 1@h@): "
              "recipe execution failed: boom");
    // The joined text now exceeds 4096 bytes. It is plain ASCII, so no character straddles the
    // limit and the size comes out exact; the cut takes the tail, which keeps the outer message.
    f.mutable_cause()->set_message(std::string(5000, 'x'));
    std::string cut = FailureSummary(f);
    EXPECT_EQ(cut.size(), kMaxFailureBytes);
    EXPECT_TRUE(cut.starts_with("activity error"));
}

TEST(ToRecord, ShowsEachStatusWithWhatItCarries) {
    using S = tc::enumsv1::WorkflowExecutionStatus;
    // The start lies 0.9 seconds into its second, and the expected 06:00:00Z shows that the
    // fraction is dropped, not rounded. The close is 61 seconds after that whole second, giving
    // 06:01:01Z.
    auto closed = [](S status) {
        auto info = run("manual-j-1", "r", 1714543200 * kSecond + 900'000'000, "", status);
        info.mutable_close_time()->set_seconds(1714543261);
        return info;
    };
    tc::historyv1::HistoryEvent completed;
    *completed.mutable_workflow_execution_completed_event_attributes()->mutable_result() =
        tc::EncodeTexts({"session-7"});
    tc::historyv1::HistoryEvent failed;
    auto* f = failed.mutable_workflow_execution_failed_event_attributes()->mutable_failure();
    f->set_message("outer");
    f->mutable_cause()->set_message("inner");

    // An open run has no close event to read, so null is passed and the optional fields must stay
    // unset rather than hold empty text.
    api::RunRecord r = ToRecord({run("manual-j-1", "r", 1714543200 * kSecond), "manual"}, nullptr);
    EXPECT_EQ(r.Status, "running");
    EXPECT_EQ(r.StartedAt, "2024-05-01T06:00:00Z");
    EXPECT_FALSE(r.ClosedAt || r.SessionID || r.Failure);

    r = ToRecord({closed(tc::enumsv1::WORKFLOW_EXECUTION_STATUS_COMPLETED), "manual"}, &completed);
    EXPECT_EQ(r.Status, "completed");
    EXPECT_EQ(r.StartedAt, "2024-05-01T06:00:00Z");
    EXPECT_EQ(r.ClosedAt, "2024-05-01T06:01:01Z");
    EXPECT_EQ(r.SessionID, "session-7");
    EXPECT_FALSE(r.Failure);

    // The workflow id is still manual-j-1, yet the kind wanted is scheduled: ToRecord passes on
    // the kind it is given and does not work it out again from the id.
    r = ToRecord({closed(tc::enumsv1::WORKFLOW_EXECUTION_STATUS_FAILED), "scheduled"}, &failed);
    EXPECT_EQ(r.Kind, "scheduled");
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.Failure, "outer: inner");
    EXPECT_FALSE(r.SessionID);

    // These endings are shown by status and close time alone, so they are converted with a null
    // event and NeedsCloseEvent must be false for them, sparing the caller a read.
    const std::map<S, std::string> others{{tc::enumsv1::WORKFLOW_EXECUTION_STATUS_CANCELED, "canceled"},
                                          {tc::enumsv1::WORKFLOW_EXECUTION_STATUS_TERMINATED, "terminated"},
                                          {tc::enumsv1::WORKFLOW_EXECUTION_STATUS_TIMED_OUT, "timed_out"}};
    for (const auto& [status, name] : others) {
        r = ToRecord({closed(status), "manual"}, nullptr);
        EXPECT_EQ(r.Status, name);
        EXPECT_EQ(r.ClosedAt, "2024-05-01T06:01:01Z");
        EXPECT_FALSE(r.SessionID || r.Failure);
        EXPECT_FALSE(NeedsCloseEvent(closed(status)));
    }
    EXPECT_TRUE(NeedsCloseEvent(closed(tc::enumsv1::WORKFLOW_EXECUTION_STATUS_COMPLETED)));
    EXPECT_TRUE(NeedsCloseEvent(closed(tc::enumsv1::WORKFLOW_EXECUTION_STATUS_FAILED)));
    // The record left from the last loop pass has no memo, so it must name no triggering runs.
    EXPECT_FALSE(r.TriggeredBy);
}

// The triggering runs come from the memo in the run's own info, so they are shown without a close
// event, even while the run is open. The comma-separated text is split in its written order.
TEST(ToRecord, AChainedRunNamesTheRunsThatTriggeredIt) {
    auto info = run("chained-j-2", "r", 1714543200 * kSecond);
    (*info.mutable_memo()->mutable_fields())[std::string(kTriggeredByMemoKey)] = tc::EncodeText("workflow-a-1,manual-b-2");
    api::RunRecord r = ToRecord({info, "chained"}, nullptr);
    EXPECT_EQ(r.Kind, "chained");
    EXPECT_EQ(r.TriggeredBy, (std::vector<std::string>{"workflow-a-1", "manual-b-2"}));
}

}  // namespace
}  // namespace drelk::history
