/*
 * Turns an attempt's log records into bytes and reads them back from an open file. On the way out,
 * the begin, chunk and end encoders each build a body and hand it to EncodeRecord, which puts the
 * checksummed header in front. On the way in, ScanFile walks from header to header and gathers an
 * index of chunks, and ReadChunkData later loads the data of one entry. Byte layout and JSON keys
 * are written on one side and parsed on the other, so a change has to be made in both. Nothing is
 * kept between calls.
 */
#include "temporal-service/runlog/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/crc.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

namespace drelk::runlog::logfile {
namespace {

namespace bj = boost::json;
using platform::Error;
using platform::StatusCode;

// Shifting instead of copying memory gives the same bytes on a host of any byte order: 0x01020304
// is stored as 04 03 02 01.
void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Goes from the highest byte down, so each step shifts what is already there: the bytes 10 02
// (hex) give 0x02, then 0x0210. `bytes` may be at most 8.
std::uint64_t getLE(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The type byte goes in first, so a record whose type was altered fails its check even when the
// body is intact.
std::uint32_t crcOf(std::uint8_t type, std::string_view body) {
    boost::crc_32_type crc;
    crc.process_byte(type);
    crc.process_bytes(body.data(), body.size());
    return crc.checksum();
}

// Anything finer than a microsecond is cut off, so a time read back through fromMicros can differ
// slightly from the one encoded.
std::int64_t micros(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
SystemTime fromMicros(std::int64_t v) { return SystemTime(std::chrono::microseconds(v)); }

Error dataLoss(std::string text) { return Error(std::move(text), StatusCode::kDataLoss); }

// Reads exactly `n` bytes at `at`; false at end of file or on an error.
bool preadAll(int fd, char* into, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        // pread may return fewer bytes than asked for, so the pointer, the count and the offset
        // all move on by what came. With `n` 0, as for an empty body, the loop is skipped and the
        // read succeeds.
        const ssize_t got = ::pread(fd, into, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        n -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The type stays a raw byte here, so that a value outside RecordType can be held and then refused
// by ScanFile.
struct Header {
    std::uint32_t length;
    std::uint32_t crc;
    std::uint8_t type;
};

std::optional<Header> readHeader(int fd, std::uint64_t at) {
    std::array<unsigned char, kRecordHeader> h{};
    if (!preadAll(fd, reinterpret_cast<char*>(h.data()), h.size(), at)) return std::nullopt;
    return Header{static_cast<std::uint32_t>(getLE(h.data(), 4)), static_cast<std::uint32_t>(getLE(h.data() + 4, 4)),
                  h[8]};
}

// The body of the record at `at`, when it is whole and checks.
std::optional<std::string> readBody(int fd, std::uint64_t at, const Header& h) {
    std::string body(h.length, '\0');
    if (!preadAll(fd, body.data(), body.size(), at + kRecordHeader)) return std::nullopt;
    // The checksum is taken over the type the caller passes in, so a body read under the wrong
    // type is refused too.
    if (crcOf(h.type, body) != h.crc) return std::nullopt;
    return body;
}

// Bad syntax is reported through `ec`, while a missing key or a value of the wrong type or range
// throws from at() or value_to. Both end as nullopt, so the caller sees one kind of failure.
std::optional<AttemptMeta> parseBegin(std::string_view body) {
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const bj::object& o = v.get_object();
    AttemptMeta m;
    try {
        m.key.jobId = bj::value_to<std::string>(o.at("job_id"));
        m.key.workflowId = bj::value_to<std::string>(o.at("workflow_id"));
        m.key.runId = bj::value_to<std::string>(o.at("run_id"));
        m.key.attempt = bj::value_to<std::uint32_t>(o.at("attempt"));
        m.start = fromMicros(bj::value_to<std::int64_t>(o.at("start_us")));
        m.keepHead = bj::value_to<std::uint64_t>(o.at("keep_head"));
        m.keepTail = bj::value_to<std::uint64_t>(o.at("keep_tail"));
        m.process = bj::value_to<std::string>(o.at("process"));
        m.address = bj::value_to<std::string>(o.at("address"));
        // The two retain fields may be absent: such a record still parses and keeps AttemptMeta's
        // defaults.
        if (const bj::value* r = o.if_contains("retain_runs")) m.retainRuns = bj::value_to<std::uint64_t>(*r);
        if (const bj::value* r = o.if_contains("retain_seconds")) m.retainSeconds = bj::value_to<std::int64_t>(*r);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return m;
}

// The size travels beside the AttemptEnd because ScanFile puts it into the meta, after comparing
// it with the chunks.
struct ParsedEnd {
    AttemptEnd end;
    std::uint64_t size = 0;
};

std::optional<ParsedEnd> parseEnd(std::string_view body) {
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const bj::object& o = v.get_object();
    ParsedEnd p;
    try {
        p.end.end = fromMicros(bj::value_to<std::int64_t>(o.at("end_us")));
        p.end.exitCode = bj::value_to<int>(o.at("exit_code"));
        p.end.signal = bj::value_to<int>(o.at("signal"));
        p.end.userCpuMicros = bj::value_to<std::int64_t>(o.at("user_cpu_us"));
        p.end.systemCpuMicros = bj::value_to<std::int64_t>(o.at("system_cpu_us"));
        p.end.peakMemoryKiB = bj::value_to<std::int64_t>(o.at("peak_memory_kib"));
        p.end.failure = bj::value_to<std::string>(o.at("failure"));
        p.size = bj::value_to<std::uint64_t>(o.at("size"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return p;
}

}  // namespace

// The stored length counts the body alone: a body of 5 bytles makes a record of 14. It is a 32-bit
// field, which bounds the body's size.
std::string EncodeRecord(RecordType type, std::string_view body) {
    std::string out;
    out.reserve(kRecordHeader + body.size());
    putU32(out, static_cast<std::uint32_t>(body.size()));
    putU32(out, crcOf(static_cast<std::uint8_t>(type), body));
    out.push_back(static_cast<char>(type));
    out.append(body);
    return out;
}

// `offset` is a position in the attempt's output, not in the file. With 100 bytes of data the body
// is 109 bytes and the record 118.
std::string EncodeChunk(Stream stream, std::uint64_t offset, std::string_view data) {
    std::string body;
    body.reserve(kChunkHeader + data.size());
    body.push_back(static_cast<char>(stream));
    putU64(body, offset);
    body.append(data);
    return EncodeRecord(RecordType::kChunk, body);
}

// Apart from the retain fields, parseBegin requires every key set here; without one of them
// ScanFile refuses the whole file.
std::string EncodeBegin(const AttemptMeta& meta) {
    bj::object o;
    o["job_id"] = meta.key.jobId;
    o["workflow_id"] = meta.key.workflowId;
    o["run_id"] = meta.key.runId;
    o["attempt"] = meta.key.attempt;
    o["start_us"] = micros(meta.start);
    o["keep_head"] = meta.keepHead;
    o["keep_tail"] = meta.keepTail;
    o["process"] = meta.process;
    o["address"] = meta.address;
    o["retain_runs"] = meta.retainRuns;
    o["retain_seconds"] = meta.retainSeconds;
    return EncodeRecord(RecordType::kBegin, bj::serialize(o));
}

std::string EncodeEnd(const AttemptEnd& end, std::uint64_t size) {
    bj::object o;
    o["end_us"] = micros(end.end);
    o["exit_code"] = end.exitCode;
    o["signal"] = end.signal;
    o["user_cpu_us"] = end.userCpuMicros;
    o["system_cpu_us"] = end.systemCpuMicros;
    o["peak_memory_kib"] = end.peakMemoryKiB;
    o["failure"] = end.failure;
    o["size"] = size;
    return EncodeRecord(RecordType::kEnd, bj::serialize(o));
}

platform::Result<Scan> ScanFile(int fd) {
    std::array<char, kMagic.size()> magic{};
    if (!preadAll(fd, magic.data(), magic.size(), 0) || std::string_view(magic.data(), magic.size()) != kMagic) {
        return platform::fail(dataLoss("not a run log file"));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return platform::fail(platform::SystemError("fstat", errno));
    // The size is taken once, so records appended during the scan are left for a later one.
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);

    Scan scan;
    std::uint64_t at = kMagic.size();
    auto first = readHeader(fd, at);
    std::optional<std::string> beginBody;
    if (first && first->type == static_cast<std::uint8_t>(RecordType::kBegin)) beginBody = readBody(fd, at, *first);
    std::optional<AttemptMeta> meta;
    if (beginBody) meta = parseBegin(*beginBody);
    if (!meta) return platform::fail(dataLoss("run log file without a valid begin record"));
    scan.meta = std::move(*meta);
    at += kRecordHeader + first->length;

    std::optional<std::uint64_t> endSize;
    // Each break leaves `at` on the start of the record that was refused, which is what makes it
    // the valid end below.
    while (at < fileSize) {
        auto h = readHeader(fd, at);
        // With a file of 100 bytes, a record at 80 with a length of 20 would end at 109, so the
        // scan stops at 80.
        if (!h || at + kRecordHeader + h->length > fileSize) break;  // torn: cut short
        const bool last = at + kRecordHeader + h->length == fileSize;
        if (h->type == static_cast<std::uint8_t>(RecordType::kChunk)) {
            // Without this check the subtraction for dataLength would wrap around to a huge
            // number.
            if (h->length < kChunkHeader) break;
            // Only the chunk's own nine bytes are read, so a scan does not load the data of the
            // chunks before the last record.
            std::array<unsigned char, kChunkHeader> c{};
            if (!preadAll(fd, reinterpret_cast<char*>(c.data()), c.size(), at + kRecordHeader)) break;
            if (c[0] != static_cast<unsigned char>(Stream::kStdout) &&
                c[0] != static_cast<unsigned char>(Stream::kStderr)) {
                break;
            }
            // The last record is the one a kill may have torn: check it whole.
            // The others are checked when their data is read.
            if (last && !readBody(fd, at, *h)) break;
            RecordRef ref{.type = RecordType::kChunk,
                          .fileOffset = at,
                          .length = h->length,
                          .stream = static_cast<Stream>(c[0]),
                          .offset = getLE(c.data() + 1, 8),
                          .dataLength = h->length - kChunkHeader};
            // Gaps are allowed, since the middle of the output may have been dropped, but overlaps
            // are not: after a chunk covering 0 to 10, an offset of 10 or 16 is taken and 8 ends
            // the scan.
            if (!scan.chunks.empty() && ref.offset < scan.chunks.back().End()) break;  // never written so
            scan.chunks.push_back(ref);
        } else if (h->type == static_cast<std::uint8_t>(RecordType::kEnd)) {
            auto body = readBody(fd, at, *h);
            std::optional<ParsedEnd> end;
            if (body) end = parseEnd(*body);
            if (!end) break;
            scan.meta.ended = end->end;
            endSize = end->size;
        } else {
            break;
        }
        at += kRecordHeader + h->length;
    }
    scan.validEnd = at;
    scan.meta.size = scan.chunks.empty() ? 0 : scan.chunks.back().End();
    // Output dropped after the last stored chunk shows only in the end record: a last chunk ending
    // at 4 and an end size of 20 give 20.
    if (endSize && *endSize > scan.meta.size) scan.meta.size = *endSize;
    scan.meta.storedBytes = fileSize;
    return scan;
}

platform::Result<std::string> ReadChunkData(int fd, const RecordRef& chunk) {
    const Header h{chunk.length, 0, static_cast<std::uint8_t>(RecordType::kChunk)};
    std::array<unsigned char, kRecordHeader> raw{};
    if (!preadAll(fd, reinterpret_cast<char*>(raw.data()), raw.size(), chunk.fileOffset)) {
        return platform::fail(dataLoss("run log record cut short"));
    }
    // RecordRef holds no checksum, so it is read again from the file, while length and type come
    // from the scan.
    const Header full{h.length, static_cast<std::uint32_t>(getLE(raw.data() + 4, 4)), h.type};
    auto body = readBody(fd, chunk.fileOffset, full);
    if (!body) return platform::fail(dataLoss("run log record does not check"));
    // ScanFile lists no chunk with a body under nine bytes, so for its entries this start is
    // within the body.
    return body->substr(kChunkHeader);
}

}  // namespace drelk::runlog::logfile
