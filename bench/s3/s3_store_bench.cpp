// The shared store's costs beside the local store's, without Temporal: an
// attempt writing 1 GiB in 64 KiB writes (wall time, CPU of this process,
// bytes kept), then the tail of that log read 50 times (median and worst),
// each store through its own writer and reader. The S3 store talks to the
// server named by S3_ENDPOINT, S3_BUCKET and S3_CREDENTIALS (run.sh starts
// one); the local store writes under TMPDIR.
//
//   s3_store_bench [GiB]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "temporal-service/runlog/local_store.h"
#include "temporal-service/runlog/s3_store.h"

namespace {

using namespace drelk::runlog;
using Clock = std::chrono::steady_clock;

// User plus system time of the whole process, all its threads included, so work a store does on
// background threads counts too. The total runs from process start, so callers subtract an earlier
// reading.
double cpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// An unset variable reads as an empty string, because a std::string must not be built from a null
// pointer.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Writes, reads back and deletes one attempt through the LogStore interface, so both stores go
// through identical steps. The first failure ends it with false.
bool measure(const char* name, LogStore& store, std::uint64_t gib) {
    std::random_device rd;
    AttemptMeta meta;
    // The random eight hex digits keep the key of one run apart from those of earlier runs, which
    // matters in a bucket that outlives the process.
    meta.key = {.jobId = "bench", .workflowId = fmt::format("w{:08x}", rd()), .attempt = 1};
    meta.start = std::chrono::system_clock::now();
    meta.keepHead = 1 << 20;
    meta.keepTail = 1 << 20;
    const std::string block(64 << 10, 'x');
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    auto writer = store.Create(meta);
    if (!writer) return std::fprintf(stderr, "%s: %s\n", name, writer.error().text().c_str()), false;
    // One GiB makes 2^30 / 65536 = 16384 appends, the even ones to stdout and the odd ones to
    // stderr.
    const std::uint64_t writes = (gib << 30) / block.size();
    for (std::uint64_t i = 0; i < writes; ++i) {
        auto ok = (*writer)->Append(i % 2 ? Stream::kStderr : Stream::kStdout, block);
        if (!ok) return std::fprintf(stderr, "%s: %s\n", name, ok.error().text().c_str()), false;
    }
    AttemptEnd end;
    end.end = std::chrono::system_clock::now();
    // Finish comes before the clocks are read, so the work of closing the log is part of the wall
    // and CPU figures.
    if (auto ok = (*writer)->Finish(end); !ok) return std::fprintf(stderr, "%s: %s\n", name, ok.error().text().c_str()), false;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;

    std::vector<double> reads;
    std::uint64_t stored = 0;
    for (int i = 0; i < 50; ++i) {
        const auto r0 = Clock::now();
        // Meta is asked again in each round, so a sample covers the size lookup as well as the
        // read. The offset counts back 64 KiB from that size, which needs a log at least that
        // long.
        auto m = store.Meta(meta.key);
        if (!m) return std::fprintf(stderr, "%s: %s\n", name, m.error().text().c_str()), false;
        auto part = store.Read(meta.key, m->size - 65536, 65536);
        if (!part || part->chunks.empty()) return std::fprintf(stderr, "%s: no tail\n", name), false;
        reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - r0).count());
        stored = m->storedBytes;
    }
    // Once sorted, index 50 / 2 = 25 gives the upper of the two middle samples, and the last one
    // is the worst.
    std::sort(reads.begin(), reads.end());
    std::printf("%-6s %3llu GiB written: %7.3f s wall, %6.3f s CPU (%.3f s per GiB); %5.2f MiB stored; "
                "tail of 64 KiB: median %.2f ms, worst %.2f ms\n",
                name, static_cast<unsigned long long>(gib), wall, cpu, cpu / static_cast<double>(gib),
                static_cast<double>(stored) / (1 << 20), reads[reads.size() / 2], reads.back());
    if (auto gone = store.Delete(meta.key); !gone) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
    std::string warning;
    auto shared = OpenS3Store({.location = fmt::format("s3://{}/bench?endpoint={}", env("S3_BUCKET"), env("S3_ENDPOINT")),
                               .credentialsFile = env("S3_CREDENTIALS")},
                              warning);
    // Opening the shared store first means a bad setting ends the run before any local directory
    // is made.
    if (!shared) return std::fprintf(stderr, "%s\n", shared.error().text().c_str()), 1;
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("s3-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    LocalStore local(dir);
    // The S3 store is measured only if the local one succeeded; the directory is removed either
    // way.
    const bool ok = measure("local", local, gib) && measure("s3", **shared, gib);
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
