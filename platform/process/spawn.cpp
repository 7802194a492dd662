#include "platform/process/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::process {
namespace {

// The child runs only a handful of system calls on this stack before execve.
constexpr std::size_t kChildStackSize = 64 * 1024;

// Shared with the child through CLONE_VM. The child only reads it, except for
// `error`, which it sets when it gives up; the parent reads that once the
// clone has returned, when the child has either called execve or ended.
struct ChildPlan {
    const SpawnSpec* spec;
    pid_t parent;  // our pid, as the child must see it from getppid()
    int error;     // 0 while the child is on course
};

// The signal mask goes straight to the kernel: glibc's sigprocmask leaves its
// own two internal signals unblocked, and the blocking below must cover every
// signal (as glibc's posix_spawn does). The kernel's mask is _NSIG bits.
void setMaskRaw(const sigset_t* set, sigset_t* old) {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, set, old, _NSIG / 8);
}

// Everything from here to execve runs in the child on borrowed memory while
// our thread is suspended: system calls only, no allocation, no locks, no
// sanitizer instrumentation (which would keep state for the parent's thread).
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void giveUp(ChildPlan* plan, int err) {
    plan->error = err;
    ::_exit(127);
}

__attribute__((no_sanitize("address", "undefined"))) void closeFrom3() {
    if (::close_range(3, ~0U, 0) == 0) return;
    // Kernels before 5.9 have no close_range.
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 1024 * 1024;
    for (rlim_t fd = 3; fd < last; ++fd) ::close(static_cast<int>(fd));
}

__attribute__((no_sanitize("address", "undefined"))) int childMain(void* arg) {
    auto* plan = static_cast<ChildPlan*>(arg);
    const SpawnSpec& spec = *plan->spec;

    // Our handlers must not run here, on the parent's memory: every signal is
    // blocked (by the parent, before the clone) until each one is back to its
    // default. SIGKILL, SIGSTOP and glibc's internal signals refuse the change;
    // execve resets the latter's handlers anyway, and nothing ignores them.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < _NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

    // Another user's ids, groups first (only root may change them). Raw
    // system calls: glibc's setresuid and peers signal every thread of the
    // process to change them all, and our threads are the parent's.
    if (spec.user != nullptr) {
        const ChildUser& user = *spec.user;
        if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0) giveUp(plan, errno);
        if (::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0) giveUp(plan, errno);
        if (::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) giveUp(plan, errno);
    }

    // Die with the parent thread (set after the change of ids, which clears
    // it). If the parent died before this call we were already handed to
    // another parent, and no signal will come: leave now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) giveUp(plan, errno);
    if (::getppid() != plan->parent) ::_exit(127);

    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0) giveUp(plan, errno);
    if (devNull != STDIN_FILENO) {
        if (::dup2(devNull, STDIN_FILENO) < 0) giveUp(plan, errno);
        ::close(devNull);
    }
    if (::dup2(spec.stdoutFd, STDOUT_FILENO) < 0) giveUp(plan, errno);
    if (::dup2(spec.stderrFd, STDERR_FILENO) < 0) giveUp(plan, errno);
    // Ours are all close-on-exec already; this also covers descriptors that
    // other code in the process opened without the flag.
    closeFrom3();

    sigset_t none;
    std::memset(&none, 0, sizeof none);
    setMaskRaw(&none, nullptr);
    ::execve(spec.path, spec.argv, spec.envp);
    giveUp(plan, errno);
}

// The child's stack, unmapped on every path.
class ChildStack {
public:
    ChildStack()
        : base_(::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1,
                       0)) {}
    ~ChildStack() {
        if (ok()) ::munmap(base_, kChildStackSize);
    }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;

    bool ok() const { return base_ != MAP_FAILED; }
    // Stacks grow down on every architecture we build for.
    void* top() const { return static_cast<char*>(base_) + kChildStackSize; }

private:
    void* base_;
};

}  // namespace

std::expected<pid_t, int> Spawn(const SpawnSpec& spec) {
    ChildStack stack;
    if (!stack.ok()) return std::unexpected(errno);
    ChildPlan plan{&spec, ::getpid(), 0};

    sigset_t all;
    sigset_t old;
    std::memset(&all, 0xff, sizeof all);
    setMaskRaw(&all, &old);
    // CLONE_VFORK: this thread resumes once the child has called execve or ended.
    const pid_t pid = ::clone(childMain, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int cloneError = errno;
    setMaskRaw(&old, nullptr);

    if (pid < 0) return std::unexpected(cloneError);
    if (plan.error != 0) {
        // The child has ended already: reap it, the failure is all it leaves.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(plan.error);
    }
    return pid;
}

}  // namespace platform::process
