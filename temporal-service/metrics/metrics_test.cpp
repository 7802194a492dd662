/*
 * Drives a Metrics object through its counting calls and checks the result as a scraper would see
 * it, in the text from Text() or in an answer fetched over a loopback socket. The helper sample()
 * finds one exposed line by its name and labels, so the expected strings must match the exposition
 * character for character. Each test builds its own Metrics, so counts begin at zero and no test
 * depends on another. The per-job test passes its own time points instead of reading a clock,
 * which makes the expected timestamps exact.
 */
#include "temporal-service/metrics/metrics.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace drelk::metrics {
namespace {

// The value of the sample `series` (name with its labels, as exposed), or -1.
double sample(const std::string& text, const std::string& series) {
    // The space added to the name stops a match inside a longer name, and the check for a line
    // start skips the comment lines: "# TYPE drelk_runs_started_total counter" also holds the name
    // followed by a space.
    std::size_t at = 0;
    while ((at = text.find(series + " ", at)) != std::string::npos) {
        // stod stops at the first character that cannot belong to a number, so the newline and the
        // rest of the exposition after the value do no harm.
        if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
        // Moves past the rejected match; without this step find would return the same position
        // forever.
        at += series.size();
    }
    // No value checked here can be negative, as they are counts, gauges of running things and
    // timestamps, so -1 can only mean that the line is absent.
    return -1;
}

// An absent series reads as -1 and fails the comparison with 0, so this proves presence as well as
// the value. Presence matters because Prometheus sees no increase when a counter first appears at
// 1.
TEST(Metrics, EverySeriesWithFixedLabelsIsThereFromTheStartAtZero) {
    Metrics m;
    const std::string text = m.Text();
    for (const char* series : {
             R"(drelk_job_actions_total{action="create",outcome="success"})",
             R"(drelk_job_actions_total{action="run_now",outcome="failure"})",
             R"(drelk_job_actions_total{action="history",outcome="success"})",
             R"(drelk_job_actions_total{action="update",outcome="failure"})",
             R"(drelk_job_actions_total{action="cancel",outcome="success"})",
             "drelk_runs_started_total",
             R"(drelk_runs_finished_total{outcome="succeeded"})",
             R"(drelk_runs_finished_total{outcome="failed"})",
             R"(drelk_runs_finished_total{outcome="canceled"})",
             R"(drelk_runs_finished_total{outcome="timed_out"})",
             R"(drelk_runs_finished_total{outcome="terminated"})",
             R"(drelk_recipe_attempts_total{outcome="cancelled"})",
             R"(drelk_recipe_attempts_total{outcome="timeout"})",
             "drelk_executor_duration_seconds_count",
             "drelk_executors_running",
             R"(drelk_temporal_poll_outages_total{queue="activity"})",
             R"(drelk_temporal_poll_outage{queue="workflow"})",
             R"(drelk_job_actions_total{action="logs",outcome="success"})",
             R"(drelk_run_output_bytes_total{kind="kept"})",
             R"(drelk_run_output_bytes_total{kind="dropped"})",
             "drelk_run_output_store_errors_total",
             "drelk_run_output_store_write_seconds_count",
         }) {
        EXPECT_EQ(sample(text, series), 0) << series << "\n" << text;
    }
}

TEST(Metrics, CountsWhatHappened) {
    Metrics m;
    m.JobAction("create", true);
    m.JobAction("create", true);
    m.JobAction("create", false);
    m.JobAction("no-such-action", true);  // not a label value: ignored
    m.RunStarted();
    m.RunStarted();
    m.RunFinished(RunOutcome::Succeeded);
    m.RunFinished(RunOutcome::Failed);
    m.RunFinished(RunOutcome::Canceled);
    m.RunFinished(RunOutcome::Canceled);
    m.RunFinished(RunOutcome::TimedOut);
    m.RunFinished(RunOutcome::Terminated);
    m.AttemptFinished(AttemptOutcome::Failed);
    m.AttemptFinished(AttemptOutcome::Succeeded);
    // Two starts and one finish leave the gauge at 1, while the duration histogram holds just the
    // one executor that ended.
    m.ExecutorStarted();
    m.ExecutorStarted();
    // 30 ms lies between the bounds 0.01 and 0.05, so the first bucket stays at 0 and the second
    // shows 1.
    m.ExecutorFinished(std::chrono::milliseconds(30));
    m.TemporalRequest("StartWorkflowExecution", std::chrono::milliseconds(3), 0);
    // 14 is gRPC's UNAVAILABLE. The failed attempt is timed like the good one, giving a duration
    // count of 2 for this method but an error count of 1.
    m.TemporalRequest("StartWorkflowExecution", std::chrono::milliseconds(4), 14);
    m.TemporalRequest("PollActivityTaskQueue", std::chrono::seconds(20), 0);
    m.TemporalRequest("PollActivityTaskQueue", std::chrono::seconds(1), 14);  // an outage begins
    m.TemporalRequest("PollActivityTaskQueue", std::chrono::seconds(1), 14);  // the same outage
    m.TemporalRequest("PollWorkflowTaskQueue", std::chrono::seconds(1), 1);   // cancelled by a stop: none
    m.HttpRequest("/jobs", 200);
    m.HttpRequest("/jobs", 200);
    m.HttpRequest("/jobs", 405);
    // 2 << 20 is 2097152 bytes, so with the 100 of the next call the kept total is 2097252; the
    // dropped total stays at 5000.
    m.RunOutput(2 << 20, 5000);
    m.RunOutput(100, 0);
    m.LogStoreWrite(std::chrono::microseconds(300), true);
    // The failed write is timed too: the count reaches 2 and the errors 1. Only the 300
    // microsecond write fits under the 0.001 bound, so that bucket holds 1.
    m.LogStoreWrite(std::chrono::milliseconds(2), false);

    const std::string text = m.Text();
    // Labels stand in alphabetical order here, code before method, because that is how they are
    // exposed; another order would make sample() return -1.
    const std::pair<const char*, double> expected[] = {
        {R"(drelk_job_actions_total{action="create",outcome="success"})", 2},
        {R"(drelk_job_actions_total{action="create",outcome="failure"})", 1},
        {"drelk_runs_started_total", 2},
        {R"(drelk_runs_finished_total{outcome="succeeded"})", 1},
        {R"(drelk_runs_finished_total{outcome="failed"})", 1},
        {R"(drelk_runs_finished_total{outcome="canceled"})", 2},
        {R"(drelk_runs_finished_total{outcome="timed_out"})", 1},
        {R"(drelk_runs_finished_total{outcome="terminated"})", 1},
        {R"(drelk_recipe_attempts_total{outcome="failed"})", 1},
        {R"(drelk_recipe_attempts_total{outcome="succeeded"})", 1},
        {"drelk_executors_running", 1},
        {"drelk_executor_duration_seconds_count", 1},
        {R"(drelk_executor_duration_seconds_bucket{le="0.01"})", 0},
        {R"(drelk_executor_duration_seconds_bucket{le="0.05"})", 1},
        {R"(drelk_temporal_request_duration_seconds_count{method="StartWorkflowExecution"})", 2},
        {R"(drelk_temporal_request_duration_seconds_count{method="PollActivityTaskQueue"})", 3},
        {R"(drelk_temporal_request_errors_total{code="unavailable",method="PollActivityTaskQueue"})", 2},
        {R"(drelk_temporal_request_errors_total{code="unavailable",method="StartWorkflowExecution"})", 1},
        {R"(drelk_temporal_poll_outages_total{queue="activity"})", 1},
        {R"(drelk_temporal_poll_outage{queue="activity"})", 1},
        {R"(drelk_http_requests_total{route="/jobs",status="200"})", 2},
        {R"(drelk_http_requests_total{route="/jobs",status="405"})", 1},
        {R"(drelk_run_output_bytes_total{kind="kept"})", (2 << 20) + 100},
        {R"(drelk_run_output_bytes_total{kind="dropped"})", 5000},
        {"drelk_run_output_store_errors_total", 1},
        {"drelk_run_output_store_write_seconds_count", 2},
        {R"(drelk_run_output_store_write_seconds_bucket{le="0.001"})", 1},
    };
    for (const auto& [series, value] : expected) EXPECT_EQ(sample(text, series), value) << series << "\n" << text;
    // An unknown action must leave no series at all, not even one at zero, or callers could add
    // label values without bound.
    EXPECT_EQ(text.find("no-such-action"), std::string::npos);
    // The one workflow poll ended with code 1, CANCELLED, so neither the gauge nor the outage
    // count of that queue may move.
    EXPECT_EQ(sample(text, R"(drelk_temporal_poll_outage{queue="workflow"})"), 0);
    EXPECT_EQ(sample(text, R"(drelk_temporal_poll_outages_total{queue="workflow"})"), 0);

    // A good poll ends the outage; the next failure is a new one.
    m.TemporalRequest("PollActivityTaskQueue", std::chrono::seconds(20), 0);
    // The good poll lowers the gauge, but the total keeps counting outages that began and stays at
    // 1.
    EXPECT_EQ(sample(m.Text(), R"(drelk_temporal_poll_outage{queue="activity"})"), 0);
    EXPECT_EQ(sample(m.Text(), R"(drelk_temporal_poll_outages_total{queue="activity"})"), 1);
    // Code 4 is DEADLINE_EXCEEDED: an outage can begin with a code other than UNAVAILABLE, and
    // this one takes the total to 2.
    m.TemporalRequest("PollActivityTaskQueue", std::chrono::seconds(1), 4);
    EXPECT_EQ(sample(m.Text(), R"(drelk_temporal_poll_outage{queue="activity"})"), 1);
    EXPECT_EQ(sample(m.Text(), R"(drelk_temporal_poll_outages_total{queue="activity"})"), 2);
}

// Returns the status line, headers and body as one string, or an empty one when the connection
// fails, which the caller's searches then report.
std::string httpGet(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    // HTTP/1.0 without keep-alive has the server close the connection after its answer. The read
    // loop below relies on that close, as it neither parses a length nor sets a time limit.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string out;
    char buf[4096];
    // Zero marks the peer's close and a negative value an error; both end the loop and keep what
    // has arrived.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

TEST(Listen, ServesTheMetricsAndRefusesABusyPort) {
    Metrics metrics;
    // Port "0" lets the system pick a free port, so parallel test runs do not collide. The
    // listener is declared after metrics and is therefore destroyed first, the order Listen
    // requires.
    auto listener = Listen("0", metrics);
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    int port = (*listener)->Port();
    ASSERT_GT(port, 0);
    // Counted after the listener has started, so the answer must come from the live values and not
    // from a copy taken at the start.
    metrics.HttpRequest("/health", 200);
    std::string answer = httpGet(port, "/metrics");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"(drelk_http_requests_total{route="/health",status="200"} 1)"), std::string::npos) << answer;

    // The first listener is still alive and holds the port, so the second bind has to fail with a
    // message naming it.
    auto second = Listen(std::to_string(port), metrics);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().text().find("cannot listen on port " + std::to_string(port)), std::string::npos)
        << second.error().text();
}

// Per-job series: off until enabled; then each job's last run, the newest
// timestamps kept, and past the cap the job updated longest ago dropped.
TEST(Metrics, PerJobSeriesFollowEachJobsLastRunUnderTheirCap) {
    using std::chrono::seconds;
    const std::chrono::system_clock::time_point t0{seconds(1767322800)};
    Metrics m;
    m.JobRunStarted("a", t0);
    EXPECT_EQ(m.Text().find("drelk_job_last_run_start"), std::string::npos) << "not enabled: no series";

    m.EnablePerJob(2);
    // The outcome is read only for finished steps; in a start step it is a filler.
    struct Step {
        const char* job;
        bool finished;
        RunOutcome outcome;
        int at;  // seconds after t0
    };
    // Job a fails at 10 and succeeds at 30, so its failure time must survive the later success.
    // Job b only times out, which has to count as a failure time as well.
    const Step steps[] = {
        {"a", false, RunOutcome::Succeeded, 0}, {"a", true, RunOutcome::Failed, 10},
        {"a", false, RunOutcome::Succeeded, 20}, {"a", true, RunOutcome::Succeeded, 30},
        {"b", false, RunOutcome::Succeeded, 40}, {"b", true, RunOutcome::TimedOut, 50},
    };
    for (const Step& s : steps) {
        if (s.finished) {
            m.JobRunFinished(s.job, s.outcome, t0 + seconds(s.at));
        } else {
            m.JobRunStarted(s.job, t0 + seconds(s.at));
        }
    }
    // The same second as t0, so each expected timestamp is base plus the offset of the step that
    // set it.
    const double base = 1767322800;
    struct Want {
        const char* series;
        double value;
    };
    std::string text = m.Text();
    for (const Want& w : std::initializer_list<Want>{
             {R"(drelk_job_last_run_start_timestamp_seconds{job="a"})", base + 20},
             {R"(drelk_job_last_run_end_timestamp_seconds{job="a"})", base + 30},
             {R"(drelk_job_last_success_timestamp_seconds{job="a"})", base + 30},
             {R"(drelk_job_last_failure_timestamp_seconds{job="a"})", base + 10},
             {R"(drelk_job_runs_finished_total{job="a",outcome="failed"})", 1},
             {R"(drelk_job_runs_finished_total{job="a",outcome="succeeded"})", 1},
             {R"(drelk_job_last_failure_timestamp_seconds{job="b"})", base + 50},
             {R"(drelk_job_runs_finished_total{job="b",outcome="timed_out"})", 1},
             {"drelk_job_series_dropped_total", 0},
         }) {
        EXPECT_EQ(sample(text, w.series), w.value) << w.series << "\n" << text;
    }
    // A job without a success has no such series; a 0 would read as a success in 1970.
    EXPECT_EQ(sample(text, R"(drelk_job_last_success_timestamp_seconds{job="b"})"), -1) << "b never succeeded";

    // "a" is touched again, so "b" is the one updated longest ago: a third job drops it.
    m.JobRunStarted("a", t0 + seconds(60));
    // The cap is 2, with a last updated at 60 and b at 50, so adding c removes b and the dropped
    // count becomes 1.
    m.JobRunStarted("c", t0 + seconds(70));
    text = m.Text();
    EXPECT_EQ(text.find(R"(job="b")"), std::string::npos) << text;
    EXPECT_EQ(sample(text, R"(drelk_job_last_run_start_timestamp_seconds{job="a"})"), base + 60);
    EXPECT_EQ(sample(text, R"(drelk_job_last_run_start_timestamp_seconds{job="c"})"), base + 70);
    EXPECT_EQ(sample(text, "drelk_job_series_dropped_total"), 1);
    // A dropped job is back with its next run, its counts from zero.
    m.JobRunFinished("b", RunOutcome::Failed, t0 + seconds(80));
    text = m.Text();
    EXPECT_EQ(sample(text, R"(drelk_job_runs_finished_total{job="b",outcome="failed"})"), 1);
    // Before b returned, a was last updated at 60 and c at 70, so this time a makes room and the
    // dropped count reaches 2.
    EXPECT_EQ(text.find(R"(job="a")"), std::string::npos) << text;
    EXPECT_EQ(sample(text, "drelk_job_series_dropped_total"), 2);
}

// One late and two slow runs give unequal counts, so swapped labels would fail the test.
TEST(Metrics, RunMomentsAreCountedByKind) {
    Metrics m;
    m.RunMoment(true);
    m.RunMoment(false);
    m.RunMoment(false);
    const std::string text = m.Text();
    EXPECT_EQ(sample(text, R"(drelk_run_moments_total{event="late"})"), 1);
    EXPECT_EQ(sample(text, R"(drelk_run_moments_total{event="slow"})"), 2);
}

}  // namespace
}  // namespace drelk::metrics
