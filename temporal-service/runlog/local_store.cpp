/*
 * Keeps the first keepHead and the last keepTail bytes of an attempt's output in a file of
 * records, and reads them back by output offset. LocalStore::Create lays down the start of the
 * file and hands its descriptor to a LocalWriter. Append writes the head through at once and
 * leaves the rest in a PendingTail; Flush and Finish turn that into records and call rewrite when
 * the tail on file has grown too long. Meta, Read and List open the file afresh and scan its
 * records, so they share nothing with a writer but the file itself.
 */
#include "temporal-service/runlog/local_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <deque>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "temporal-service/runlog/log_file.h"

namespace drelk::runlog {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::StatusCode;
using logfile::RecordRef;

// Callers pass errno as an argument, so it is read before the formatting here can change it.
Error systemError(std::string_view what, const fs::path& path, int err) {
    return platform::SystemError(fmt::format("{} {}", what, path.string()), err);
}

// Sole owner of a file descriptor, -1 meaning none. The move operations leave the source at -1, so
// a descriptor is closed by one owner; declaring them also rules out copies.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            // Closes the descriptor held so far: rewrite relies on this to let go of the replaced
            // file. Without the self check a self-move would close the descriptor it should keep.
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // 0 is a valid descriptor, so the test is for not negative.
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// write may take fewer bytes than asked: of 10 bytes it may take 6, and the next round offers the
// other 4. On an error some of the bytes may already be in the file.
Result<> writeAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::fail(systemError("write", path, errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Copies [from, to) of `in` to the end of `out` inside the kernel.
Result<> copyRange(int in, std::uint64_t from, std::uint64_t to, int out, const fs::path& path) {
    auto at = static_cast<off64_t>(from);
    while (static_cast<std::uint64_t>(at) < to) {
        // The call moves `at` on by what it copied and leaves the position of `in` alone; the null
        // output offset makes it write at the position of `out` and advance that.
        const ssize_t n = ::copy_file_range(in, &at, out, nullptr, to - static_cast<std::uint64_t>(at), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::fail(systemError("copy_file_range", path, errno));
        // 0 means that `in` ended before `to`; without this return the loop would spin forever.
        if (n == 0) return platform::fail(Error("run log shorter than its records", StatusCode::kDataLoss));
    }
    return {};
}

Result<Fd> openRead(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return platform::fail(systemError("open", path, errno));
    return fd;
}

// Output past the head: the newest keepTail bytes not yet written, with
// the stream of each stretch. The bytes sit in a ring copied with memcpy:
// a fast executor's whole output passes through it.
class PendingTail {
public:
    // A run of consecutive bytes of one stream; `offset` counts in the executor's output. Its
    // place in the ring is not kept, since it follows from begin_ and the lengths of the marks
    // before it.
    struct Mark {
        Stream stream;
        std::uint64_t offset;
        std::uint64_t length;
    };

    explicit PendingTail(std::uint64_t capacity) : capacity_(capacity) {}

    bool Empty() const { return marks_.empty(); }

    void Add(Stream stream, std::uint64_t offset, std::string_view data) {
        // With no tail to keep the bytes are dropped here, which also keeps the `% capacity_`
        // below from dividing by zero.
        if (capacity_ == 0) return;
        if (ring_.empty()) ring_.resize(capacity_);  // on the first byte past the head only
        // The new data alone fills the ring, so what it held is too old to keep. With a capacity
        // of 100, 900 bytes at offset 100 become the last 100 at offset 900.
        if (data.size() >= capacity_) {
            begin_ = size_ = 0;
            marks_.clear();
            offset += data.size() - capacity_;
            data = data.substr(data.size() - capacity_);
        }
        // At most size_, as data is no longer than the ring by now. With capacity 100, begin_ 0,
        // 80 bytes held and 30 coming, 10 are dropped from the front: begin_ becomes 10 and size_
        // 70.
        const std::uint64_t overflow = size_ + data.size() > capacity_ ? size_ + data.size() - capacity_ : 0;
        dropFront(overflow);
        // Copy in after the kept bytes, wrapping at the ring's end.
        std::uint64_t at = (begin_ + size_) % capacity_;
        // Going on with those numbers, `at` is 80, so 20 bytes fit before the ring's end and the
        // other 10 go to its start.
        const std::uint64_t first = std::min<std::uint64_t>(data.size(), capacity_ - at);
        std::memcpy(ring_.data() + at, data.data(), first);
        std::memcpy(ring_.data(), data.data() + first, data.size() - first);
        size_ += data.size();
        // Output that goes on in the same stream lengthens the last stretch, so many small appends
        // between two flushes end up in one record.
        if (!marks_.empty() && marks_.back().stream == stream && marks_.back().offset + marks_.back().length == offset) {
            marks_.back().length += data.size();
        } else {
            marks_.push_back(Mark{stream, offset, data.size()});
        }
    }

    // The waiting stretches with their bytes, then empty.
    std::vector<std::pair<Mark, std::string>> Take() {
        std::vector<std::pair<Mark, std::string>> out;
        // The first stretch starts at begin_ and each later one where the one before it ended, so
        // the order of marks_ must be that of the bytes in the ring.
        std::uint64_t at = begin_;
        for (const Mark& m : marks_) {
            std::string data(m.length, '\0');
            const std::uint64_t first = std::min<std::uint64_t>(m.length, capacity_ - at);
            std::memcpy(data.data(), ring_.data() + at, first);
            std::memcpy(data.data() + first, ring_.data(), m.length - first);
            at = (at + m.length) % capacity_;
            out.emplace_back(m, std::move(data));
        }
        // ring_ keeps its memory for the next Add; only the bookkeeping is emptied.
        begin_ = size_ = 0;
        marks_.clear();
        return out;
    }

private:
    // Trims ring and marks by the same n, so the lengths of marks_ keep adding up to size_. With
    // stretches of 6 and 8 bytes and n = 9, the first goes and the second loses 3 bytes, its
    // offset moving up by 3.
    void dropFront(std::uint64_t n) {
        begin_ = (begin_ + n) % capacity_;
        size_ -= n;
        while (n > 0 && !marks_.empty()) {
            Mark& m = marks_.front();
            const std::uint64_t cut = std::min(n, m.length);
            m.offset += cut;
            m.length -= cut;
            n -= cut;
            if (m.length == 0) marks_.pop_front();
        }
    }

    std::uint64_t capacity_;
    std::string ring_;         // capacity_ bytes once used; the data of marks_ from begin_
    std::uint64_t begin_ = 0;
    std::uint64_t size_ = 0;   // bytes held, from begin_ (wrapping)
    std::deque<Mark> marks_;
};

// A rewrite leaves at most keepTail bytes of tail, so more than three times that must be flushed
// before Flush rewrites again. With a tail of 300 the file is cut back once it holds over 1200.
constexpr std::uint64_t kRewriteFactor = 4;

// Two kinds of offset meet here: those of the executor's output (written_, RecordRef::offset) and
// those in the file (fileEnd_, headFileEnd_, RecordRef::fileOffset). In the file the start and the
// head's records run up to headFileEnd_, and the records of tail_ follow without gaps up to
// fileEnd_.
class LocalWriter final : public AttemptWriter {
public:
    LocalWriter(fs::path path, Fd fd, std::uint64_t fileEnd, const AttemptMeta& meta)
        : path_(std::move(path)),
          fd_(std::move(fd)),
          fileEnd_(fileEnd),
          headFileEnd_(fileEnd),
          keepHead_(meta.keepHead),
          keepTail_(meta.keepTail),
          pending_(meta.keepTail) {}

    // Splits the bytes where the head ends. With keepHead 100 and 90 written, 20 more bytes put 10
    // in the file at offset 90 and leave 10 waiting at offset 100.
    Result<> Append(Stream stream, std::string_view bytes) override {
        if (finished_) return platform::FailedPreconditionError("run log already finished");
        if (written_ < keepHead_ && !bytes.empty()) {
            const std::uint64_t n = std::min<std::uint64_t>(bytes.size(), keepHead_ - written_);
            const std::string record = logfile::EncodeChunk(stream, written_, bytes.substr(0, n));
            if (auto ok = writeAll(fd_.get(), record, path_); !ok) return ok;
            fileEnd_ += record.size();
            headFileEnd_ = fileEnd_;
            written_ += n;
            bytes.remove_prefix(n);
        }
        if (bytes.empty()) return {};
        pending_.Add(stream, written_, bytes);
        // Counts bytes that later fall out of the ring too, so offsets stay those of the whole
        // output and dropped bytes show as a gap.
        written_ += bytes.size();
        return {};
    }

    Result<> Flush() override {
        // Must come before rewrite, which keeps only what tail_ lists but takes its window from
        // written_, waiting bytes included.
        if (auto ok = writePending(); !ok) return ok;
        if (tailOnFile() > kRewriteFactor * keepTail_) return rewrite();
        return {};
    }

    bool Holding() const override { return !pending_.Empty(); }

    Result<> Finish(const AttemptEnd& end) override {
        if (finished_) return platform::FailedPreconditionError("run log already finished");
        // Set before the writes, so a Finish that fails is not run a second time.
        finished_ = true;
        if (auto ok = writePending(); !ok) return ok;
        if (tailOnFile() > keepTail_) {
            if (auto ok = rewrite(); !ok) return ok;
        }
        // The end record goes in last: a rewrite carries over only the head and the records of
        // tail_.
        const std::string record = logfile::EncodeEnd(end, written_);
        if (auto ok = writeAll(fd_.get(), record, path_); !ok) return ok;
        fileEnd_ += record.size();
        return {};
    }

private:
    // Counts output bytes only, not the record headers around them, so the file is somewhat larger
    // than the bounds.
    std::uint64_t tailOnFile() const {
        std::uint64_t n = 0;
        for (const RecordRef& r : tail_) n += r.dataLength;
        return n;
    }

    Result<> writePending() {
        if (pending_.Empty()) return {};
        std::string records;
        std::vector<RecordRef> refs;
        for (auto& [mark, data] : pending_.Take()) {
            const std::string record = logfile::EncodeChunk(mark.stream, mark.offset, data);
            // Built before the write, so the file offset is where this record will land: the
            // present end plus the records gathered ahead of it.
            refs.push_back(RecordRef{.type = logfile::RecordType::kChunk,
                                     .fileOffset = fileEnd_ + records.size(),
                                     .length = static_cast<std::uint32_t>(record.size() - logfile::kRecordHeader),
                                     .stream = mark.stream,
                                     .offset = mark.offset,
                                     .dataLength = mark.length});
            records += record;
        }
        // One write for all stretches; fileEnd_ and tail_ move on only once it succeeded.
        if (auto ok = writeAll(fd_.get(), records, path_); !ok) return ok;
        fileEnd_ += records.size();
        tail_.insert(tail_.end(), refs.begin(), refs.end());
        return {};
    }

    // A new file of the head and the last keepTail bytes, renamed over this one.
    Result<> rewrite() {
        // Beside the log, so that rename stays within one file system. The name ends in .tmp,
        // which List passes over, and O_TRUNC clears what an interrupted rewrite left.
        const fs::path tmp = path_.string() + ".tmp";
        // Opened for reading too, because this descriptor becomes fd_ and the next rewrite copies
        // from it.
        Fd out(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
        if (!out) return platform::fail(systemError("open", tmp, errno));
        if (auto ok = copyRange(fd_.get(), 0, headFileEnd_, out.get(), tmp); !ok) return ok;

        // With 201 bytes written and a tail of 100 the window starts at 101. Of the records [100,
        // 150) and [150, 201) the first loses one byte and the second is copied whole.
        const std::uint64_t from = written_ > keepTail_ ? written_ - keepTail_ : 0;
        std::size_t first = 0;
        while (first < tail_.size() && tail_[first].End() <= from) ++first;
        std::vector<RecordRef> kept;
        std::uint64_t outEnd = headFileEnd_;
        if (first < tail_.size() && tail_[first].offset < from) {
            // The oldest kept record starts before the window: cut its front.
            auto data = logfile::ReadChunkData(fd_.get(), tail_[first]);
            if (!data) return platform::fail(data.error());
            const std::uint64_t cut = from - tail_[first].offset;
            // Encoded anew, as the record states its own offset and data, both of which change
            // with the cut.
            const std::string record = logfile::EncodeChunk(tail_[first].stream, from, std::string_view(*data).substr(cut));
            if (auto ok = writeAll(out.get(), record, tmp); !ok) return ok;
            RecordRef ref = tail_[first];
            ref.fileOffset = outEnd;
            ref.offset = from;
            ref.dataLength -= cut;
            ref.length = static_cast<std::uint32_t>(record.size() - logfile::kRecordHeader);
            kept.push_back(ref);
            outEnd += record.size();
            ++first;
        }
        if (first < tail_.size()) {
            // The remaining records lie one after another up to fileEnd_, so a single range copy
            // takes them all.
            if (auto ok = copyRange(fd_.get(), tail_[first].fileOffset, fileEnd_, out.get(), tmp); !ok) return ok;
            const std::uint64_t shift = tail_[first].fileOffset;
            for (std::size_t i = first; i < tail_.size(); ++i) {
                RecordRef ref = tail_[i];
                // Keeps each record's distance from the first one copied: with that one at 4000
                // and outEnd at 1200, a record at 5000 moves to 2200.
                ref.fileOffset = ref.fileOffset - shift + outEnd;
                kept.push_back(ref);
            }
            outEnd += fileEnd_ - shift;
        }
        // Up to here fd_ and the file at path_ are unchanged, so an earlier return leaves the log
        // as it was. A reader that already has the old file open goes on reading it.
        if (::rename(tmp.c_str(), path_.c_str()) != 0) return platform::fail(systemError("rename", tmp, errno));
        // `out` was written front to back, so it stands at its end and the next record is appended
        // there.
        fd_ = std::move(out);
        fileEnd_ = outEnd;
        tail_ = std::move(kept);
        return {};
    }

    fs::path path_;
    Fd fd_;                         // the file, at its end
    std::uint64_t fileEnd_;         // the file's size
    std::uint64_t headFileEnd_;     // the file offset after the head's records
    std::uint64_t keepHead_;
    std::uint64_t keepTail_;
    std::uint64_t written_ = 0;     // the offset of the next byte the executor writes
    std::vector<RecordRef> tail_;   // the records past the head, in the file
    PendingTail pending_;
    bool finished_ = false;
};

bool plainNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

}  // namespace

// '%' is not a plain byte and is escaped itself, so different names give different results.
// "b/../x" becomes "b%2F..%2Fx"; escaping a leading dot rules out "." and ".." as names.
std::string EscapeName(std::string_view name, bool dots) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Unsigned, so that a byte above 127 is not formatted as a negative number.
        const auto c = static_cast<unsigned char>(name[i]);
        if (plainNameByte(c) && !(c == '.' && (i == 0 || dots))) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

LocalStore::LocalStore(fs::path dir) : dir_(std::move(dir)) {}

namespace {

// How an attempt's file name begins for its workflow id: the dots of the ids
// escaped, so that a dot separates the parts.
std::string workflowPrefix(std::string_view workflowId) { return EscapeName(workflowId, true) + "."; }

}  // namespace

// Job "a", workflow "w.1", run "run" and attempt 2 give a/w%2E1.run.2.log under dir_.
fs::path LocalStore::PathOf(const AttemptKey& key) const {
    return dir_ / EscapeName(key.jobId) /
           fmt::format("{}{}.{}.log", workflowPrefix(key.workflowId), EscapeName(key.runId, true), key.attempt);
}

Result<std::unique_ptr<AttemptWriter>> LocalStore::Create(const AttemptMeta& meta) {
    const fs::path path = PathOf(meta.key);
    // The job's directory is made only when missing (its first attempt), and
    // again when a sweep removed it, found empty, meanwhile.
    Fd fd;
    for (int i = 0; i < 3 && !fd; ++i) {
        fd = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
        // O_CREAT makes the file itself, so ENOENT points to a missing directory; other errors
        // would not go away by making one.
        if (fd || errno != ENOENT) break;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
    }
    if (!fd) return platform::fail(systemError("open", path, errno));
    // One write: a reader finds the file without its begin record only
    // during it, and takes it as not there yet.
    std::string start(logfile::kMagic);
    start += logfile::EncodeBegin(meta);
    if (auto ok = writeAll(fd.get(), start, path); !ok) return platform::fail(ok.error());
    return std::make_unique<LocalWriter>(path, std::move(fd), start.size(), meta);
}

Result<AttemptMeta> LocalStore::Meta(const AttemptKey& key) {
    auto fd = openRead(PathOf(key));
    if (!fd) return platform::fail(fd.error());
    auto scan = logfile::ScanFile(fd->get());
    if (!scan) return platform::fail(scan.error());
    return std::move(scan->meta);
}

Result<LogPart> LocalStore::Read(const AttemptKey& key, std::uint64_t offset, std::uint64_t limit) {
    auto fd = openRead(PathOf(key));
    if (!fd) return platform::fail(fd.error());
    auto scan = logfile::ScanFile(fd->get());
    if (!scan) return platform::fail(scan.error());
    LogPart part{std::move(scan->meta), {}};
    // Stops at the largest value instead of wrapping: offset 5 with limit UINT64_MAX would
    // otherwise end at 4 and return nothing.
    const std::uint64_t end = limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit;
    for (const RecordRef& ref : scan->chunks) {
        if (ref.End() <= offset) continue;
        if (ref.offset >= end) break;
        auto data = logfile::ReadChunkData(fd->get(), ref);
        if (!data) break;  // a record that does not check ends what can be trusted
        // Cuts the chunk to the range, relative to its own start. Offset 3 with limit 6 takes
        // bytes 3 to 6 of a chunk [0, 6) and bytes 0 to 3 of the next, [6, 14).
        const std::uint64_t from = std::max(offset, ref.offset) - ref.offset;
        const std::uint64_t to = std::min(end, ref.End()) - ref.offset;
        part.chunks.push_back(Chunk{ref.stream, ref.offset + from, data->substr(from, to - from)});
    }
    return part;
}

Result<std::vector<AttemptMeta>> LocalStore::List(std::string_view jobId, std::string_view workflowId) {
    std::error_code ec;
    std::vector<fs::path> jobDirs;
    if (!jobId.empty()) {
        jobDirs.push_back(dir_ / EscapeName(jobId));
    } else {
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec)) jobDirs.push_back(it->path());
        }
        // An error ends the walk but not the call: a directory that does not exist gives an empty
        // list.
        ec.clear();
    }
    // The file names narrow the search; the meta in each file decides.
    const std::string prefix = workflowId.empty() ? "" : workflowPrefix(workflowId);
    std::vector<AttemptMeta> metas;
    for (const fs::path& job : jobDirs) {
        for (fs::directory_iterator it(job, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.ends_with(".log") || !name.starts_with(prefix)) continue;
            auto fd = openRead(it->path());
            if (!fd) continue;  // deleted meanwhile
            auto scan = logfile::ScanFile(fd->get());
            // A file that does not scan, such as one still without its begin record, is passed
            // over so that the others are still listed.
            if (!scan) continue;
            if (!workflowId.empty() && scan->meta.key.workflowId != workflowId) continue;
            if (!jobId.empty() && scan->meta.key.jobId != jobId) continue;
            metas.push_back(std::move(scan->meta));
        }
        ec.clear();
    }
    // Directory order is unspecified, so the sort is what gives callers a stable order.
    std::ranges::sort(metas, [](const AttemptMeta& a, const AttemptMeta& b) {
        return std::tie(a.key.jobId, a.key.workflowId, a.start, a.key.runId, a.key.attempt) <
               std::tie(b.key.jobId, b.key.workflowId, b.start, b.key.runId, b.key.attempt);
    });
    return metas;
}

Result<> LocalStore::Delete(const AttemptKey& key) {
    const fs::path path = PathOf(key);
    // A log already gone counts as deleted, so deleting twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::fail(systemError("unlink", path, errno));
    // An empty job directory goes with its last file (rmdir fails on one
    // that is not empty, which is the answer wanted).
    ::rmdir(path.parent_path().c_str());
    return {};
}

}  // namespace drelk::runlog
