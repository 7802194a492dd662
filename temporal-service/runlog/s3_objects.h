// The S3 store's objects (s3_store.h): their names, an attempt's folder as
// listed, an object read back as a run log file, and chunks of several parts
// merged. Internal to the S3 store; apart so that its writer and reader read
// as what they do.
//
//   <folder>/meta                           begin record
//   <folder>/part-<seq>-<first>-<end>       begin record and chunks (hex numbers)
//   <folder>/end                            begin and end records
//
// Pure functions but for the calls through the client they are given; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/s3/client.h"
#include "temporal-service/runlog/store.h"

namespace drelk::runlog::s3_objects {

inline constexpr std::string_view kMetaName = "meta";
inline constexpr std::string_view kEndName = "end";
inline constexpr std::string_view kPartPrefix = "part-";

// "part-<seq>-<first>-<end>": the seq-th part of the attempt, output [first, end).
std::string PartName(std::uint64_t seq, std::uint64_t first, std::uint64_t end);

struct PartRef {
    std::string key;
    std::uint64_t seq = 0, first = 0, end = 0;
};

// A part's numbers from its name (the last part of `key`); none for another name.
std::optional<PartRef> ParsePart(std::string_view key, std::string_view name);

// What an attempt's folder holds, from its listing.
struct Folder {
    bool hasMeta = false;
    bool hasEnd = false;
    std::vector<PartRef> parts{};     // in listing (key, hence sequence) order
    std::vector<std::string> keys{};  // every object
    std::uint64_t storedBytes = 0;
    std::string endEtag{};
};

// Adds a listed object, `name` the last part of its key.
void AddToFolder(Folder& folder, const platform::s3::ListedObject& object, std::string_view name);

// Every object under `prefix`, page after page.
[[nodiscard]] platform::Result<std::vector<platform::s3::ListedObject>> ListAll(platform::s3::Client& client,
                                                                               const std::string& prefix);
// The objects right in `folderKey` (which ends with '/').
[[nodiscard]] platform::Result<Folder> ListFolder(platform::s3::Client& client, const std::string& folderKey);

std::uint64_t EndOf(const Chunk& c);

// An object read as a run log file (log_file.h), its chunks' data with it
// when `withData`.
struct Decoded {
    AttemptMeta meta;
    std::vector<Chunk> chunks;
};
[[nodiscard]] platform::Result<Decoded> Decode(std::string_view bytes, std::string_view key, bool withData);
[[nodiscard]] platform::Result<Decoded> Fetch(platform::s3::Client& client, const std::string& key, bool withData);

// The attempt's meta from its folder: the `end` object holds the begin and
// the end record, `meta` the begin only; the size is the furthest output.
[[nodiscard]] platform::Result<AttemptMeta> ReadMeta(platform::s3::Client& client, const std::string& folderKey,
                                                     const Folder& folder);

// Chunks from overlapping parts, cut to [from, to): in offset order, each byte
// once (a byte at an offset is the same in every part that holds it), a
// stretch of one stream that parts split joined again.
std::vector<Chunk> Merge(std::vector<Chunk> chunks, std::uint64_t from, std::uint64_t to);

}  // namespace drelk::runlog::s3_objects
