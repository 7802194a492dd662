// Where every attempt's output is kept, behind one small interface.
//
// An attempt's log is the sequence of chunks its executor wrote, each marked
// with its stream and placed at its offset in everything the attempt wrote
// (both streams together, in the order the service read them: each stream's
// own order exactly; between the two, the order of the reads, which is the
// order written unless both pipes held data at once). Offsets never change: the
// byte at offset N is the N-th byte the executor wrote, whether or not it is
// still kept. A store keeps the first `keepHead` bytes and the last
// `keepTail` bytes of each attempt; what lies between is dropped and counted
// (AttemptMeta::Dropped). While an attempt runs a store may keep more than
// that (it drops in steps); once it is finished it keeps exactly that.
//
//   auto writer = store.Create(meta);            // meta.key, limits, process
//   (*writer)->Append(Stream::kStdout, bytes);   // as the executor writes
//   (*writer)->Finish(end);                      // exit, CPU, memory
//   auto part = store.Read(meta.key, 0, 65536);  // chunks and the meta
//
// Implementations: LocalStore (a directory, one file per attempt) and the S3
// store. The capture (capture.h) and the `logs` action use only this header.
//
// Threads: a LogStore is shared by every attempt and every reader; its methods
// may be called from any thread at once. An AttemptWriter belongs to the one
// thread running its attempt. A writer destroyed without Finish leaves its
// attempt incomplete (as a crash would), never torn.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace drelk::runlog {

enum class Stream : std::uint8_t { kStdout = 1, kStderr = 2 };

// "stdout" or "stderr".
std::string_view StreamName(Stream s);

// Which attempt: the job, the run (its workflow id and run id: a workflow id
// may be used again by a later run) and the attempt (from 1).
struct AttemptKey {
    std::string jobId;
    std::string workflowId;
    std::string runId;
    std::uint32_t attempt = 1;

    friend bool operator==(const AttemptKey&, const AttemptKey&) = default;
};

using SystemTime = std::chrono::system_clock::time_point;

// How an attempt ended and what it cost (from wait4's rusage).
struct AttemptEnd {
    SystemTime end{};
    int exitCode = -1;  // meaningful when signal == 0
    int signal = 0;     // the signal that ended the executor, 0 if it exited
    std::int64_t userCpuMicros = 0;
    std::int64_t systemCpuMicros = 0;
    std::int64_t peakMemoryKiB = 0;  // ru_maxrss
    std::string failure{};           // the executor could not be started ("" when it ran)
};

struct AttemptMeta {
    AttemptKey key;
    SystemTime start{};
    std::uint64_t keepHead = 0;  // the first bytes kept
    std::uint64_t keepTail = 0;  // the last bytes kept
    // The process that ran the attempt ("host/pid") and where it answers `logs`
    // ("" when it serves no address of use to others).
    std::string process;
    std::string address;
    // The job's own retention when it sets one (0: the service's): how many
    // runs, and how many seconds a run is kept.
    std::uint64_t retainRuns = 0;
    std::int64_t retainSeconds = 0;

    // Filled by the store when read:
    std::uint64_t size = 0;         // every byte the attempt wrote so far
    std::uint64_t storedBytes = 0;  // what the store holds for it (retention counts this)
    std::optional<AttemptEnd> ended;  // set once Finish was written

    bool Complete() const { return ended.has_value(); }
    // The bytes between the kept head and the kept tail.
    std::uint64_t Dropped() const {
        return size > keepHead + keepTail ? size - keepHead - keepTail : 0;
    }
};

// One stretch of output written to one stream, starting at `offset`.
struct Chunk {
    Stream stream = Stream::kStdout;
    std::uint64_t offset = 0;
    std::string data;
};

// A read: the kept chunks inside the asked range, in order, cut to it (a gap
// between two chunks' offsets is dropped output), and the attempt's meta.
struct LogPart {
    AttemptMeta meta;
    std::vector<Chunk> chunks;
};

class AttemptWriter {
public:
    virtual ~AttemptWriter() = default;
    // The next bytes the executor wrote to `stream`. May buffer, but what was
    // appended reaches the store within a second (local) or five (shared)
    // when the caller calls Flush at least that often.
    [[nodiscard]] virtual platform::Result<> Append(Stream stream, std::string_view bytes) = 0;
    // Hands what is buffered to the store.
    [[nodiscard]] virtual platform::Result<> Flush() = 0;
    // Whether it holds appended bytes that the store has not yet: then the
    // caller calls Flush within a quarter of a second when no append comes.
    virtual bool Holding() const = 0;
    // Flushes, records how the attempt ended and drops what lies beyond the
    // kept head and tail. The writer takes no more appends after it.
    [[nodiscard]] virtual platform::Result<> Finish(const AttemptEnd& end) = 0;
};

class LogStore {
public:
    virtual ~LogStore() = default;

    // Starts an attempt's log. An existing log under the same key (the same
    // attempt started again after a crash) is replaced.
    [[nodiscard]] virtual platform::Result<std::unique_ptr<AttemptWriter>> Create(const AttemptMeta& meta) = 0;

    // The attempt's meta; NotFound when the store has no log for it.
    [[nodiscard]] virtual platform::Result<AttemptMeta> Meta(const AttemptKey& key) = 0;

    // The kept output in [offset, offset + limit), with the meta. An offset at
    // or past the size gives no chunks.
    [[nodiscard]] virtual platform::Result<LogPart> Read(const AttemptKey& key, std::uint64_t offset,
                                                         std::uint64_t limit) = 0;

    // The attempts kept under a workflow id (of each of its runs), by run and
    // attempt; for a whole job when `workflowId` is empty; for every job when
    // both are empty.
    [[nodiscard]] virtual platform::Result<std::vector<AttemptMeta>> List(std::string_view jobId,
                                                                          std::string_view workflowId) = 0;

    // Removes an attempt's log; removing one that is not there succeeds.
    [[nodiscard]] virtual platform::Result<> Delete(const AttemptKey& key) = 0;
};

}  // namespace drelk::runlog
