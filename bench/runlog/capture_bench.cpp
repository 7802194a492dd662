// The capture alone, without Temporal: an executor writing BYTES (default
// 1 GiB) to standard output through the process runner, captured to a local
// store in a temporary directory, then the same with no sink. Prints the wall
// time and this process's CPU for each.
//
//   capture_bench [BYTES]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/log/log.h"
#include "platform/process/environment.h"
#include "platform/process/run.h"
#include "temporal-service/runlog/capture.h"
#include "temporal-service/runlog/local_store.h"

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// What the store costs a trivial attempt: its log made, one line, its end.
void trivialAttempts(drelk::runlog::LocalStore& store, int count) {
    platform::log::Logger log;
    drelk::metrics::Metrics metrics;
    const double cpu = cpuSeconds();
    for (int i = 0; i < count; ++i) {
        drelk::runlog::AttemptMeta meta;
        meta.key = {"bench", "workflow-" + std::to_string(i), "run", 1};
        meta.keepHead = meta.keepTail = 1 << 20;
        drelk::runlog::Capture kept(&store, meta, log, metrics);
        auto sink = kept.Sink();
        sink(platform::process::OutputStream::Stdout, "session-1234567890\n");
        kept.Finish({});
    }
    std::printf("trivial attempts: %.1f us of CPU each (%d)\n", (cpuSeconds() - cpu) * 1e6 / count, count);
}

int main(int argc, char** argv) {
    const unsigned long long bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1ULL << 30;
    const std::string script = "dd if=/dev/zero bs=1M count=" + std::to_string(bytes >> 20) + " status=none";
    std::string pattern = (std::filesystem::temp_directory_path() / "capture-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    drelk::runlog::LocalStore store(dir);
    platform::log::Logger log;
    drelk::metrics::Metrics metrics;
    trivialAttempts(store, 2000);
    for (const bool capture : {true, false, true, false}) {
        platform::process::Command command{.program = "/bin/sh", .args = {"-c", script},
                                           .env = platform::process::Environ(), .searchPath = std::nullopt,
                                           .maxOutput = 1 << 20, .onOutput = {}, .user = std::nullopt};
        drelk::runlog::AttemptMeta meta;
        meta.key = {"bench", "workflow", "run", 1};
        meta.keepHead = meta.keepTail = 1 << 20;
        drelk::runlog::Capture kept(capture ? &store : nullptr, meta, log, metrics);
        if (capture) command.onOutput = kept.Sink();
        const double cpu = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        auto outcome = platform::process::Run(command);
        kept.Finish({});
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %.3f s wall, %.3f s CPU of this process, %llu bytes\n", capture ? "captured" : "no sink  ",
                    wall, cpuSeconds() - cpu, outcome ? static_cast<unsigned long long>(outcome->outBytes) : 0ULL);
    }
    std::filesystem::remove_all(dir);
}
