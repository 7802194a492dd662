// Running a program as a child process and collecting what it writes.
//
// Run() looks the program up, starts it (Spawn), and blocks until it has
// ended: standard input is the null device, standard output is captured up to
// Command::maxOutput (the rest is read and counted, never stored), standard
// error is kept as its first and last 32 KiB (HeadTailBuffer). Every read of
// either stream is also handed, as read, to Command::onOutput when one is set
// (on the calling thread, so in the order the reads happened). No descriptor
// of ours reaches the child but those three, and it starts with an empty
// signal mask and default signal dispositions. The memory a run holds is
// bounded by maxOutput, whatever the child writes.
//
// The child gets SIGKILL if this process dies, even by SIGKILL: its death
// signal (PR_SET_PDEATHSIG) follows the thread that started it, and that is
// the calling thread, which Run() keeps blocked until the child is reaped, so
// it always outlives the child. Processes the child starts are not bound.
//
// A stop request or the deadline sends SIGKILL to the child alone (not to the
// processes it started); what it wrote before is still collected and the end
// by the signal is reported as an Outcome. After the child has ended, Run waits
// for end of file on its output only a bounded time, since a process the child
// started may hold them open.
//
// Each call uses the calling thread and no other; the child is reaped and
// every descriptor closed on every path. A start failure (lookup, NUL in an
// argument or in the environment, cancellation before the start, refusal by
// the system) is an Error, and then no child ran.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/spawn.h"

namespace platform::process {

enum class OutputStream { Stdout = 1, Stderr = 2 };

// Receives each read of the child's output as it happens. It must not block
// for long: the child waits on a full pipe meanwhile. It answers whether it
// holds bytes back: then it is called again with no bytes within
// kSinkFlushInterval (and so on until it answers false), so that it can pass
// them on while the child is quiet.
using OutputSink = std::function<bool(OutputStream, std::string_view)>;
inline constexpr std::chrono::milliseconds kSinkFlushInterval{250};

struct Command {
    // Looked up with LookPath unless it holds "/"; also the child's argv[0], as written.
    std::string program;
    std::vector<std::string> args;  // the arguments after argv[0], each passed byte for byte
    std::vector<std::string> env;   // "KEY=VALUE" entries, passed through DedupEnv
    // The search path for the lookup; unset means the PATH entry of `env` (a
    // copy of this process's environment made for the call: its PATH then).
    std::optional<std::string> searchPath;
    // The most of standard output that Outcome::out keeps; 0 keeps all of it.
    std::size_t maxOutput = 0;
    // Also given every byte of both streams, as read (none: only the above).
    OutputSink onOutput{};
    // Another user for the child to run as (spawn.h); unset: as we run.
    std::optional<ChildUser> user{};
};

struct Cancellation {
    std::stop_token stop;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

enum class KillCause { None, Stopped, Deadline };

struct Outcome {
    pid_t pid = 0;
    int exitCode = -1;  // meaningful when signal == 0
    int signal = 0;     // the signal that ended the child, 0 if it exited
    KillCause killed = KillCause::None;
    bool outputLeftOpen = false;  // something still held stdout or stderr when we stopped reading
    std::string out;              // standard output, its first Command::maxOutput bytes
    std::uint64_t outBytes = 0;   // every byte the child wrote to standard output
    std::string err;              // standard error, head and tail kept
    // What the child cost, from wait4 (0 when someone else reaped it).
    std::int64_t userCpuMicros = 0;
    std::int64_t systemCpuMicros = 0;
    std::int64_t peakMemoryKiB = 0;  // ru_maxrss

    // The child wrote more than maxOutput: `out` lacks the rest.
    bool OutTruncated() const { return outBytes > out.size(); }
    bool Succeeded() const { return signal == 0 && exitCode == 0; }
};

// Each of the kept head and tail of standard error.
inline constexpr std::size_t kKeptStderrPart = 32 * 1024;
// How long output may stay open after the child ended by itself: long enough
// for a well-behaved descendant to finish its last write, short enough that a
// daemon it left behind cannot hold a worker thread.
inline constexpr std::chrono::milliseconds kOutputGraceAfterExit{2000};
// After our own kill nobody waits for the result: stop reading sooner.
inline constexpr std::chrono::milliseconds kOutputGraceAfterKill{500};

Result<Outcome> Run(const Command& command, const Cancellation& cancel = {});

}  // namespace platform::process
