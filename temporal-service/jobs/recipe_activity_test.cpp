/*
 * Exercises the recipe activity with real child processes: the tests write shell scripts under the
 * executor's name into a scratch directory at the front of PATH, run an attempt and check its
 * result, error fields and log. Log lines and tracker marks share one file, which lets a test
 * check their order. The fixture's run() serves the plain cases; tests about deadlines, stop
 * reasons and attempt numbers build their own ActivityContext. PATH, the working directory and
 * environment variables belong to the whole process, so these tests cannot run side by side in one
 * process, and what they change has to be put back.
 */
#include "temporal-service/jobs/recipe_activity.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temporal-service/jobs/run_limits.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/runlog/local_store.h"

namespace drelk::jobs {
namespace {

namespace fs = std::filesystem;
namespace tc = platform::temporal;

// Marks and unmarks go into the same sink as the activity's lines, so a test
// sees their order.
class SinkTracker final : public JobTracker {
public:
    explicit SinkTracker(platform::log::LineSink& sink) : sink_(sink) {}
    // Written without a date and time, so lines() returns it whole.
    void markJobAsRunning(std::string_view id) override { sink_.writeLine("MARK " + std::string(id) + "\n"); }
    void markJobAsNotRunning(std::string_view id) override { sink_.writeLine("UNMARK " + std::string(id) + "\n"); }

private:
    platform::log::LineSink& sink_;
};

class RecipeActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes that run at the same time out of
        // each other's directories. A leftover under the same name is removed first.
        dir_ = fs::temp_directory_path() / ("recipe-activity-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        recipe_ = (dir_ / "recipe.yaml").string();
        std::ofstream(recipe_) << "steps: []\n";
        logPath_ = dir_ / "log";
        // Opened without O_APPEND, so writes go to the descriptor's own offset; a test that
        // empties the file has to move that offset back too.
        logFd_ = ::open(logPath_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        sink_ = std::make_unique<platform::log::LineSink>(logFd_);
        tracker_ = std::make_unique<SinkTracker>(*sink_);
        marks_ = tracker_.get();
        // Kept because StartFailuresWrapTheCause changes the working directory and PATH.
        oldCwd_ = fs::current_path();
        oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        // Leaves the scratch directory before it is deleted, as a test may have made it the
        // working directory.
        fs::current_path(oldCwd_);
        ::unsetenv("DRELK_JOB_ID");
        ::close(logFd_);
        fs::remove_all(dir_);
    }

    // Writes over an earlier script of the same name, so a loop can install a new executor for
    // each case. Without `where` it goes to the directory that SetUp put on PATH.
    void executor(const std::string& body, const fs::path& where = {}) {
        fs::path p = (where.empty() ? dir_ / "bin" : where) / kExecutorProgram;
        fs::create_directories(p.parent_path());
        // The stream is a temporary and closes at the end of the statement. The script is thus
        // fully written, and no longer open for writing, when the child is started from it.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }

    // An attempt with no deadline, no log store and no third input. With the default token nothing
    // can stop it, so the executor has to end by itself.
    platform::Result<std::string> run(const std::string& jobID, const std::string& recipePath,
                                      std::stop_token stop = {}, const access::RecipeDirs& dirs = {}) {
        tc::ActivityInfo info;
        info.activityId = "5";
        info.activityType = "ExecuteDrelkRecipe";
        tc::ActivityContext ctx(std::move(info), platform::log::Logger(*sink_), std::move(stop),
                                tc::ActivityContext::Clock::time_point::max());
        return ExecuteDrelkRecipe(ctx, marks_, metrics_, jobID, recipePath, dirs);
    }

    // The log, each line cut after its level word, date and time dropped.
    std::vector<std::string> lines() {
        std::ifstream in(logPath_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // A stamp is 19 characters and a space, with '/' at index 4 as in a date that starts
            // with the year. "MARK job 1" is too short to match, and a longer mark has a space or
            // an R at index 4.
            bool stamped = line.size() > 20 && line[4] == '/' && line[19] == ' ';
            out.push_back(stamped ? line.substr(20) : line);
        }
        return out;
    }

    fs::path dir_;
    std::string recipe_;
    fs::path logPath_;
    int logFd_ = -1;
    // Declared before the tracker, which refers to it; members are destroyed in reverse, so the
    // sink goes last of the two.
    std::unique_ptr<platform::log::LineSink> sink_;
    std::unique_ptr<SinkTracker> tracker_;
    metrics::Metrics metrics_;
    JobTracker* marks_ = nullptr;  // what the attempts are handed: tracker_, or none
    std::string oldPath_;
    fs::path oldCwd_;
};

TEST_F(RecipeActivityTest, SuccessReturnsTrimmedOutputBetweenMarks) {
    // Prints the argument count, both arguments and the job id variable, with blanks and line
    // breaks around them to be trimmed. The space in "job 1" shows that the id arrives as one
    // argument, and the noise on standard error must stay out of the result.
    executor(R"(printf '\n  %s|%s|%s|%s  \n' "$#" "$1" "$2" "$DRELK_JOB_ID"; echo noise >&2)");
    auto r = run("job 1", recipe_);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, "2|job 1|" + recipe_ + "|job 1");
    // The whole log is compared, so an extra line or a mark out of place fails the test.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "INFO  Executing Drelk recipe jobID job 1 recipePath " + recipe_,
                           "MARK job 1",
                           "INFO  Recipe executed successfully jobID job 1 sessionID " + *r,
                           "UNMARK job 1",
                       }));
}

TEST_F(RecipeActivityTest, ExitFailureCarriesKeptStderr) {
    struct Case {
        const char* script;
        std::string message;
    };
    // A silent failure, one with text on both streams, and a death by signal. Only standard error
    // reaches the message, with its line break untouched; "out" is dropped.
    const Case cases[] = {
        {"exit 1", "recipe execution failed: "},
        {"echo 'bad <input>' >&2; echo out; exit 7", "recipe execution failed: bad <input>\n"},
        {"kill -9 $$", "recipe execution failed: "},
    };
    for (const Case& c : cases) {
        executor(c.script);
        auto r = run("j", recipe_);
        ASSERT_FALSE(r.has_value()) << c.script;
        EXPECT_EQ(r.error().text(), c.message) << c.script;
        // An empty type is what makes attemptOutcome count these as plain failures.
        EXPECT_EQ(r.error().type, "") << c.script;
        EXPECT_FALSE(r.error().nonRetryable) << c.script;
        EXPECT_EQ(r.error().cause, nullptr) << c.script;
    }
    auto log = lines();
    ASSERT_GE(log.size(), 4u);
    // These indexes belong to the first case: entries 0 and 1 are the start line and the mark. Its
    // script wrote nothing, so the line ends after "stderr ".
    EXPECT_EQ(log[2], "ERROR Recipe execution failed jobID j stderr ");
    EXPECT_EQ(log[3], "UNMARK j");
}

TEST_F(RecipeActivityTest, MissingRecipeFailsWithoutStartingTheExecutor) {
    // The script leaves a file behind, so the absence of that file at the end proves that it did
    // not run.
    executor("touch " + (dir_ / "started").string());
    // stat follows the link and finds no target, so a dangling link fails just like an absent
    // file. The empty path in the list gives ENOENT as well.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    for (std::string path : {(dir_ / "absent.yaml").string(), (dir_ / "dangling").string(), std::string()}) {
        auto r = run("j", path);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error().text(), "recipe file not found: " + path);
        EXPECT_EQ(r.error().type, kInvalidRecipeErrorType);
        EXPECT_TRUE(r.error().nonRetryable);
        ASSERT_NE(r.error().cause, nullptr);
        EXPECT_NE(r.error().cause->text().find("No such file or directory"), std::string::npos)
            << r.error().cause->text();
    }
    EXPECT_FALSE(fs::exists(dir_ / "started"));
    // The mark is followed directly by the unmark: a missing recipe is still marked, and no error
    // line is logged between.
    EXPECT_EQ(lines()[1], "MARK j");
    EXPECT_EQ(lines()[2], "UNMARK j");
}

// With recipe directories, the path is resolved just before the start: the
// executor gets it resolved, and one that leads outside (a link swapped since
// the job was made) fails as an invalid recipe, never retried nor started.
TEST_F(RecipeActivityTest, RecipeDirectoriesAreCheckedAgainBeforeTheStart) {
    // Prints its second argument, the path it was given, and leaves a file as proof that it ran.
    executor("touch " + (dir_ / "started").string() + "; printf %s \"$2\"");
    fs::create_directories(dir_ / "recipes");
    fs::create_directories(dir_ / "elsewhere");
    std::ofstream(dir_ / "recipes" / "real.yaml") << "steps: []\n";
    std::ofstream(dir_ / "elsewhere" / "evil.yaml") << "steps: []\n";
    const fs::path link = dir_ / "recipes" / "nightly.yaml";
    fs::create_symlink(dir_ / "recipes" / "real.yaml", link);
    auto dirs = access::ParseRecipeDirs((dir_ / "recipes").string());
    ASSERT_TRUE(dirs.has_value()) << dirs.error().text();

    auto r = run("j", link.string(), {}, *dirs);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The expected path goes through canonical() because the temporary directory may itself lie
    // behind a link.
    EXPECT_EQ(*r, fs::canonical(dir_ / "recipes" / "real.yaml").string()) << "the executor gets the resolved path";

    // Clears the proof of the good run, so that the check at the end speaks for the refused ones
    // alone.
    fs::remove(dir_ / "started");
    fs::remove(link);
    fs::create_symlink(dir_ / "elsewhere" / "evil.yaml", link);
    // The first path leaves the directory through the swapped link, the second through ".." with
    // no link involved. Both begin with the permitted directory, so comparing the text of the path
    // would not be enough.
    for (const fs::path& path : {link, dir_ / "recipes" / ".." / "elsewhere" / "evil.yaml"}) {
        r = run("j", path.string(), {}, *dirs);
        ASSERT_FALSE(r.has_value()) << path;
        // The message quotes the path as the caller gave it, not as it was resolved.
        EXPECT_EQ(r.error().text(), "invalid recipe: recipe path " + path.string() +
                                        " is outside the recipe directories (DRELK_RECIPE_DIRS)");
        EXPECT_EQ(r.error().type, kInvalidRecipeErrorType);
        EXPECT_TRUE(r.error().nonRetryable);
    }
    EXPECT_FALSE(fs::exists(dir_ / "started"));
}

TEST_F(RecipeActivityTest, OnlyAMissingPathStopsTheAttempt) {
    executor("echo ran");
    // A path below a regular file makes stat fail with ENOTDIR, not ENOENT, which RecipeFileExists
    // lets pass.
    std::ofstream(dir_ / "file") << "x";
    // A directory, and a path through a regular file, both start the executor.
    for (std::string path : {dir_.string(), (dir_ / "file" / "sub").string()}) {
        auto r = run("j", path);
        ASSERT_TRUE(r.has_value()) << path << ": " << r.error().text();
        EXPECT_EQ(*r, "ran");
    }
}

TEST_F(RecipeActivityTest, StartFailuresWrapTheCause) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string jobID;
        std::string expect;  // part of the message
    };
    // First no executor exists anywhere on PATH. Then a relative PATH entry comes first, and
    // finding the program through it is an error even though an absolute entry follows. Last, the
    // id holds a NUL, which a process argument cannot carry; its length is given as 3 because a
    // plain literal would end at the NUL.
    const Case cases[] = {
        {"not found", [] {}, "j", "executable file not found"},
        {"relative entry first",
         [this] {
             executor("echo relative", dir_ / "rel");
             executor("echo absolute");
             ::chdir(dir_.c_str());
             ::setenv("PATH", ("rel:" + (dir_ / "bin").string()).c_str(), 1);
         },
         "j", "relative"},
        {"NUL in job id", [this] { executor("echo x"); }, std::string("a\0b", 3), "NUL"},
    };
    for (const Case& c : cases) {
        // Removes the script of the case before, which could otherwise turn an expected failure
        // into a success. The working directory and PATH set by the second case stay in force for
        // the third, until TearDown.
        fs::remove(dir_ / "bin" / kExecutorProgram);
        c.arrange();
        auto r = run(c.jobID, recipe_);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().text().starts_with("failed to execute recipe: ")) << c.name << ": " << r.error().text();
        EXPECT_NE(r.error().text().find(c.expect), std::string::npos) << c.name << ": " << r.error().text();
        // The wrapped start error must remain reachable as the cause, not just as part of the
        // text.
        ASSERT_NE(r.error().cause, nullptr) << c.name;
        EXPECT_FALSE(r.error().nonRetryable) << c.name;
    }
}

// Standard output up to the bound is the result as before; past it the attempt
// fails with a retryable failure, unless the executor failed anyway.
TEST_F(RecipeActivityTest, OutputOverTheBoundFailsTheAttempt) {
    const std::string limit = std::to_string(kMaxRecipeOutput);
    struct Case {
        const char* name;
        std::string script;
        std::string failure;  // empty: success
        std::string line;     // the attempt's own line after the mark
    };
    // Gives exactly n bytes: head counts them off and tr turns each into an x. There is no blank
    // or line break among them, so trimming cannot change the size.
    const auto printX = [](std::size_t n) { return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x"; };
    // The bound is inclusive: 1048576 bytes succeed and 1048577 fail. The 8 MiB case must end by
    // itself with the same failure, which needs the surplus to be read, not left to block the
    // writer. In the last case the exit status wins over the size.
    const Case cases[] = {
        {"at the bound", printX(kMaxRecipeOutput), "",
         "INFO  Recipe executed successfully jobID j sessionID " + std::string(kMaxRecipeOutput, 'x')},
        {"one byte over", printX(kMaxRecipeOutput + 1), "recipe output exceeds 1048576 bytes",
         "ERROR Recipe output exceeds limit jobID j limit " + limit},
        {"far over", printX(8 << 20), "recipe output exceeds 1048576 bytes",
         "ERROR Recipe output exceeds limit jobID j limit " + limit},
        {"over and failed", printX(kMaxRecipeOutput + 1) + "; printf broken >&2; exit 2",
         "recipe execution failed: broken", "ERROR Recipe execution failed jobID j stderr broken"},
    };
    for (const Case& c : cases) {
        // Each case starts with an empty log, so the indexes below hold for it. The offset has to
        // go back as well, or the next write would land at the old position and leave a gap of
        // zero bytes before it.
        ASSERT_EQ(::ftruncate(logFd_, 0), 0);
        ASSERT_EQ(::lseek(logFd_, 0, SEEK_SET), 0);
        executor(c.script);
        auto r = run("j", recipe_);
        if (c.failure.empty()) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
            EXPECT_EQ(r->size(), kMaxRecipeOutput) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().text(), c.failure) << c.name;
            EXPECT_EQ(r.error().type, "") << c.name;
            EXPECT_FALSE(r.error().nonRetryable) << c.name;
            EXPECT_EQ(r.error().cause, nullptr) << c.name;
        }
        const auto log = lines();
        ASSERT_GE(log.size(), 4u) << c.name;
        EXPECT_EQ(log[1], "MARK j") << c.name;
        EXPECT_EQ(log[2], c.line) << c.name;
        EXPECT_EQ(log[3], "UNMARK j") << c.name;
    }
}

TEST_F(RecipeActivityTest, ChildSeesOnlyItsOwnJobId) {
    ::setenv("DRELK_JOB_ID", "stale", 1);
    // The count of 1 and the value "fresh" together show that the service's own "stale" neither
    // replaces the job's id nor appears beside it. TearDown unsets the variable.
    executor("env | grep -c '^DRELK_JOB_ID=' ; echo \"$DRELK_JOB_ID\"");
    auto r = run("fresh", recipe_);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, "1\nfresh");
}

TEST_F(RecipeActivityTest, NoServiceLeavesTheRunningSetAlone) {
    // run() hands this pointer to the activity, so the attempt gets no tracker although the
    // fixture still owns one.
    marks_ = nullptr;
    executor("echo ok");
    ASSERT_TRUE(run("j", recipe_).has_value());
    for (const auto& line : lines()) EXPECT_FALSE(line.starts_with("MARK") || line.starts_with("UNMARK")) << line;
}

TEST_F(RecipeActivityTest, StopKillsTheExecutor) {
    // exec replaces the shell with sleep, so the process that gets killed is the sleeping one and
    // no grandchild is left holding the pipes open.
    executor("echo partial >&2; exec sleep 30");
    std::stop_source stop;
    // Declared after the stop source it refers to, so it is joined before the source is destroyed.
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto r = run("j", recipe_, stop.get_token());
    // Well under the 30 seconds of the sleep, so returning in time means that the stop ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(r.has_value());
    // What was written before the kill is kept. The context has no deadline and the bare token
    // gives no such reason, so the message is the ordinary one.
    EXPECT_EQ(r.error().text(), "recipe execution failed: partial\n");
}

// An executor killed at the attempt's deadline fails saying so, with the
// attempt's allowance as Go prints durations, whether the runner's own clock
// or the worker's deadline timer (the token, with its reason) came first.
TEST_F(RecipeActivityTest, DeadlineKillSaysSo) {
    using namespace std::chrono_literals;
    executor("echo partial >&2; exec sleep 30");
    struct Case {
        std::chrono::milliseconds allowance;
        bool byToken;  // the stop token fires (reason Deadline) before the runner's own deadline
        std::string text;
    };
    // The first three end by the runner's clock; the last repeats the first allowance with the
    // token, and its text must come out the same.
    const Case cases[] = {{2h, false, "2h0m0s"}, {90s, false, "1m30s"}, {1500ms, false, "1.5s"}, {2h, true, "2h0m0s"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto now = tc::ActivityContext::Clock::now();
        // With the token the deadline is 30 seconds off, so the token at 300 ms is sure to come
        // first. Otherwise the deadline itself is 300 ms away.
        const auto deadline = now + (c.byToken ? 30s : 300ms);
        tc::ActivityInfo info;
        info.activityId = "5";
        // The start is set back from the deadline, so a two-hour allowance can be tested in 300
        // ms. For 90s the difference is 90000 ms, which goDuration prints as "1m30s".
        info.startedTime = deadline - c.allowance;
        auto stop = std::make_shared<tc::AttemptStop>();
        tc::ActivityContext ctx(info, platform::log::Logger(*sink_), std::shared_ptr<const tc::AttemptStop>(stop),
                                deadline);
        std::jthread timer;
        if (c.byToken) {
            // Holds its own share of the stop state, so the state lasts as long as the thread
            // does.
            timer = std::jthread([stop] {
                std::this_thread::sleep_for(300ms);
                stop->Request(tc::StopReason::PastDeadline);
            });
        }
        auto r = ExecuteDrelkRecipe(ctx, marks_, metrics_, "j", recipe_);
        ASSERT_FALSE(r.has_value());
        // The deadline text takes the place of the executor's "partial", which goes to the log
        // only.
        EXPECT_EQ(r.error().text(), "recipe execution failed: killed after " + c.text + " deadline");
        EXPECT_EQ(r.error().type, kDeadlineErrorType);
    }
}

// The connection's credential stays with the service; the rest of its
// environment reaches the executor.
TEST_F(RecipeActivityTest, ExecutorNeverSeesTheApiKey) {
    ::setenv("TEMPORAL_API_KEY", "secret-key", 1);
    ::setenv("RECIPE_TEST_SETTING", "kept", 1);
    // The first line tells whether the key got through; the second shows that removing it did not
    // take other variables along.
    executor("if env | grep -q '^TEMPORAL_API_KEY='; then echo leaked; else echo clean; fi; echo \"$RECIPE_TEST_SETTING\"");
    auto r = run("j", recipe_);
    ::unsetenv("TEMPORAL_API_KEY");
    ::unsetenv("RECIPE_TEST_SETTING");
    // Both variables are unset before this line, because a failed ASSERT returns at once and would
    // leave them set for later tests.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, "clean\nkept");
}

// An attempt the server gives up has its executor stopped; its run counts as
// terminated only when the server then says so. A lookup that fails, a run
// that goes on (the attempt timed out and is retried), or a stop of another
// kind counts nothing.
TEST_F(RecipeActivityTest, AGivenUpAttemptStopsItsExecutorAndCountsATerminatedRun) {
    using namespace std::chrono_literals;
    executor("exec sleep 30");
    // A fixed time, so the per-job value can be matched below as exactly 1800000000.
    const auto closed = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    struct Case {
        const char* name;
        tc::StopReason why;
        platform::Result<RunEnd> answer;
        // What the lookup returns if it is asked. The last two cases hold a terminated answer that
        // must go unread, which is why they expect no lookups.
        int lookups;
        double terminated;
    };
    const Case cases[] = {
        {"terminated", tc::StopReason::Gone, RunEnd{.terminated = true, .closedAt = closed}, 1, 1},
        {"still running", tc::StopReason::Gone, RunEnd{}, 1, 0},
        {"lookup failed", tc::StopReason::Gone, platform::UnavailableError("connection refused"), 1, 0},
        {"canceled", tc::StopReason::Cancelled, RunEnd{.terminated = true, .closedAt = closed}, 0, 0},
        {"worker stop", tc::StopReason::WorkerStop, RunEnd{.terminated = true, .closedAt = closed}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case: the counters add up, so a shared object would carry the first case's
        // termination into the others.
        metrics::Metrics metrics;
        // Turns on the per-job series that the last check of the loop looks for.
        metrics.EnablePerJob(10);
        tc::ActivityInfo info;
        info.workflowId = "drelk-job-j";
        info.runId = "run-1";
        auto stop = std::make_shared<tc::AttemptStop>();
        tc::ActivityContext ctx(info, platform::log::Logger(*sink_), std::shared_ptr<const tc::AttemptStop>(stop),
                                tc::ActivityContext::Clock::time_point::max());
        std::jthread stopper([stop, why = c.why] {
            std::this_thread::sleep_for(100ms);
            stop->Request(why);
        });
        // There is no deadline here, so the stop is what ends the 30-second sleep before the
        // lookup is made.
        ASSERT_FALSE(ExecuteDrelkRecipe(ctx, marks_, metrics, "j", recipe_).has_value());  // back: the executor ended
        int asked = 0;
        // Called directly, as the registered closure does after the attempt. The checks inside
        // make sure that the lookup is asked about this very run.
        CountTerminatedRun(ctx, metrics, [&](const tc::ActivityInfo& of) {
            ++asked;
            EXPECT_EQ(of.workflowId, "drelk-job-j");
            EXPECT_EQ(of.runId, "run-1");
            return c.answer;
        }, "j");
        EXPECT_EQ(asked, c.lookups);
        const std::string text = metrics.Text();
        // The doubled braces are literal ones for fmt. A count of zero is looked for too, so the
        // series must be present even when nothing was counted.
        const std::string counted = fmt::format("drelk_runs_finished_total{{outcome=\"terminated\"}} {}\n", c.terminated);
        EXPECT_NE(text.find(counted), std::string::npos) << text;
        const bool perJob = text.find("drelk_job_last_failure_timestamp_seconds{job=\"j\"} 1800000000") != std::string::npos;
        // The job's own series must appear in the terminated case and in no other.
        EXPECT_EQ(perJob, c.terminated == 1) << text;
    }
}

// Each attempt's log is named by its number in the run: the server's for the
// run's first scheduling; after a rescheduling (whose attempts start again at
// 1), the numbers after those the run's log holds, so no earlier log is lost.
TEST_F(RecipeActivityTest, AttemptsOfARescheduledActivityFollowTheEarlierLogs) {
    // Kept below the scratch directory, so TearDown removes the logs as well.
    runlog::LocalStore store(dir_ / "logs");
    const RunOutput output{.store = &store, .limit = kDefaultLogLimit, .process = "host/1", .address = ""};
    executor("echo \"$ATTEMPT_LINE\"");
    struct Step {
        std::string runId;
        int serverAttempt;
        bool rescheduled;
        std::uint32_t logged;  // the attempt its log is kept as
    };
    // The third step has the server at 1 while logs 1 and 2 are held, so it becomes max(1, 3) = 3;
    // the fourth, at 2 with 3 held, becomes 4. The fifth finds no log of r2 and stays at 1, and
    // the last comes after 4 and becomes 5.
    const Step steps[] = {
        {"r1", 1, false, 1},  // the first scheduling: attempts 1 and 2
        {"r1", 2, false, 2},
        {"r1", 1, true, 3},   // rescheduled after a retry waited too long
        {"r1", 2, true, 4},
        {"r2", 1, true, 1},   // another run of the workflow id: its own numbers
        {"r1", 1, true, 5},   // rescheduled once more
    };
    // The steps build on each other through the store, so their order is part of the test.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.runId + " attempt " + std::to_string(s.serverAttempt));
        // Each log gets a text of its own, so a log that was written over would show by its
        // content.
        const std::string line = s.runId + "-" + std::to_string(s.logged);
        ::setenv("ATTEMPT_LINE", line.c_str(), 1);
        tc::ActivityInfo info;
        // Another id for the rescheduled steps; the numbering does not look at it but goes by the
        // third input and the run id.
        info.activityId = s.rescheduled ? "11" : "5";
        info.activityType = "ExecuteDrelkRecipe";
        info.attempt = s.serverAttempt;
        info.workflowId = "wf";
        info.runId = s.runId;
        tc::ActivityContext ctx(std::move(info), platform::log::Logger(*sink_), std::stop_token{},
                                tc::ActivityContext::Clock::time_point::max());
        auto r = ExecuteDrelkRecipe(ctx, marks_, metrics_, "job", recipe_, {}, output,
                                    s.rescheduled ? RescheduledInput({}) : "");
        ASSERT_TRUE(r) << r.error().text();
        // Read under the expected number: an attempt logged under another one fails here or at the
        // content check.
        auto part = store.Read({"job", "wf", s.runId, s.logged}, 0, 4096);
        ASSERT_TRUE(part) << part.error().text();
        ASSERT_EQ(part->chunks.size(), 1U);
        EXPECT_EQ(part->chunks[0].data, line + "\n");
    }
    ::unsetenv("ATTEMPT_LINE");
    auto kept = store.List("job", "wf");
    ASSERT_TRUE(kept) << kept.error().text();
    std::vector<std::string> names;
    for (const runlog::AttemptMeta& m : *kept) names.push_back(m.key.runId + "-" + std::to_string(m.key.attempt));
    // Sorted first, so the test does not depend on the order in which the store lists them.
    std::sort(names.begin(), names.end());
    // Six attempts and six logs over both runs: no attempt took the place of an earlier one.
    EXPECT_EQ(names, (std::vector<std::string>{"r1-1", "r1-2", "r1-3", "r1-4", "r1-5", "r2-1"}));
}

}  // namespace
}  // namespace drelk::jobs
