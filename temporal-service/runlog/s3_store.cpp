#include "temporal-service/runlog/s3_store.h"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "temporal-service/runlog/local_store.h"
#include "temporal-service/runlog/log_file.h"
#include "temporal-service/runlog/s3_objects.h"

namespace drelk::runlog {

namespace {

constexpr std::size_t kMaxEndedCached = 100'000;

using platform::Error;
using platform::Result;
using platform::StatusCode;
namespace s3 = platform::s3;
using namespace s3_objects;

Error noLog(const AttemptKey& key) {
    return Error(fmt::format("no log of attempt {} of run {} of job {}", key.attempt, key.workflowId, key.jobId),
                 StatusCode::kNotFound);
}

// ---------------------------------------------------------------- the writer

// Chunks grow to this size at most while they wait: the tail drops whole
// chunks from its front, never moves bytes within one.
constexpr std::size_t kMaxWaitingChunk = 64 << 10;

void appendTo(std::deque<Chunk>& chunks, Stream stream, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        if (chunks.empty() || chunks.back().stream != stream || EndOf(chunks.back()) != offset ||
            chunks.back().data.size() >= kMaxWaitingChunk) {
            chunks.push_back({.stream = stream, .offset = offset, .data = {}});
        }
        std::string& data = chunks.back().data;
        const std::size_t n = std::min(bytes.size(), kMaxWaitingChunk - data.size());
        data.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        offset += n;
    }
}

class S3AttemptWriter final : public AttemptWriter {
public:
    S3AttemptWriter(std::shared_ptr<s3::Client> client, S3StoreOptions options, std::string folder, AttemptMeta meta)
        : client_(std::move(client)),
          options_(options),
          folder_(std::move(folder)),
          meta_(std::move(meta)),
          begin_(std::string(logfile::kMagic) + logfile::EncodeBegin(meta_)),
          lastUpload_(std::chrono::steady_clock::now()) {}

    Result<> Append(Stream stream, std::string_view bytes) override {
        if (finished_) return platform::fail(Error("the attempt's log is finished", StatusCode::kFailedPrecondition));
        if (written_ < meta_.keepHead) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), meta_.keepHead - written_));
            appendTo(head_, stream, written_, bytes.substr(0, n));
            headWaiting_ += n;
            written_ += n;
            bytes.remove_prefix(n);
        }
        const std::uint64_t offset = written_;
        written_ += bytes.size();
        if (!bytes.empty() && meta_.keepTail > 0) {
            // Only the last keepTail bytes can be kept: take no more of a
            // large write than that.
            const std::size_t skip = bytes.size() > meta_.keepTail ? bytes.size() - meta_.keepTail : 0;
            appendTo(tail_, stream, offset + skip, bytes.substr(skip));
            trimTail();
        }
        return due() ? uploadOrWait() : Result<>{};
    }

    Result<> Flush() override { return due() ? uploadOrWait() : Result<>{}; }

    bool Holding() const override { return headWaiting_ > 0 || tailWaiting() > 0; }

    Result<> Finish(const AttemptEnd& end) override {
        if (finished_) return platform::fail(Error("the attempt's log is finished", StatusCode::kFailedPrecondition));
        if (auto up = upload(); !up) return up;
        if (auto compacted = compactTail(); !compacted) return compacted;
        const std::string key = folder_ + std::string(kEndName);
        if (auto put = client_->Put(key, begin_ + logfile::EncodeEnd(end, written_)); !put) return put;
        finished_ = true;
        return {};
    }

private:
    struct TailPart {
        std::string key;
        std::uint64_t first = 0, end = 0;
    };

    std::uint64_t keptTailStart() const {
        return std::max(meta_.keepHead, written_ > meta_.keepTail ? written_ - meta_.keepTail : 0);
    }
    // Where the tail's bytes not yet uploaded begin.
    std::uint64_t tailUploadFrom() const {
        const std::uint64_t from = std::max(uploadedTo_, keptTailStart());
        return tail_.empty() ? from : std::max(from, tail_.front().offset);
    }
    std::uint64_t tailWaiting() const {
        if (tail_.empty()) return 0;
        const std::uint64_t from = tailUploadFrom();
        return written_ > from ? written_ - from : 0;
    }

    // Whole chunks before the kept tail go; the first one kept may reach
    // before it (parts are cut to it when written).
    void trimTail() {
        const std::uint64_t keepFrom = keptTailStart();
        while (!tail_.empty() && EndOf(tail_.front()) <= keepFrom) tail_.pop_front();
    }

    bool due() const {
        if (!Holding()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < retryAt_) return false;
        // Only the head goes up by size: the tail's waiting bytes are bounded
        // by what it keeps, and a fast writer's tail would otherwise be
        // uploaded (and deleted) over and over.
        return headWaiting_ >= options_.partBytes || now - lastUpload_ >= options_.uploadEvery;
    }

    // An upload; one that failed for want of the store is tried again after
    // a pause, the output waiting meanwhile.
    Result<> uploadOrWait() {
        auto up = upload();
        if (up) {
            backoff_ = std::chrono::milliseconds(0);
            retryAt_ = {};
            return up;
        }
        const StatusCode code = up.error().code;
        const bool storeAway = code == StatusCode::kUnavailable || code == StatusCode::kDeadlineExceeded ||
                               code == StatusCode::kInternal || code == StatusCode::kResourceExhausted;
        if (!storeAway) return up;
        backoff_ = std::min<std::chrono::milliseconds>(std::max(backoff_ * 2, options_.failureBackoff),
                                                       std::chrono::seconds(30));
        retryAt_ = std::chrono::steady_clock::now() + backoff_;
        return {};
    }

    // One part of the given chunks, cut to start at `from`.
    Result<TailPart> putPart(const std::deque<Chunk>& chunks, std::uint64_t from) {
        std::string body = begin_;
        std::uint64_t first = UINT64_MAX, last = 0;
        for (const auto& c : chunks) {
            if (EndOf(c) <= from) continue;
            const std::uint64_t start = std::max(c.offset, from);
            body += logfile::EncodeChunk(c.stream, start, std::string_view(c.data).substr(start - c.offset));
            first = std::min(first, start);
            last = EndOf(c);
        }
        TailPart part{.key = folder_ + PartName(seq_, first, last), .first = first, .end = last};
        if (auto put = client_->Put(part.key, body); !put) return std::unexpected(put.error());
        ++seq_;
        return part;
    }

    // What waits goes up: the head's new bytes as one part, the tail's as
    // another; then the tail parts wholly before the kept tail go.
    Result<> upload() {
        if (headWaiting_ > 0) {
            auto part = putPart(head_, 0);
            if (!part) return std::unexpected(part.error());
            head_.clear();
            headWaiting_ = 0;
        }
        if (tailWaiting() > 0) {
            auto part = putPart(tail_, tailUploadFrom());
            if (!part) return std::unexpected(part.error());
            uploadedTo_ = written_;
            tailParts_.push_back(std::move(*part));
        }
        lastUpload_ = std::chrono::steady_clock::now();
        return dropPartsBefore(keptTailStart(), tailParts_.size());
    }

    // Deletes the first `among` tail parts that end at or before `offset`.
    Result<> dropPartsBefore(std::uint64_t offset, std::size_t among) {
        std::vector<TailPart> kept;
        Result<> result;
        for (std::size_t i = 0; i < tailParts_.size(); ++i) {
            TailPart& p = tailParts_[i];
            if (i < among && p.end <= offset && result) {
                if (auto gone = client_->Delete(p.key); !gone) {
                    result = std::unexpected(gone.error());
                } else {
                    continue;
                }
            }
            kept.push_back(std::move(p));
        }
        tailParts_ = std::move(kept);
        return result;
    }

    // The kept tail as one part when the parts that hold it reach before it.
    Result<> compactTail() {
        const std::uint64_t from = keptTailStart();
        const bool spills = std::any_of(tailParts_.begin(), tailParts_.end(), [&](const TailPart& p) { return p.first < from; });
        if (!spills || tail_.empty()) return {};
        const std::size_t older = tailParts_.size();
        auto whole = putPart(tail_, from);
        if (!whole) return std::unexpected(whole.error());
        tailParts_.push_back(std::move(*whole));
        return dropPartsBefore(UINT64_MAX, older);
    }

    std::shared_ptr<s3::Client> client_;
    const S3StoreOptions options_;
    const std::string folder_;
    const AttemptMeta meta_;
    const std::string begin_;  // every object's first bytes: the magic and the begin record

    std::uint64_t written_ = 0;     // every byte appended
    std::deque<Chunk> head_;        // head bytes not yet uploaded
    std::uint64_t headWaiting_ = 0;
    std::deque<Chunk> tail_;        // the last bytes past the head: keepTail, and at most 64 KiB more
    std::uint64_t uploadedTo_ = 0;  // tail bytes before this offset are uploaded
    std::vector<TailPart> tailParts_;
    std::uint64_t seq_ = 0;
    std::chrono::steady_clock::time_point lastUpload_;
    std::chrono::milliseconds backoff_{0};           // after a failed upload
    std::chrono::steady_clock::time_point retryAt_{};  // no upload before it
    bool finished_ = false;
};

}  // namespace

// ---------------------------------------------------------------- the store

Result<std::unique_ptr<S3Store>> OpenS3Store(const S3StoreSettings& settings, std::string& warning,
                                             S3StoreOptions options) {
    auto where = s3::ParseLocation(settings.location);
    if (!where) return std::unexpected(Error::wrap("DRELK_LOG_STORE", where.error()));
    if (settings.credentialsFile.empty()) {
        return platform::fail(Error("DRELK_LOG_STORE_CREDENTIALS: the shared log store needs a credentials file",
                                    StatusCode::kInvalidArgument));
    }
    auto file = s3::ReadCredentialsFile(settings.credentialsFile);
    if (!file) return std::unexpected(Error::wrap("DRELK_LOG_STORE_CREDENTIALS", file.error()));
    warning = std::move(file->warning);
    auto client = std::make_shared<s3::Client>(s3::ClientOptions{.location = std::move(*where),
                                                                 .credentials = std::move(file->credentials),
                                                                 .connectTimeout = settings.connectTimeout,
                                                                 .requestTimeout = settings.requestTimeout});
    auto probe = client->List({.prefix = s3::KeyUnder(client->location(), ""), .maxKeys = 1});
    if (!probe) return std::unexpected(Error::wrap("DRELK_LOG_STORE: the store does not answer", probe.error()));
    return std::make_unique<S3Store>(std::move(client), options);
}

S3Store::S3Store(std::shared_ptr<s3::Client> client, S3StoreOptions options)
    : client_(std::move(client)), options_(options) {}

std::string S3Store::FolderOf(const AttemptKey& key) const {
    // Named as the local store names an attempt's file: the dots of the ids
    // escaped, so that one separates them and a run's folders share a prefix.
    return s3::KeyUnder(client_->location(), fmt::format("{}/{}.{}.{}/", EscapeName(key.jobId),
                                                          EscapeName(key.workflowId, true),
                                                          EscapeName(key.runId, true), key.attempt));
}

Result<AttemptMeta> S3Store::metaOf(const std::string& folderKey, const Folder& folder) {
    if (folder.hasEnd) {
        std::lock_guard lock(endedMutex_);
        if (auto it = ended_.find(folderKey); it != ended_.end() && it->second.endEtag == folder.endEtag) {
            AttemptMeta meta = it->second.meta;
            meta.storedBytes = folder.storedBytes;  // a compaction cut short may still be finished
            return meta;
        }
    }
    auto meta = ReadMeta(*client_, folderKey, folder);
    if (meta && meta->Complete()) {
        std::lock_guard lock(endedMutex_);
        if (ended_.size() >= kMaxEndedCached) ended_.clear();
        ended_[folderKey] = Ended{.endEtag = folder.endEtag, .meta = *meta};
    }
    return meta;
}

std::string S3Store::Describe() const {
    const s3::Location& where = client_->location();
    return fmt::format("s3://{}{}{} at {}", where.bucket, where.prefix.empty() ? "" : "/", where.prefix, where.endpoint);
}

Result<std::unique_ptr<AttemptWriter>> S3Store::Create(const AttemptMeta& meta) {
    const std::string folder = FolderOf(meta.key);
    // The same attempt started again: what the earlier start left goes first.
    if (auto gone = Delete(meta.key); !gone) return std::unexpected(gone.error());
    const std::string begin = std::string(logfile::kMagic) + logfile::EncodeBegin(meta);
    if (auto put = client_->Put(folder + std::string(kMetaName), begin); !put) return std::unexpected(put.error());
    return std::make_unique<S3AttemptWriter>(client_, options_, folder, meta);
}

Result<AttemptMeta> S3Store::Meta(const AttemptKey& key) {
    const std::string folderKey = FolderOf(key);
    auto folder = ListFolder(*client_, folderKey);
    if (!folder) return std::unexpected(folder.error());
    if (!folder->hasMeta && !folder->hasEnd) return std::unexpected(noLog(key));
    return metaOf(folderKey, *folder);
}

Result<LogPart> S3Store::Read(const AttemptKey& key, std::uint64_t offset, std::uint64_t limit) {
    const std::string folderKey = FolderOf(key);
    auto folder = ListFolder(*client_, folderKey);
    if (!folder) return std::unexpected(folder.error());
    if (!folder->hasMeta && !folder->hasEnd) return std::unexpected(noLog(key));
    auto meta = metaOf(folderKey, *folder);
    if (!meta) return std::unexpected(meta.error());
    const std::uint64_t to = limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit;
    std::vector<Chunk> chunks;
    for (const auto& part : folder->parts) {
        if (part.first >= to || part.end <= offset) continue;
        auto decoded = Fetch(*client_, part.key, true);
        if (!decoded) {
            // A part deleted between the listing and the read (the writer
            // moved on): its bytes are no longer kept.
            if (decoded.error().NotFound()) continue;
            return std::unexpected(decoded.error());
        }
        for (auto& c : decoded->chunks) chunks.push_back(std::move(c));
    }
    return LogPart{.meta = std::move(*meta), .chunks = Merge(std::move(chunks), offset, to)};
}

Result<std::vector<AttemptMeta>> S3Store::List(std::string_view jobId, std::string_view workflowId) {
    if (jobId.empty() && !workflowId.empty()) {
        return platform::fail(Error("a run's attempts are listed with its job", StatusCode::kInvalidArgument));
    }
    const std::string root = s3::KeyUnder(client_->location(), "");
    std::string prefix = root;
    if (!jobId.empty()) prefix += EscapeName(jobId) + "/";
    if (!workflowId.empty()) prefix += EscapeName(workflowId, true) + ".";
    auto objects = ListAll(*client_, prefix);
    if (!objects) return std::unexpected(objects.error());
    // <job>/<workflow>.<run>.<attempt>/<name> below the root; anything else is not ours.
    std::map<std::string, Folder> folders;
    for (const auto& o : *objects) {
        const std::string_view rest = std::string_view(o.key).substr(root.size());
        const auto slash = rest.rfind('/');
        if (slash == std::string_view::npos || std::count(rest.begin(), rest.end(), '/') != 2) continue;
        const std::string folderKey = root + std::string(rest.substr(0, slash + 1));
        AddToFolder(folders[folderKey], o, rest.substr(slash + 1));
    }
    std::vector<AttemptMeta> out;
    for (const auto& [folderKey, folder] : folders) {
        if (!folder.hasMeta && !folder.hasEnd) continue;
        auto meta = metaOf(folderKey, folder);
        if (!meta) {
            if (meta.error().NotFound()) continue;  // deleted meanwhile
            return std::unexpected(meta.error());
        }
        out.push_back(std::move(*meta));
    }
    std::sort(out.begin(), out.end(), [](const AttemptMeta& a, const AttemptMeta& b) {
        return std::tie(a.key.jobId, a.key.workflowId, a.start, a.key.runId, a.key.attempt) <
               std::tie(b.key.jobId, b.key.workflowId, b.start, b.key.runId, b.key.attempt);
    });
    return out;
}

Result<> S3Store::Delete(const AttemptKey& key) {
    {
        std::lock_guard lock(endedMutex_);
        ended_.erase(FolderOf(key));
    }
    auto folder = ListFolder(*client_, FolderOf(key));
    if (!folder) return std::unexpected(folder.error());
    // The meta last: a deletion cut short leaves a folder still listed, whose
    // next deletion finishes the job.
    for (const bool metaNow : {false, true}) {
        for (const auto& k : folder->keys) {
            if (k.ends_with("/meta") != metaNow) continue;
            if (auto gone = client_->Delete(k); !gone) return gone;
        }
    }
    return {};
}

}  // namespace drelk::runlog
