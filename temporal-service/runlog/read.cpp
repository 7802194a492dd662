#include "temporal-service/runlog/read.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/json/utf8.h"

namespace drelk::runlog {
namespace {

using platform::Error;
using platform::StatusCode;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t sequenceLengthOfLead(unsigned char c) {
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
}

// Chunks of one stream that follow each other without a gap, as one: a
// character the executor wrote across two reads is whole again.
std::vector<Chunk> merged(std::vector<Chunk> chunks) {
    std::vector<Chunk> out;
    for (Chunk& c : chunks) {
        if (!out.empty() && out.back().stream == c.stream && out.back().offset + out.back().data.size() == c.offset) {
            out.back().data += c.data;
        } else {
            out.push_back(std::move(c));
        }
    }
    return out;
}

}  // namespace

bool EndLost(const AttemptMeta& meta, std::uint32_t lastAttempt, bool runClosed) {
    return !meta.Complete() && (meta.key.attempt < lastAttempt || runClosed);
}

std::size_t IncompleteUtf8Tail(std::string_view s) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, s.size()); ++back) {
        const auto c = static_cast<unsigned char>(s[s.size() - back]);
        if (continuation(c)) continue;
        const std::size_t need = sequenceLengthOfLead(c);
        return need > back ? back : 0;
    }
    return 0;
}

platform::Result<LogView> ReadLog(LogStore& store, const std::string& jobId, const std::string& workflowId,
                                  const ReadRequest& request) {
    const std::uint64_t limit = request.tail > 0 ? request.tail : request.limit == 0 ? kDefaultReadBytes : request.limit;
    if (limit > kMaxReadBytes) {
        return platform::fail(Error(fmt::format("Invalid {}: {} is over the most one read answers, {}",
                                                request.tail > 0 ? "tail" : "limit", limit, kMaxReadBytes),
                                    StatusCode::kInvalidArgument));
    }
    auto attempts = store.List(jobId, workflowId);
    if (!attempts) return platform::fail(attempts.error());
    // The run asked for, else the latest one (the list is in order of start).
    const std::string runId =
        !request.runId.empty() ? request.runId : attempts->empty() ? "" : attempts->back().key.runId;
    std::erase_if(*attempts, [&](const AttemptMeta& m) { return m.key.runId != runId; });
    if (attempts->empty()) {
        return platform::fail(Error(fmt::format("No log of run '{}' of job '{}'", workflowId, jobId),
                                    StatusCode::kNotFound));
    }
    std::uint32_t last = 0;
    for (const AttemptMeta& m : *attempts) last = std::max(last, m.key.attempt);
    const std::uint32_t attempt = request.attempt == 0 ? last : request.attempt;
    if (attempt > last) {
        return platform::fail(Error(fmt::format("Attempt {} of run '{}': the run has {} so far", attempt, workflowId, last),
                                    StatusCode::kOutOfRange));
    }
    const AttemptKey key{jobId, workflowId, runId, attempt};
    auto meta = store.Meta(key);
    if (!meta) {
        if (meta.error().NotFound()) {
            return platform::fail(Error(fmt::format("No log of attempt {} of run '{}'", attempt, workflowId),
                                        StatusCode::kNotFound));
        }
        return platform::fail(meta.error());
    }
    std::uint64_t offset = request.offset;
    if (request.tail > 0) offset = meta->size > request.tail ? meta->size - request.tail : 0;
    // A character that starts before the range belongs to the read before:
    // look one sequence back, to know where the range's first one starts.
    const std::uint64_t lookBack = std::min<std::uint64_t>(offset, 3);
    auto part = store.Read(key, offset - lookBack, limit + lookBack);
    if (!part) return platform::fail(part.error());

    LogView view;
    view.meta = std::move(part->meta);
    view.attempts = last;
    const std::uint64_t end = std::min(view.meta.size, offset + limit);
    view.offset = std::min(offset, view.meta.size);
    view.nextOffset = std::max(end, view.offset);

    std::vector<Chunk> chunks = merged(std::move(part->chunks));
    std::uint64_t at = view.offset;  // the next byte not yet answered or dropped
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        Chunk& c = chunks[i];
        std::string_view data = c.data;
        std::uint64_t from = c.offset;
        // Bytes before the range (the look-back) and the rest of a character
        // cut at the range's start are left out.
        if (from < offset) {
            const std::uint64_t skip = offset - from;
            if (skip >= data.size()) continue;
            data.remove_prefix(skip);
            from = offset;
            std::size_t rest = 0;
            while (rest < data.size() && rest < 3 && continuation(static_cast<unsigned char>(data[rest]))) ++rest;
            // Only when it really is the rest of a character cut at the start.
            const std::string_view before(c.data.data(), c.data.size() - data.size());
            if (rest > 0 && IncompleteUtf8Tail(before) > 0) {
                data.remove_prefix(rest);
                from += rest;
                at = view.offset = from;  // answered from the next whole character
            }
        }
        if (data.empty()) continue;
        if (from > at) {
            view.pieces.push_back(Piece{.gap = true, .stream = c.stream, .offset = at, .text = {}, .dropped = from - at});
        }
        // A character cut at the range's end, or one whose rest may still come,
        // is left for the next read, unless nothing else would be answered.
        const bool atEnd = from + data.size() == end;
        const bool more = end < view.meta.size || !view.meta.Complete();
        const std::size_t cut = atEnd && more ? IncompleteUtf8Tail(data) : 0;
        if (cut > 0 && (cut < data.size() || !view.pieces.empty())) {
            data.remove_suffix(cut);
            view.nextOffset = from + data.size();
            if (data.empty()) break;
        }
        view.pieces.push_back(Piece{.gap = false,
                                    .stream = c.stream,
                                    .offset = from,
                                    .text = platform::json::ToValidUtf8(std::string(data)),
                                    .dropped = 0});
        at = from + data.size();
        if (atEnd) break;
    }
    // A range that runs into the dropped middle says so and goes on after it.
    const std::uint64_t tailStart = view.meta.size > view.meta.keepTail ? view.meta.size - view.meta.keepTail : 0;
    if (view.nextOffset == end && at <= end && at >= view.meta.keepHead && at < tailStart && view.meta.Dropped() > 0) {
        view.pieces.push_back(
            Piece{.gap = true, .stream = Stream::kStdout, .offset = at, .text = {}, .dropped = tailStart - at});
        view.nextOffset = std::max(view.nextOffset, tailStart);
    }
    return view;
}

}  // namespace drelk::runlog
