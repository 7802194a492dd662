// The local store's file format: one file per attempt, append-only framed
// records, each checked on read.
//
//   file    := magic record*
//   magic   := "DRLKLOG1"
//   record  := length:u32le crc:u32le type:u8 body[length]
//              (crc: CRC-32 of the type byte and the body)
//   begin   := type 1, body the attempt's meta as JSON (always the first record)
//   chunk   := type 2, body stream:u8 offset:u64le data
//   end     := type 3, body how the attempt ended as JSON
//
// A process killed mid-write leaves at most its last record short or with a
// wrong CRC; a reader stops at the first record that does not check, so a
// torn end is ignored and nothing before it is lost. A file is made with
// its begin record in one write, and only ever replaced whole (written beside
// it, then renamed over it).
//
// Threads: pure functions and a scanner owned by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "temporal-service/runlog/store.h"

namespace drelk::runlog::logfile {

inline constexpr std::string_view kMagic = "DRLKLOG1";
inline constexpr std::size_t kRecordHeader = 9;  // length, crc, type
inline constexpr std::size_t kChunkHeader = 9;   // stream, offset

enum class RecordType : std::uint8_t { kBegin = 1, kChunk = 2, kEnd = 3 };

// One whole record, ready to write.
std::string EncodeRecord(RecordType type, std::string_view body);
std::string EncodeChunk(Stream stream, std::uint64_t offset, std::string_view data);
std::string EncodeBegin(const AttemptMeta& meta);
std::string EncodeEnd(const AttemptEnd& end, std::uint64_t size);

// Where a record lies in the file and, for a chunk, what it covers.
struct RecordRef {
    RecordType type = RecordType::kChunk;
    std::uint64_t fileOffset = 0;  // of its header
    std::uint32_t length = 0;      // of its body
    Stream stream = Stream::kStdout;
    std::uint64_t offset = 0;      // a chunk's first byte in the attempt's output
    std::uint64_t dataLength = 0;  // a chunk's data bytes

    std::uint64_t FileEnd() const { return fileOffset + kRecordHeader + length; }
    std::uint64_t End() const { return offset + dataLength; }
};

// What a file holds, read record by record up to the first that does not
// check: the begin meta (size, storedBytes and ended filled in) and where each
// chunk lies.
struct Scan {
    AttemptMeta meta;
    std::vector<RecordRef> chunks;
    std::uint64_t validEnd = 0;  // the file offset after the last good record
};

// Reads the file open at `fd` (any position; pread only). DataLoss when it is
// not a log file or its begin record does not check.
[[nodiscard]] platform::Result<Scan> ScanFile(int fd);

// The data of one chunk, its CRC checked (DataLoss when it does not).
[[nodiscard]] platform::Result<std::string> ReadChunkData(int fd, const RecordRef& chunk);

}  // namespace drelk::runlog::logfile
