/*
 * Exercises Run() against real child processes, mostly small shell scripts written into a
 * temporary directory and found through the command's search path. Tables cover exit status and
 * captured text, the bound on kept output, failures before a child exists, and endings by stop or
 * deadline; single tests cover the sink, signals, descriptors, concurrent runs and leaks. Scripts
 * and tests signal each other through marker files such as "started", "pid" or "flushed", which
 * the other side polls for. Several checks ask the kernel afterwards whether the child was really
 * reaped.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36's <sys/pidfd.h> lacks the C linkage block its other headers have.
extern "C" {
#include <sys/pidfd.h>
}

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/process/environment.h"
#include "platform/process/run.h"
#include "platform/testing/temp_dir.h"
#include "platform/process/trim_space.h"

namespace platform::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::fixtures::TempDir;

// Long enough for any bound of ours to have passed, so exceeding it means a hang.
constexpr auto kHangGuard = 10s;

// Each test gets a fresh fixture object and with it its own dir_, so marker files of one test are
// not seen by another.
class RunTest : public testing::Test {
protected:
    // A command for the script `name` in the temporary directory, found through the search path.
    Command ScriptCommand(const std::string& name, const std::string& body) {
        dir_.WriteScript(name, dir_.Expand(body));
        // The search path serves the lookup only. The child's own PATH comes from Environ(), which
        // is how a script still finds cat or sleep. The members not listed keep their defaults:
        // all output kept, no sink, no other user.
        return Command{name, {}, Environ(), dir_.path().string()};
    }

    // True when `pid` is no child of ours any more: reaped, not a zombie.
    static bool Reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

    bool Exists(const std::string& relative) const { return std::filesystem::exists(dir_.path() / relative); }

    TempDir dir_;
};

// Standard output is compared after TrimSpace, standard error byte for byte.
struct ScriptCase {
    const char* name;
    std::string body;
    std::vector<std::string> args;
    int wantExit;  // -1 when a signal ends it
    int wantSignal;
    std::string wantTrimmedOut;
    std::string wantErr;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface rather than TestWithParam, because RunTest already derives from testing::Test
// and a second Test base would be ambiguous.
class ScriptOutcomeTest : public RunTest, public testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptOutcomeTest, ReportsWhatTheChildDid) {
    const ScriptCase& c = GetParam();
    Command command = ScriptCommand("executor", c.body);
    command.args = c.args;
    // Qualified, since testing::Test has a member named Run that would hide the free function.
    auto outcome = process::Run(command);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(outcome->exitCode, c.wantExit);
    EXPECT_EQ(outcome->signal, c.wantSignal);
    // Holds for signalled children too: they have wantExit -1, and Succeeded() is false for any
    // signal.
    EXPECT_EQ(outcome->Succeeded(), c.wantExit == 0);
    EXPECT_EQ(TrimSpace(outcome->out), c.wantTrimmedOut);
    EXPECT_EQ(outcome->err, c.wantErr);
    // EndedBySignal also expects None here: the script signals itself, and killed records only
    // kills sent by Run.
    EXPECT_EQ(outcome->killed, KillCause::None);
    EXPECT_FALSE(outcome->outputLeftOpen);
    EXPECT_TRUE(Reaped(outcome->pid));
}

// The octal bytes in UnicodeSpaceEnds are the UTF-8 forms of U+00A0 and U+3000. In
// InvalidByteStopsTrim the newline after \377 goes, but the byte itself is no space, so it stays
// together with the blank before it. StdinIsEmpty would hang in cat if standard input were
// anything that stays open without data.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptOutcomeTest,
    testing::Values(
        ScriptCase{"BlanksAndNewlineTrimmed", "printf '  abc\\n'", {}, 0, 0, "abc", ""},
        ScriptCase{"InnerNewlinesKept", "printf '\\n first\\nsecond \\n\\n'", {}, 0, 0, "first\nsecond", ""},
        ScriptCase{"EmptyOutput", "exit 0", {}, 0, 0, "", ""},
        ScriptCase{"UnicodeSpaceEnds", "printf '\\302\\240id-7\\343\\200\\200'", {}, 0, 0, "id-7", ""},
        ScriptCase{"InvalidByteStopsTrim", "printf '  abc \\377\\n'", {}, 0, 0, "abc \xFF", ""},
        ScriptCase{"ExitOneNoStderr", "exit 1", {}, 1, 0, "", ""},
        ScriptCase{"ExitStatusAndStderr", "printf half; printf 'bad recipe' >&2; exit 3", {}, 3, 0, "half",
                   "bad recipe"},
        ScriptCase{"EndedBySignal", "printf 'x' >&2; kill -TERM $$", {}, -1, SIGTERM, "", "x"},
        ScriptCase{"ArgumentsByteForByte", "for a; do printf '[%s]' \"$a\"; done", {"a b", "'q'", "", "$HOME", "*"}, 0, 0,
                   "[a b]['q'][][$HOME][*]", ""},
        ScriptCase{"StdinIsEmpty", "readlink /proc/self/fd/0; cat; echo end", {}, 0, 0, "/dev/null\nend", ""}),
    [](const testing::TestParamInfo<ScriptCase>& p) { return p.param.name; });

// Stderr is written first and in full before stdout, so reading one pipe to its
// end before the other would deadlock; the middle of stderr is left out.
TEST_F(RunTest, LargeStderrKeepsHeadAndTail) {
    std::string data(100000, '\0');
    // Letters from 'A' (+0) to 'z' (+57). The i / 7 term keeps the text from repeating every 58
    // bytes: index 0 gives 'A', index 58 gives 'I', so misplaced pieces show up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + (i * 31 + i / 7) % 58);
    dir_.WriteFile("data", data, 0644);
    // 100000 bytes exceed the usual 64 KiB capacity of a Linux pipe, so cat cannot finish its
    // write to stderr unless Run reads that pipe meanwhile.
    auto outcome = process::Run(ScriptCommand("executor", "cat @/data >&2; cat @/data; exit 1"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(outcome->exitCode, 1);
    EXPECT_EQ(outcome->out, data);
    // 100000 - 2 * 32768 = 34464 bytes fall out between head and tail.
    EXPECT_EQ(outcome->err, data.substr(0, 32768) + "\n... omitting 34464 bytes ...\n" + data.substr(100000 - 32768));
}

// One run's output as two stretches, so that a check can tell which bytes were kept as well as how
// many.
struct OutputBoundCase {
    const char* name;
    std::size_t patternBytes;  // a recognisable pattern first
    std::size_t zeroBytes;     // then this many zero bytes
    std::size_t maxOutput;
};

void PrintTo(const OutputBoundCase& c, std::ostream* os) { *os << c.name; }

class OutputBoundTest : public RunTest, public testing::WithParamInterface<OutputBoundCase> {};

// Standard output is kept up to the bound and only counted beyond it; the
// child is read to its end all the same, so it finishes what it writes after.
TEST_P(OutputBoundTest, KeepsUpToTheBoundAndDrainsTheRest) {
    const OutputBoundCase& c = GetParam();
    std::string pattern(c.patternBytes, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    dir_.WriteFile("data", pattern, 0644);
    // "finished" is written only after head has delivered its last byte, so it proves that output
    // past the bound was still drained.
    Command command = ScriptCommand(
        "executor", "cat @/data; head -c " + std::to_string(c.zeroBytes) + " /dev/zero; printf finished >&2");
    command.maxOutput = c.maxOutput;
    const auto start = Clock::now();
    auto outcome = process::Run(command);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_LT(Clock::now() - start, kHangGuard);

    const std::size_t total = c.patternBytes + c.zeroBytes;
    // Zero means no bound, so it must not go through min, which would give 0.
    const std::size_t kept = c.maxOutput == 0 ? total : std::min(total, c.maxOutput);
    EXPECT_EQ(outcome->exitCode, 0);
    EXPECT_EQ(outcome->err, "finished");
    EXPECT_EQ(outcome->outBytes, total);
    // Output of exactly maxOutput bytes is not truncated: 4096 of 4096 gives false, 4097 gives
    // true.
    EXPECT_EQ(outcome->OutTruncated(), kept < total);
    ASSERT_EQ(outcome->out.size(), kept);
    const std::size_t keptPattern = std::min(kept, c.patternBytes);
    EXPECT_EQ(outcome->out.substr(0, keptPattern), pattern.substr(0, keptPattern));
    // What follows the pattern must be zeros only. When the bound cuts the pattern itself,
    // keptPattern equals the size, the search starts at the end and finds nothing.
    EXPECT_EQ(outcome->out.find_first_not_of('\0', keptPattern), std::string::npos);
}

// With 100 + 100 bytes and a bound of 150, the 100 pattern bytes and 50 zeros are kept while
// outBytes says 200. FarOver writes 64 MiB and keeps 4096 bytes of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputBoundTest,
    testing::Values(OutputBoundCase{"BelowTheBound", 1000, 0, 4096},
                    OutputBoundCase{"ExactlyAtTheBound", 4096, 0, 4096},
                    OutputBoundCase{"OneByteOver", 4097, 0, 4096},
                    OutputBoundCase{"OverInsideOneRead", 100, 100, 150},
                    OutputBoundCase{"FarOver", 5000, 64 << 20, 4096},
                    OutputBoundCase{"NoBound", 5000, 3 << 20, 0}),
    [](const testing::TestParamInfo<OutputBoundCase>& p) { return p.param.name; });

// The sink sees every byte of both streams, each under its own stream, while
// the outcome keeps what it kept without one; the cost comes from wait4.
TEST_F(RunTest, SinkGetsBothStreamsWhole) {
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 13 + i / 5) % 26);
    dir_.WriteFile("data", data, 0644);
    // The counting loop burns processor time in the shell, so that the cost checked below is above
    // zero; exit 2 shows that the status still comes through after it.
    Command command = ScriptCommand(
        "executor", "cat @/data; cat @/data >&2; i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; exit 2");
    // Indexed by the values of OutputStream, 1 and 2; slot 0 stays unused.
    std::string seen[3];
    // The sink runs on the thread that called Run, so it can touch these strings without a lock.
    command.onOutput = [&](OutputStream stream, std::string_view bytes) {
        seen[static_cast<int>(stream)].append(bytes);
        // Nothing is held back, so no extra call with empty bytes is asked for.
        return false;
    };
    auto outcome = process::Run(command);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(outcome->exitCode, 2);
    EXPECT_EQ(seen[static_cast<int>(OutputStream::Stdout)], data);
    EXPECT_EQ(seen[static_cast<int>(OutputStream::Stderr)], data);
    EXPECT_EQ(outcome->out, data);
    // The sink got all 300000 bytes of stderr, but the outcome keeps two parts of 32768 and a
    // notice for the 234464 between them.
    EXPECT_EQ(outcome->err.size(), 2 * kKeptStderrPart + std::string_view("\n... omitting 234464 bytes ...\n").size());
    EXPECT_GT(outcome->userCpuMicros + outcome->systemCpuMicros, 0);
    EXPECT_GT(outcome->peakMemoryKiB, 0);
}

// A sink that holds bytes back is called again while the child is quiet:
// the child here waits for that call before it writes again.
TEST_F(RunTest, HoldingSinkIsCalledAgainWhileTheChildIsQuiet) {
    // The loop ends only when the sink creates the file "flushed", and the sink does that only on
    // a call without bytes. "b" therefore cannot appear before that call was made.
    Command command = ScriptCommand("executor", "printf a; while [ ! -e @/flushed ]; do sleep 0.01; done; printf b");
    std::string order;
    command.onOutput = [&](OutputStream, std::string_view bytes) {
        // Empty bytes mark the repeated call that follows an answer of true. Answering false here
        // ends the repeats until the next real read.
        if (bytes.empty()) {
            order += '|';
            dir_.WriteFile("flushed", "", 0644);
            return false;
        }
        order.append(bytes);
        return true;
    };
    // Without the repeated call the script would wait forever; the deadline turns that into a
    // kill, which the check on killed reports.
    auto outcome = process::Run(command, Cancellation{.stop = {}, .deadline = Clock::now() + kHangGuard});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(outcome->killed, KillCause::None);
    // Only the start is compared: the sink holds "b" back as well, so another "|" may follow if
    // the child is slow to exit.
    EXPECT_EQ(order.substr(0, 3), "a|b");
}

TEST_F(RunTest, DuplicateEnvironmentKeysLastWins) {
    Command command = ScriptCommand("executor", "env | grep '^DRELK_DUP='");
    // One entry goes to the very front and the other to the very end, on either side of whatever
    // the environment holds, so order alone decides.
    command.env.insert(command.env.begin(), "DRELK_DUP=first");
    command.env.push_back("DRELK_DUP=second");
    auto outcome = process::Run(command);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(outcome->out, "DRELK_DUP=second\n");
}

// A script cannot see its argv[0] (the kernel hands the interpreter the path),
// so the child here is the shell itself under another name, reading its own command line.
TEST_F(RunTest, Argv0IsTheProgramAsWritten) {
    std::filesystem::create_symlink("/bin/sh", dir_.path() / "probe");
    // The closing ":" keeps the shell from replacing itself with tr as its last command, so $$
    // still names the shell while its command line is read. tr turns the NULs between arguments
    // into blanks.
    Command command{"probe", {"-c", "tr '\\000' ' ' < /proc/$$/cmdline; :"}, Environ(), dir_.path().string()};
    auto outcome = process::Run(command);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    // The text up to the first blank is argv[0]. It must be the bare name from the command, not
    // the full path the lookup found.
    EXPECT_EQ(outcome->out.substr(0, outcome->out.find(' ')), "probe");
}

// The child starts clean of what this process does with signals: a blocked,
// an ignored and a caught signal all reach it at their defaults.
TEST_F(RunTest, ChildStartsWithDefaultSignals) {
    // Ignored signals and the signal mask survive an exec, so the child would inherit both unless
    // they were reset at its start. Caught signals return to their default on exec by themselves.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction caught {};
    caught.sa_handler = [](int) {};
    struct sigaction oldPipe {};
    struct sigaction oldUsr2 {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    ASSERT_EQ(::sigaction(SIGUSR2, &caught, &oldUsr2), 0);
    sigset_t blocked;
    sigset_t oldMask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::sigaddset(&blocked, SIGTERM);
    // The mask belongs to the calling thread, which is also the one that starts the child.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);

    // grep runs directly and not through a shell, so /proc/self/status describes the very process
    // Run started.
    Command command{"grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, Environ(), "/usr/bin:/bin"};
    auto outcome = process::Run(command);

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    // Checked only once the old mask and dispositions are back: a failing ASSERT returns at once
    // and would leave them changed for later tests.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(outcome->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(RunTest, ChildSeesOnlyStandardDescriptors) {
    // A descriptor opened without close-on-exec, as careless code elsewhere might.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 clears close-on-exec on the copy, so descriptor 50 would survive a plain exec.
    ASSERT_EQ(::dup2(fd, 50), 50);
    // ls lists the shell's descriptors, not its own, which would include the directory it is
    // reading. The ":" keeps the shell alive as a separate process meanwhile.
    Command command{"sh", {"-c", "ls /proc/$$/fd; :"}, Environ(), "/usr/bin:/bin"};
    auto outcome = process::Run(command);
    ::close(50);
    ::close(fd);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(outcome->out, "0\n1\n2\n");
}

// arrange receives a command that would succeed and spoils one thing about it, so the error can
// come from that change alone.
struct StartFailureCase {
    const char* name;
    std::function<void(Command&, Cancellation&, const TempDir&)> arrange;
    std::string wantError;  // "@" stands for the temporary directory
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

class StartFailureTest : public RunTest, public testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, FailsWithoutStartingAChild) {
    Command command = ScriptCommand("executor", "touch @/started");
    // This file would create the marker as well if something ran it despite its mode, for instance
    // by handing it to a shell.
    dir_.WriteFile("plain", "#!/bin/sh\ntouch " + dir_.path().string() + "/started\n", 0644);
    Cancellation cancel;
    GetParam().arrange(command, cancel, dir_);
    auto outcome = process::Run(command, cancel);
    ASSERT_FALSE(outcome.has_value()) << "child " << outcome->pid << " ran";
    EXPECT_EQ(outcome.error().text(), dir_.Expand(GetParam().wantError));
    // The script's only act is to create this file, so its absence shows that no child got as far
    // as running it.
    EXPECT_FALSE(Exists("started"));
}

// The prefix tells how far a run got. "exec:" errors come from the checks before anything is
// started; "spawn" errors come from the system, because a program name with a slash skips the
// search and is first tested by the start itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    testing::Values(
        StartFailureCase{"MissingProgram", [](Command& c, Cancellation&, const TempDir&) { c.program = "absent"; },
                         "exec: \"absent\": executable file not found in $PATH"},
        StartFailureCase{"RelativeEntryFirst",
                         [](Command& c, Cancellation&, const TempDir& dir) {
                             // Both entries name the same directory, once relative and once
                             // absolute. The relative one comes first and decides, although the
                             // absolute one would do.
                             const auto relative = std::filesystem::relative(dir.path()).string();
                             c.searchPath = relative + ":" + dir.path().string();
                         },
                         "exec: \"executor\": cannot run executable found relative to current directory"},
        StartFailureCase{"NoPathInTheChildsEnvironment",
                         [](Command& c, Cancellation&, const TempDir&) {
                             // With no search path given, the lookup uses PATH from the command's
                             // environment. Once that entry is erased it finds nothing, and this
                             // process's own PATH is not consulted instead.
                             c.searchPath.reset();
                             std::erase_if(c.env, [](const std::string& e) { return e.starts_with("PATH="); });
                         },
                         "exec: \"executor\": executable file not found in $PATH"},
        StartFailureCase{"NulInArgument",
                         [](Command& c, Cancellation&, const TempDir&) { c.args = {"job", std::string("a\0b", 3)}; },
                         "exec: argument contains NUL"},
        StartFailureCase{"NulInEnvironment",
                         [](Command& c, Cancellation&, const TempDir&) {
                             // The length counts 13 characters up to and including "=", then a,
                             // NUL and b: 16. Without it the entry would end at "a".
                             c.env.push_back(std::string("DRELK_JOB_ID=a\0b", 16));
                         },
                         "exec: environment variable contains NUL"},
        StartFailureCase{"StoppedBeforeStart",
                         [](Command&, Cancellation& cancel, const TempDir&) {
                             // The source is gone when the lambda returns, but the token shares
                             // its state and still reports the requested stop.
                             std::stop_source source;
                             source.request_stop();
                             cancel.stop = source.get_token();
                         },
                         "exec: stopped before the start"},
        StartFailureCase{"DeadlineAlreadyPassed",
                         [](Command&, Cancellation& cancel, const TempDir&) { cancel.deadline = Clock::now() - 1s; },
                         "exec: deadline passed before the start"},
        StartFailureCase{"PathNotExecutable",
                         [](Command& c, Cancellation&, const TempDir& dir) { c.program = (dir.path() / "plain").string(); },
                         "spawn @/plain: permission denied"},
        StartFailureCase{"PathMissing",
                         [](Command& c, Cancellation&, const TempDir&) { c.program = "/nonexistent/executor"; },
                         "spawn /nonexistent/executor: no such file or directory"},
        StartFailureCase{"NotAnExecutableFormat",
                         [](Command& c, Cancellation&, const TempDir& dir) {
                             // The file may be executed but has neither a "#!" line nor a binary
                             // format. The expected error shows that it is not passed to a shell
                             // as a fallback.
                             c.program = dir.WriteFile("garbage", "no interpreter line\n", 0755);
                         },
                         "spawn @/garbage: exec format error"}),
    [](const testing::TestParamInfo<StartFailureCase>& p) { return p.param.name; });

// Without a search path of its own, the program is looked up in the PATH the
// child gets: the last PATH entry of its environment, as the child sees it.
TEST_F(RunTest, LooksTheProgramUpInTheChildsPath) {
    Command command = ScriptCommand("executor", "echo \"$PATH\"");
    command.searchPath.reset();
    // Appended last, so it wins over the PATH that Environ() brought along. The child then has
    // only the temporary directory to search, which is enough since echo is built into the shell.
    command.env.push_back("PATH=" + dir_.path().string());
    auto outcome = process::Run(command);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(TrimSpace(outcome->out), dir_.path().string());
}

// Describes how a run is ended and what must be left of it: by a stop, by a deadline, or by the
// script itself.
struct EndingCase {
    const char* name;
    std::string body;
    bool stopWhenStarted;  // request a stop once the script has created @/started
    std::chrono::milliseconds deadline;  // zero: none
    int wantExit;
    int wantSignal;
    KillCause wantCause;
    bool wantLeftOpen;
    std::string wantOut;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class EndingTest : public RunTest, public testing::WithParamInterface<EndingCase> {
protected:
    void TearDown() override {
        // A grandchild the script left behind.
        std::ifstream file(dir_.path() / "grandchild");
        // Stays 0 when the case wrote no such file. The check for a positive value matters, since
        // kill with pid 0 would signal this process's own group.
        pid_t pid = 0;
        if (file >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
};

TEST_P(EndingTest, ReturnsWithinBound) {
    const EndingCase& c = GetParam();
    Command command = ScriptCommand("executor", c.body);
    std::stop_source source;
    // The token comes from a live source, so a stop is possible in every case and Run sets up its
    // wake-up descriptor even where none is requested.
    Cancellation cancel{source.get_token()};
    if (c.deadline != 0ms) cancel.deadline = Clock::now() + c.deadline;
    // Declared after the source it uses, so it is joined first on every way out, including a
    // failed ASSERT.
    std::jthread stopper;
    if (c.stopWhenStarted) {
        stopper = std::jthread([&] {
            // When the time runs out the stop is requested all the same, so a script that never
            // reports cannot hold the test.
            for (auto until = Clock::now() + kHangGuard; !Exists("started") && Clock::now() < until;) {
                std::this_thread::sleep_for(10ms);
            }
            source.request_stop();
        });
    }
    const auto start = Clock::now();
    auto outcome = process::Run(command, cancel);
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    // The sleeps in the scripts last 30 seconds, three times the guard, so a Run that waited for
    // one to end would fail here.
    EXPECT_LT(elapsed, kHangGuard);
    EXPECT_EQ(outcome->exitCode, c.wantExit);
    EXPECT_EQ(outcome->signal, c.wantSignal);
    EXPECT_EQ(outcome->killed, c.wantCause);
    EXPECT_EQ(outcome->outputLeftOpen, c.wantLeftOpen);
    EXPECT_EQ(outcome->out, c.wantOut);
    EXPECT_TRUE(Reaped(outcome->pid));
}

// "exec sleep" turns the child itself into sleep, so the kill closes its pipes and nothing is left
// open. A sleep started with "&" inherits the pipes and outlives the child: Run gives up 2000 ms
// after a normal exit, or 500 ms after its own kill, and reports outputLeftOpen. "partial" is
// written before the marker, so it is already in the pipe when the stop comes.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndingTest,
    testing::Values(
        EndingCase{"StopKillsChild", "printf partial; touch @/started; exec sleep 30", true, 0ms, -1, SIGKILL,
                   KillCause::Stopped, false, "partial"},
        EndingCase{"DeadlineKillsChild", "exec sleep 30", false, 300ms, -1, SIGKILL, KillCause::Deadline, false, ""},
        EndingCase{"GrandchildHoldsOutputAfterExit", "sleep 30 & echo $! > @/grandchild; echo out", false, 0ms, 0, 0,
                   KillCause::None, true, "out\n"},
        EndingCase{"GrandchildHoldsOutputAfterKill", "sleep 30 & echo $! > @/grandchild; exec sleep 30", false,
                   300ms, -1, SIGKILL, KillCause::Deadline, true, ""}),
    [](const testing::TestParamInfo<EndingCase>& p) { return p.param.name; });

// Runs on several threads at once, beside a long-lived child, each get their
// own output and end; the stop meant for one child reaches that child only.
TEST_F(RunTest, ConcurrentRunsStayApart) {
    const Command echo = ScriptCommand("echo-arg", "printf %s \"$1\"");
    const Command sleeper = ScriptCommand("sleeper", "touch @/started; exec sleep 30");
    std::stop_source stopSleeper;
    std::jthread sleeping([&] {
        auto slept = process::Run(sleeper, Cancellation{stopSleeper.get_token()});
        EXPECT_TRUE(slept.has_value() && slept->killed == KillCause::Stopped);
    });
    // The short runs start only once the sleeper is running, so that they really overlap with it.
    for (auto until = Clock::now() + kHangGuard; !Exists("started") && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    {
        // Leaving this block joins the runners, so the sleeper is stopped only after the last of
        // them has finished.
        std::vector<std::jthread> runners;
        for (int t = 0; t < 4; ++t) {
            runners.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) {
                    Command command = echo;
                    // Each of the 80 runs has its own number (0 to 19, 100 to 119 and so on), so
                    // output that reached the wrong run cannot match.
                    command.args = {std::to_string(t * 100 + i)};
                    auto outcome = process::Run(command);
                    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
                    EXPECT_EQ(outcome->out, command.args[0]);
                    // If the sleeper or another run's child had inherited this pipe's write end,
                    // end of file would not come and this would be true.
                    EXPECT_FALSE(outcome->outputLeftOpen) << "run " << command.args[0];
                }
            });
        }
    }
    stopSleeper.request_stop();
}

// A child outlives nothing: when the process that ran it dies, even by
// SIGKILL, the kernel kills the child too.
TEST_F(RunTest, ChildDiesWithTheService) {
    // The pid is written under another name and then renamed, so the test never reads half a
    // number. exec keeps the pid, so it names the sleep as well.
    const Command sleeper = ScriptCommand("sleeper", "echo $$ > @/pid.tmp && mv @/pid.tmp @/pid; exec sleep 600");
    const pid_t service = ::fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
        // Stands in for the service: runs the child and never returns on its own.
        auto outcome = process::Run(sleeper);
        ::_exit(outcome.has_value() ? 0 : 1);
    }
    pid_t child = 0;
    for (auto until = Clock::now() + kHangGuard; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        std::ifstream file(dir_.path() / "pid");
        // A missing or empty file leaves child at 0 and the loop tries again.
        if (file >> child) break;
    }
    ASSERT_GT(child, 0) << "the child never started";
    // A pidfd follows this very process, whoever reaps it and whatever pid comes next.
    const int pidfd = ::pidfd_open(child, 0);
    ASSERT_GE(pidfd, 0);

    // SIGKILL gives the service no chance to run a destructor, so only the kernel can end the
    // child now.
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(service, &status, 0), service);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The child belongs to the service, so waitpid cannot be used on it here; its pidfd becomes
    // readable when it ends.
    pollfd exited{pidfd, POLLIN, 0};
    const int ready = ::poll(&exited, 1, 5000);
    // On failure the sleeper must not stay behind for its 600 seconds.
    if (ready != 1) ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
    EXPECT_EQ(ready, 1) << "child " << child << " outlived the process that started it";
}

// The count includes the descriptor that the listing itself opens. That is the same every time, so
// only comparisons between two counts mean anything.
std::size_t OpenDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Every way a run can end, many times over: no descriptor and no child stays behind.
TEST_F(RunTest, NoDescriptorOrChildLeaks) {
    const Command ok = ScriptCommand("ok", "echo id");
    const Command failing = ScriptCommand("failing", "echo bad >&2; exit 2");
    const Command sleeper = ScriptCommand("sleeper", "exec sleep 30");
    Command nulArgument = ok;
    nulArgument.args = {std::string("\0", 1)};
    Command notExecutable = ok;
    // The returned name holds a slash, so the run gets past the lookup and fails at the start,
    // when its pipes are already open. The NUL argument fails before any pipe exists.
    notExecutable.program = dir_.WriteFile("plain", "echo id\n", 0644);
    const std::size_t before = OpenDescriptors();
    for (int i = 0; i < 200; ++i) {
        std::stop_source source;
        Cancellation cancel{source.get_token()};
        const Command* command = &ok;
        if (i % 4 == 1) command = &failing;
        if (i % 4 == 2) command = &nulArgument;
        if (i % 4 == 3) command = &notExecutable;
        // True for i = 3, 53, 103 and 153: four runs end by a deadline, in place of the command
        // chosen above.
        if (i % 50 == 3) {
            command = &sleeper;
            cancel.deadline = Clock::now() + 20ms;
        }
        auto outcome = process::Run(*command, cancel);
        // Only the two commands that cannot start give an error; a non-zero exit and a kill by
        // deadline are outcomes.
        ASSERT_EQ(outcome.has_value(), command != &nulArgument && command != &notExecutable) << "run " << i;
    }
    EXPECT_EQ(OpenDescriptors(), before);
    // -1 with ECHILD means no child at all. A child still running would give 0 and a zombie its
    // pid.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace platform::process
