/*
 * Names and parses an attempt's part objects, sorts a listing into what a folder holds, and reads
 * objects back as run log files. Metadata takes one fetched object, since the part names carry
 * their ranges; output takes the parts that overlap the wanted range, decoded and then passed
 * through Merge. An error from the client or the decoding goes back to the caller in place of a
 * partial result.
 */
#include "temporal-service/runlog/s3_objects.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "temporal-service/runlog/log_file.h"

namespace drelk::runlog::s3_objects {

using platform::Error;
using platform::Result;
namespace s3 = platform::s3;

// Zero padding makes key order the numeric order while seq fits 8 digits: (10, 0, 4096) gives
// part-0000000a-0000000000000000-0000000000001000.
std::string PartName(std::uint64_t seq, std::uint64_t first, std::uint64_t end) {
    return fmt::format("{}{:08x}-{:016x}-{:016x}", kPartPrefix, seq, first, end);
}

namespace {

// The whole text must be one hex number: an empty text, a trailing character or a value over 64
// bits fails.
bool readHex(std::string_view text, std::uint64_t& out) {
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<PartRef> ParsePart(std::string_view key, std::string_view name) {
    if (!name.starts_with(kPartPrefix)) return std::nullopt;
    name.remove_prefix(kPartPrefix.size());
    PartRef part{.key = std::string(key)};
    const auto a = name.find('-');
    const auto b = a == std::string_view::npos ? a : name.find('-', a + 1);
    // With fewer than two dashes b is npos and the test stops before the substr calls. A third
    // dash lands in the last number, where readHex refuses it. An empty range, end equal to first,
    // passes.
    if (b == std::string_view::npos || !readHex(name.substr(0, a), part.seq) ||
        !readHex(name.substr(a + 1, b - a - 1), part.first) || !readHex(name.substr(b + 1), part.end) ||
        part.end < part.first) {
        return std::nullopt;
    }
    return part;
}

void AddToFolder(Folder& folder, const s3::ListedObject& object, std::string_view name) {
    const std::string& key = object.key;
    // Done for names not recognised below too, so that a deletion going by keys takes them and the
    // size counts them.
    folder.keys.push_back(key);
    folder.storedBytes += object.size;
    if (name == kMetaName) {
        folder.hasMeta = true;
    } else if (name == kEndName) {
        folder.hasEnd = true;
        folder.endEtag = object.etag;
    }
    else if (auto part = ParsePart(key, name)) folder.parts.push_back(std::move(*part));
}

Result<std::vector<s3::ListedObject>> ListAll(s3::Client& client, const std::string& prefix) {
    std::vector<s3::ListedObject> out;
    s3::ListRequest request{.prefix = prefix};
    do {
        auto page = client.List(request);
        if (!page) return std::unexpected(page.error());
        for (auto& o : page->objects) out.push_back(std::move(o));
        // The first request carries no token; an empty one in the answer marks the last page.
        request.continuationToken = std::move(page->nextContinuationToken);
    } while (!request.continuationToken.empty());
    return out;
}

Result<Folder> ListFolder(s3::Client& client, const std::string& folderKey) {
    auto objects = ListAll(client, folderKey);
    if (!objects) return std::unexpected(objects.error());
    Folder folder;
    for (const auto& o : *objects) {
        const std::string_view rest = std::string_view(o.key).substr(folderKey.size());
        // A further slash means the object lies deeper, not right in this folder.
        if (rest.find('/') != std::string_view::npos) continue;
        AddToFolder(folder, o, rest);
    }
    return folder;
}

std::uint64_t EndOf(const Chunk& c) { return c.offset + c.data.size(); }

// The file reader works on a descriptor: the bytes go into an anonymous
// memory file first.
Result<Decoded> Decode(std::string_view bytes, std::string_view key, bool withData) {
    const int fd = ::memfd_create("drelk-s3-object", MFD_CLOEXEC);
    if (fd < 0) return platform::fail(platform::SystemError("memfd_create", errno));
    const auto closeFd = [](const int* f) { ::close(*f); };
    // Closes the descriptor on each return below, errors included.
    std::unique_ptr<const int, decltype(closeFd)> guard(&fd, closeFd);
    // A write may take fewer bytes than asked, so the next goes on from done; an interrupted call
    // is repeated.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return platform::fail(platform::SystemError("writing a memory file", errno));
        done += static_cast<std::size_t>(n);
    }
    auto scan = logfile::ScanFile(fd);
    if (!scan) return std::unexpected(Error::wrap(fmt::format("s3 object {}", key), scan.error()));
    Decoded out{.meta = std::move(scan->meta), .chunks = {}};
    if (!withData) return out;
    for (const auto& ref : scan->chunks) {
        auto data = logfile::ReadChunkData(fd, ref);
        if (!data) return std::unexpected(Error::wrap(fmt::format("s3 object {}", key), data.error()));
        out.chunks.push_back({.stream = ref.stream, .offset = ref.offset, .data = std::move(*data)});
    }
    return out;
}

Result<Decoded> Fetch(s3::Client& client, const std::string& key, bool withData) {
    // The whole object is fetched either way; withData only decides whether Decode reads the
    // chunks' data.
    auto object = client.Get(key);
    if (!object) return std::unexpected(object.error());
    return Decode(object->body, key, withData);
}

Result<AttemptMeta> ReadMeta(s3::Client& client, const std::string& folderKey, const Folder& folder) {
    // The folder must hold one of the two; S3Store checks that before it gets here.
    auto decoded = Fetch(client, folderKey + std::string(folder.hasEnd ? kEndName : kMetaName), false);
    if (!decoded) return std::unexpected(decoded.error());
    AttemptMeta meta = std::move(decoded->meta);
    // The parts can raise the size: ends at 4096 and 9000 make it at least 9000, with no part
    // fetched.
    for (const auto& part : folder.parts) meta.size = std::max(meta.size, part.end);
    meta.storedBytes = folder.storedBytes;
    return meta;
}


std::vector<Chunk> Merge(std::vector<Chunk> chunks, std::uint64_t from, std::uint64_t to) {
    // At equal offsets the longer chunk comes first, so the shorter one is then wholly covered and
    // skipped.
    std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.data.size() > b.data.size();
    });
    std::vector<Chunk> out;
    std::uint64_t covered = from;
    for (auto& c : chunks) {
        const std::uint64_t end = c.offset + c.data.size();
        // Bytes before covered are already out or lie before from. With [10, 120) wanted, chunks
        // [0, 100) and [60, 150) give [10, 100) and then [100, 120), cut from the second as
        // substr(40, 20). A gap between chunks stays a gap in the offsets.
        const std::uint64_t start = std::max(c.offset, covered);
        const std::uint64_t stop = std::min(end, to);
        if (start >= stop) continue;
        if (start != c.offset || stop != end) c.data = c.data.substr(start - c.offset, stop - start);
        c.offset = start;
        covered = stop;
        // c.offset is the cut start by now, so this finds true neighbours; adjoining chunks of
        // different streams stay apart.
        if (!out.empty() && out.back().stream == c.stream && EndOf(out.back()) == c.offset) {
            out.back().data += c.data;  // one write split over two parts
        } else {
            out.push_back(std::move(c));
        }
    }
    return out;
}

}  // namespace drelk::runlog::s3_objects
