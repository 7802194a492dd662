// The embedded store: a directory, one file per attempt (log_file.h),
// <dir>/<job>/<workflow id>.<run id>.<attempt>.log, each id escaped to
// [A-Za-z0-9._-] (the dots of the workflow and run ids too, so that a dot
// separates them); one directory per job, none per run, which would cost a
// trivial attempt a third more.
//
//   LocalStore store("/var/lib/drelk-scheduler/logs");
//   auto writer = store.Create(meta);
//
// The head is written as it comes. Past it, appended bytes wait in a buffer
// of the kept tail's size (the oldest fall out of it uncounted by the file)
// and are written at each Flush, which the runner calls every quarter of a
// second while bytes wait: a SIGKILL of the service loses at most that much
// output, and writing a fast executor's middle costs nothing. When the tail
// on file grows past four times the kept tail the file is rewritten beside
// itself (the head copied by the kernel, the last tail bytes after it) and
// renamed over; Finish does the same down to exactly the kept tail.
//
// Threads: the store may be used from any thread at once (it keeps no state
// but the directory); a writer by one thread.
#pragma once

#include <filesystem>
#include <string>

#include "temporal-service/runlog/store.h"

namespace drelk::runlog {

class LocalStore final : public LogStore {
public:
    explicit LocalStore(std::filesystem::path dir);

    const std::filesystem::path& Dir() const { return dir_; }
    // The file that holds (or would hold) an attempt's log.
    std::filesystem::path PathOf(const AttemptKey& key) const;

    platform::Result<std::unique_ptr<AttemptWriter>> Create(const AttemptMeta& meta) override;
    platform::Result<AttemptMeta> Meta(const AttemptKey& key) override;
    platform::Result<LogPart> Read(const AttemptKey& key, std::uint64_t offset, std::uint64_t limit) override;
    platform::Result<std::vector<AttemptMeta>> List(std::string_view jobId, std::string_view workflowId) override;
    platform::Result<> Delete(const AttemptKey& key) override;

private:
    std::filesystem::path dir_;
};

// A name as it lies in the directory: bytes outside [A-Za-z0-9._-], a
// leading dot (every dot with `dots`), as %XX.
std::string EscapeName(std::string_view name, bool dots = false);

}  // namespace drelk::runlog
