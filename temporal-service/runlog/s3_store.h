// The shared store: every attempt's output in an S3-compatible bucket, so that
// any process of a deployment reads any run, live or finished.
//
//   std::string warning;
//   auto store = OpenS3Store({.location = "s3://logs/prod?endpoint=http://127.0.0.1:8333",
//                             .credentialsFile = "/etc/drelk/s3.toml"}, warning);
//   auto writer = (*store)->Create(meta);     // as LogStore (store.h)
//
// An attempt is a folder of objects under the location's prefix,
// <prefix>/<job>/<workflow id>.<run id>.<attempt>/ (named as the local store
// names an attempt's file; s3_objects.h):
//   meta                              the attempt's begin record
//   part-<seq>-<first>-<end>          chunks of output [first, end) (hex offsets)
//   end                               the begin and the end record, at Finish
// Each object is a whole run log file in the local store's format
// (log_file.h: records checked by CRC), begin record first, so one reader
// checks both stores. Objects are written whole and never changed; a reader
// lists the folder and reads only the parts its range touches.
//
// Writing: the head goes up as it comes; past it, the last `keepTail` bytes
// wait in memory (the oldest fall out, counted as dropped). What waits goes
// up as new parts when `uploadEvery` has passed since the last upload or
// `partBytes` of the head wait, at an Append or a Flush, and always at
// Finish; tail parts wholly before the kept tail are deleted as the output
// moves on. At Finish a tail that spans several parts is written again as one
// part of exactly the kept tail and the others deleted, then the `end` object
// is written: a crash at any point leaves overlapping parts at worst, which
// readers merge (the same offset always holds the same byte).
//
// A store that does not answer (no connection, a time limit, a 5xx) is tried
// again later (S3StoreOptions::failureBackoff) without an error, so an outage
// costs the attempt's thread one time limit now and then, never the
// attempt's log; one that refuses (403, 400) is an error at once. Finish
// tries once more and fails if the store still does not answer.
//
// Threads: the store may be used from any thread at once (the client is
// thread-safe; the cache of ended attempts has its lock); a writer by one
// thread. Its uploads run on that thread, each bounded by the client's
// timeouts.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/s3/client.h"
#include "temporal-service/runlog/store.h"

namespace drelk::runlog {

namespace s3_objects {
struct Folder;  // what an attempt's folder holds (s3_objects.h)
}  // namespace s3_objects

struct S3StoreOptions {
    // A running attempt's output reaches the store at least this often (when
    // the writer is called: Append or Flush).
    std::chrono::milliseconds uploadEvery{std::chrono::seconds(2)};
    // Or as soon as this much of the head waits.
    std::size_t partBytes = 1 << 20;
    // After an upload that failed for want of the store (no answer, a time
    // limit, a 5xx), the next one waits this long, doubling to 30 s; the
    // output waits in memory meanwhile, bounded as always.
    std::chrono::milliseconds failureBackoff{std::chrono::seconds(1)};
};

// How the deployment names its shared store: DRELK_LOG_STORE's value
// (s3://BUCKET/PREFIX?endpoint=URL&region=R, platform/s3/location.h) and the
// operator's credentials file (DRELK_LOG_STORE_CREDENTIALS,
// platform/s3/credentials.h).
struct S3StoreSettings {
    std::string location;
    std::string credentialsFile;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(3)};
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(15)};
};

class S3Store;

// The store, checked by listing its prefix once, so that a wrong bucket,
// endpoint or identity stops the service at start with the server's reason
// ("... HTTP 403 SignatureDoesNotMatch ..."). Errors name the setting; a
// credentials file others may read is accepted and said in `warning`.
[[nodiscard]] platform::Result<std::unique_ptr<S3Store>> OpenS3Store(const S3StoreSettings& settings,
                                                                     std::string& warning,
                                                                     S3StoreOptions options = {});

class S3Store final : public LogStore {
public:
    explicit S3Store(std::shared_ptr<platform::s3::Client> client, S3StoreOptions options = {});

    // The folder of an attempt's objects: "<prefix>/<job>/<workflow>.<run>.<attempt>/".
    std::string FolderOf(const AttemptKey& key) const;
    // Where the store is, for people: "s3://logs/prod at http://127.0.0.1:8333".
    std::string Describe() const;

    platform::Result<std::unique_ptr<AttemptWriter>> Create(const AttemptMeta& meta) override;
    platform::Result<AttemptMeta> Meta(const AttemptKey& key) override;
    platform::Result<LogPart> Read(const AttemptKey& key, std::uint64_t offset, std::uint64_t limit) override;
    platform::Result<std::vector<AttemptMeta>> List(std::string_view jobId, std::string_view workflowId) override;
    platform::Result<> Delete(const AttemptKey& key) override;

private:
    // The meta of a folder's attempt: from the cache once it has ended (its
    // objects never change then), else read.
    platform::Result<AttemptMeta> metaOf(const std::string& folderKey, const s3_objects::Folder& folder);

    std::shared_ptr<platform::s3::Client> client_;
    const S3StoreOptions options_;

    // Listing a job's or every run reads the meta of every attempt; those
    // that ended are kept here (the sweep lists every attempt each minute).
    std::mutex endedMutex_;
    struct Ended {
        std::string endEtag;  // of the `end` object read: an attempt started again and ended has another
        AttemptMeta meta;
    };
    std::map<std::string, Ended> ended_;  // guarded by endedMutex_: by folder key, 100,000 at most
};

}  // namespace drelk::runlog
