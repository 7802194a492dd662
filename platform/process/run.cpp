#include "platform/process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36's <sys/pidfd.h> lacks the C linkage block its other headers have.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include "platform/process/environment.h"
#include "platform/process/head_tail_buffer.h"
#include "platform/process/look_path.h"
#include "platform/process/spawn.h"

namespace platform::process {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd (kernels before 5.3, some sandboxes) the loop looks for the
// child's end this often.
constexpr std::chrono::milliseconds kReapTick{10};

// An owned descriptor. Hand-written: the standard library has none, and
// Boost.Asio's descriptor types come bound to an io_context we do not run here.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

Error systemError(std::string_view what, int err) {
    std::string reason = std::generic_category().message(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    std::string text(what);
    text.append(": ").append(reason);
    return Error(std::move(text), CodeOfErrno(err));
}

// Our ends must not sit on 0-2, where the child's dup2 actions would overwrite
// one of them before it is duplicated.
Result<UniqueFd> aboveStdio(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return fail(systemError("fcntl", errno));
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> makePipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(systemError("pipe2", errno));
    auto read = aboveStdio(UniqueFd(fds[0]));
    auto write = aboveStdio(UniqueFd(fds[1]));
    if (!read) return fail(read.error());
    if (!write) return fail(write.error());
    // Only our end is non-blocking; the child keeps ordinary blocking writes.
    if (::fcntl(read->get(), F_SETFL, O_NONBLOCK) != 0) return fail(systemError("fcntl", errno));
    return Pipe{std::move(*read), std::move(*write)};
}

struct Prepared {
    std::string path;               // what to execute
    std::vector<std::string> argv;  // program as written, then the arguments
    std::vector<std::string> env;
    const ChildUser* user = nullptr;  // Command::user's, when set
};

// The child's PATH (of deduplicated entries, so at most one): the one its
// program is looked up in.
std::string searchPathOf(const std::vector<std::string>& env) {
    for (const std::string& entry : env) {
        if (entry.starts_with("PATH=")) return entry.substr(5);
    }
    return {};
}

Result<Prepared> prepare(const Command& command, const Cancellation& cancel) {
    if (command.program.empty()) return InvalidArgumentError("exec: no command");
    const auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (hasNul(command.program) || std::ranges::any_of(command.args, hasNul)) {
        return InvalidArgumentError("exec: argument contains NUL");
    }
    auto env = DedupEnv(command.env);
    if (!env) return fail(env.error());
    auto path = LookPath(command.program, command.searchPath ? *command.searchPath : searchPathOf(*env));
    if (!path) return fail(path.error());
    if (cancel.stop.stop_requested()) return CancelledError("exec: stopped before the start");
    if (Clock::now() >= cancel.deadline) return DeadlineExceededError("exec: deadline passed before the start");

    Prepared prepared{std::move(*path), {command.program}, std::move(*env)};
    prepared.argv.insert(prepared.argv.end(), command.args.begin(), command.args.end());
    if (command.user) prepared.user = &*command.user;
    return prepared;
}

// The NULL-terminated pointer array exec wants; it points into `strings`.
std::vector<char*> pointerArray(std::span<std::string> strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

Result<pid_t> spawnChild(Prepared& prepared, int outWrite, int errWrite) {
    std::vector<char*> argv = pointerArray(prepared.argv);
    std::vector<char*> envp = pointerArray(prepared.env);
    auto pid = Spawn({.path = prepared.path.c_str(), .argv = argv.data(), .envp = envp.data(),
                      .stdoutFd = outWrite, .stderrFd = errWrite, .user = prepared.user});
    if (!pid) return fail(systemError("spawn " + prepared.path, pid.error()));
    return *pid;
}

// Runs on the thread that requests the stop. It sends the kill itself, so that
// a caller that stops and then ends the process at once leaves no child
// behind, and wakes the poll loop to record it. Only through a pidfd: a bare
// pid could already belong to another process once the loop reaped the child.
// The mark goes first: the loop may reap the child the instant the signal
// lands, before this thread runs on, and must then know the kill was ours.
struct KillOnStop {
    int wakeFd;
    int pidfd;                // -1: no pidfd, the loop kills when woken
    std::atomic<bool>* sent;  // tells the loop the kill was ours
    void operator()() const noexcept {
        if (pidfd >= 0) {
            sent->store(true);
            ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
        }
        ::eventfd_write(wakeFd, 1);
    }
};

// Follows one started child to its end: reads both pipes, kills on stop or
// deadline, reaps, and waits a bounded time for end of file.
class ChildWatch {
public:
    ChildWatch(pid_t pid, UniqueFd out, UniqueFd err, UniqueFd wake, const Command& command,
               const Cancellation& cancel)
        : pid_(pid),
          deadline_(cancel.deadline),
          maxOut_(command.maxOutput == 0 ? std::numeric_limits<std::size_t>::max() : command.maxOutput),
          sink_(command.onOutput),
          pidfd_(::pidfd_open(pid, 0)),
          out_(std::move(out)),
          err_(std::move(err)),
          wake_(std::move(wake)) {
        outcome_.pid = pid;
        if (wake_) onStop_.emplace(cancel.stop, KillOnStop{wake_.get(), pidfd_ ? pidfd_.get() : -1, &stopKillSent_});
    }
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    // Only an exception out of Wait() leaves the child unreaped.
    ~ChildWatch() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            reap(0);
        }
    }

    Outcome Wait() {
        while (!finished()) step();
        outcome_.outputLeftOpen = out_ || err_;
        outcome_.err = errKept_.Text();
        return std::move(outcome_);
    }

private:
    enum class Slot { Out, Err, Exit, Wake };

    bool finished() const { return reaped_ && ((!out_ && !err_) || Clock::now() >= drainUntil_); }

    bool canKill() const { return !reaped_ && outcome_.killed == KillCause::None; }

    void step() {
        const auto now = Clock::now();
        if (canKill() && now >= deadline_) kill(KillCause::Deadline);

        std::array<pollfd, 4> fds{};
        std::array<Slot, 4> slots{};
        std::size_t count = 0;
        const auto watch = [&](const UniqueFd& fd, Slot slot) {
            fds[count] = pollfd{fd.get(), POLLIN, 0};
            slots[count++] = slot;
        };
        if (out_) watch(out_, Slot::Out);
        if (err_) watch(err_, Slot::Err);
        if (!reaped_ && pidfd_) watch(pidfd_, Slot::Exit);
        if (wake_ && canKill()) watch(wake_, Slot::Wake);

        const int rc = ::poll(fds.data(), count, timeoutMs(now));
        if (rc < 0) {
            if (errno != EINTR) abandon();
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i].revents != 0) handle(slots[i]);
        }
        if (!reaped_ && !pidfd_) reap(WNOHANG);
        flushSinkWhenDue(Clock::now());
    }

    int timeoutMs(Clock::time_point now) const {
        Clock::time_point until = Clock::time_point::max();
        if (reaped_) {
            until = drainUntil_;
        } else if (outcome_.killed == KillCause::None) {
            until = deadline_;
        }
        std::chrono::milliseconds wait = std::chrono::milliseconds::max();
        if (until != Clock::time_point::max()) {
            wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, Clock::duration::zero()));
        }
        if (!reaped_ && !pidfd_) wait = std::min(wait, kReapTick);
        if (sinkHolds_) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                      std::max(flushAt_ - now, Clock::duration::zero())));
        }
        if (wait == std::chrono::milliseconds::max()) return -1;
        return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX));
    }

    void handle(Slot slot) {
        switch (slot) {
            case Slot::Out:
                readSome(out_, [this](std::string_view bytes) {
                    keepOut(bytes);
                    give(OutputStream::Stdout, bytes);
                });
                break;
            case Slot::Err:
                readSome(err_, [this](std::string_view bytes) {
                    errKept_.Write(bytes);
                    give(OutputStream::Stderr, bytes);
                });
                break;
            case Slot::Exit:
                reap(0);
                break;
            case Slot::Wake: {
                eventfd_t ignored = 0;
                ::eventfd_read(wake_.get(), &ignored);
                if (canKill()) kill(KillCause::Stopped);
                break;
            }
        }
    }

    // One read per wake-up, so a child that writes without pause cannot keep
    // the loop from its deadline.
    template <class Sink>
    static void readSome(UniqueFd& fd, Sink sink) {
        std::array<char, 64 * 1024> buffer;
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            fd.reset();
        }
    }

    void give(OutputStream stream, std::string_view bytes) {
        if (!sink_) return;
        const bool holds = sink_(stream, bytes);
        if (holds && !sinkHolds_) flushAt_ = Clock::now() + kSinkFlushInterval;
        sinkHolds_ = holds;
    }

    void flushSinkWhenDue(Clock::time_point now) {
        if (!sinkHolds_ || now < flushAt_) return;
        sinkHolds_ = sink_(OutputStream::Stdout, {});
        flushAt_ = now + kSinkFlushInterval;
    }

    // Past the bound the bytes are read all the same, so the child never
    // blocks on a full pipe, and only counted.
    void keepOut(std::string_view bytes) {
        outcome_.outBytes += bytes.size();
        outcome_.out.append(bytes.substr(0, maxOut_ - outcome_.out.size()));
    }

    void kill(KillCause cause) {
        outcome_.killed = cause;
        if (pidfd_) {
            ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
        } else {
            ::kill(pid_, SIGKILL);
        }
    }

    void reap(int options) {
        int status = 0;
        pid_t rc = 0;
        struct rusage usage {};
        do {
            rc = ::wait4(pid_, &status, options, &usage);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return;  // WNOHANG and still running
        reaped_ = true;
        if (rc > 0) {
            const auto micros = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
            outcome_.userCpuMicros = micros(usage.ru_utime);
            outcome_.systemCpuMicros = micros(usage.ru_stime);
            outcome_.peakMemoryKiB = usage.ru_maxrss;
        }
        // rc < 0 (ECHILD) means someone else reaped it, e.g. SIGCHLD set to
        // SIG_IGN; the status is then unknown and reads as a failure.
        if (rc > 0 && WIFEXITED(status)) outcome_.exitCode = WEXITSTATUS(status);
        if (rc > 0 && WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
        // The stop callback's kill may be reaped before the loop saw its wake-up.
        if (outcome_.killed == KillCause::None && outcome_.signal == SIGKILL && stopKillSent_.load()) {
            outcome_.killed = KillCause::Stopped;
        }
        const bool killed = outcome_.killed != KillCause::None;
        drainUntil_ = Clock::now() + (killed ? kOutputGraceAfterKill : kOutputGraceAfterExit);
    }

    // poll() itself failed (no memory): end the child and keep what we have.
    void abandon() {
        if (!reaped_) {
            kill(outcome_.killed == KillCause::None ? KillCause::Stopped : outcome_.killed);
            reap(0);
        }
        drainUntil_ = Clock::now();
    }

    pid_t pid_;
    Clock::time_point deadline_;
    std::size_t maxOut_;  // the most of standard output that Outcome::out holds
    const OutputSink& sink_;  // the caller's Command outlives the watch
    bool sinkHolds_ = false;  // the sink holds bytes back: call it again at flushAt_
    Clock::time_point flushAt_{};
    UniqueFd pidfd_;  // invalid when the kernel gives none: then kReapTick polling
    UniqueFd out_;    // open until end of file
    UniqueFd err_;
    UniqueFd wake_;
    std::atomic<bool> stopKillSent_{false};
    std::optional<std::stop_callback<KillOnStop>> onStop_;  // declared after wake_ and pidfd_: goes first
    bool reaped_ = false;
    Clock::time_point drainUntil_{};
    HeadTailBuffer errKept_{kKeptStderrPart};
    Outcome outcome_;
};

}  // namespace

Result<Outcome> Run(const Command& command, const Cancellation& cancel) {
    auto prepared = prepare(command, cancel);
    if (!prepared) return fail(prepared.error());
    auto out = makePipe();
    if (!out) return fail(out.error());
    auto err = makePipe();
    if (!err) return fail(err.error());
    UniqueFd wake;
    if (cancel.stop.stop_possible()) {
        wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) return fail(systemError("eventfd", errno));
    }

    auto pid = spawnChild(*prepared, out->write.get(), err->write.get());
    if (!pid) return fail(pid.error());
    // End of file comes only once every write end is closed, ours included.
    out->write.reset();
    err->write.reset();

    ChildWatch watch(*pid, std::move(out->read), std::move(err->read), std::move(wake), command, cancel);
    return watch.Wait();
}

}  // namespace platform::process
