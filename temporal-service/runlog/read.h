// Reading an attempt's log as the `logs` action answers it: a range of
// bytes (or the last N), each stretch under its stream, as valid UTF-8.
//
//   auto view = ReadLog(store, "nightly", "workflow-nightly-1797458400", {.tail = 4096});
//   // view->pieces: text under its stream, or a gap with the bytes dropped there
//   // view->nextOffset: where the next read goes on
//
// Offsets count the bytes the executor wrote. The text never splits a
// character: a range that starts inside one begins after it, one that ends
// inside one ends before it (and nextOffset points at it); bytes that are no
// UTF-8 are each replaced by U+FFFD.
//
// Threads: any thread (as the store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "temporal-service/runlog/store.h"

namespace drelk::runlog {

// The most one read answers, and what it answers unless told.
inline constexpr std::uint64_t kMaxReadBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kDefaultReadBytes = 1024 * 1024;

struct ReadRequest {
    std::string runId{};        // empty: the latest run of the workflow id
    std::uint32_t attempt = 0;  // 0: the last
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;    // 0: kDefaultReadBytes
    std::uint64_t tail = 0;     // > 0: the last `tail` bytes (offset is not looked at)
};

struct Piece {
    bool gap = false;        // true: `dropped` bytes left out at `offset`
    Stream stream = Stream::kStdout;
    std::uint64_t offset = 0;
    std::string text;        // valid UTF-8
    std::uint64_t dropped = 0;
};

struct LogView {
    AttemptMeta meta;
    std::uint32_t attempts = 0;  // the run's last attempt with a log
    std::uint64_t offset = 0;    // of the first byte answered (or where it would be)
    std::uint64_t nextOffset = 0;
    std::vector<Piece> pieces;
};

// NotFound: no log of the run (or of that attempt); OutOfRange: the attempt
// is past the run's last; InvalidArgument: a limit over kMaxReadBytes.
[[nodiscard]] platform::Result<LogView> ReadLog(LogStore& store, const std::string& jobId,
                                                const std::string& workflowId, const ReadRequest& request);

// Whether an attempt whose log has no end record has ended all the same: the
// process running it stopped (a SIGKILL, a lost machine) before writing its
// end, and the run went on to a later attempt (`lastAttempt`, the run's last
// with a log) or closed. Otherwise it is still running.
bool EndLost(const AttemptMeta& meta, std::uint32_t lastAttempt, bool runClosed);

// How many bytes at the end of `s` are the start of a UTF-8 sequence that
// needs more bytes than follow (0 to 3).
std::size_t IncompleteUtf8Tail(std::string_view s);

}  // namespace drelk::runlog
