// Child start cost: Spawn() (vfork-style clone with PR_SET_PDEATHSIG) against
// glibc's posix_spawn with the same actions the runner used before, each
// starting /bin/true and reaping it; and a whole Run() of /bin/true. Both
// spawns share the parent's memory, so their cost does not grow with the
// parent's size; the "Ballast" variants check that with 1 GiB touched.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/process/environment.h"
#include "platform/process/run.h"
#include "platform/process/spawn.h"

namespace {

char kTrue[] = "/bin/true";
char* kArgv[] = {kTrue, nullptr};

struct Pipes {
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    ~Pipes() {
        ::close(out);
        ::close(err);
    }
};

void reap(pid_t pid, benchmark::State& state) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("child failed");
    }
}

void BM_PosixSpawn(benchmark::State& state) {
    Pipes fds;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds.out, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, fds.err, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, kTrue, &actions, &attr, kArgv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        reap(pid, state);
    }
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
}

void BM_Spawn(benchmark::State& state) {
    Pipes fds;
    for (auto _ : state) {
        auto pid = platform::process::Spawn(
            {.path = kTrue, .argv = kArgv, .envp = environ, .stdoutFd = fds.out, .stderrFd = fds.err});
        if (!pid) {
            state.SkipWithError("Spawn failed");
            break;
        }
        reap(*pid, state);
    }
}

void BM_Run(benchmark::State& state) {
    const platform::process::Command command{"/bin/true", {}, platform::process::Environ(), std::nullopt};
    for (auto _ : state) {
        auto outcome = platform::process::Run(command);
        if (!outcome || !outcome->Succeeded()) {
            state.SkipWithError("Run failed");
            break;
        }
    }
}

// 1 GiB of touched memory, kept for the rest of the process.
void Ballast(const benchmark::State&) {
    static std::vector<char>* ballast = nullptr;
    if (ballast) return;
    ballast = new std::vector<char>(std::size_t{1} << 30);
    std::memset(ballast->data(), 1, ballast->size());
}

BENCHMARK(BM_PosixSpawn)->UseRealTime();
BENCHMARK(BM_Spawn)->UseRealTime();
BENCHMARK(BM_Run)->UseRealTime();
BENCHMARK(BM_PosixSpawn)->Name("BM_PosixSpawn/Ballast1GiB")->Setup(Ballast)->UseRealTime();
BENCHMARK(BM_Spawn)->Name("BM_Spawn/Ballast1GiB")->Setup(Ballast)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
