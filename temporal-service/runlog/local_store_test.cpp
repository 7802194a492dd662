/*
 * Runs LocalStore and its writer on real files, each test in a temporary directory of its own.
 * metaOf supplies the key and the bounds, and bytesAt supplies output whose bytes follow from
 * their offsets, so what Read returns can be checked without keeping a copy. Some tests also go
 * beneath the store, cutting the file short or flipping a byte in it, to see what a reader makes
 * of the result.
 */
#include "temporal-service/runlog/local_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"
#include "temporal-service/runlog/log_file.h"

namespace drelk::runlog {
namespace {

namespace fs = std::filesystem;
using platform::fixtures::TempDir;

// The run id, start, process and address are fixed; MetaListAndDelete compares the last three with
// what comes back from the file. `head` and `tail` are the bounds the writer keeps to.
AttemptMeta metaOf(std::string job, std::string workflow, std::uint32_t attempt, std::uint64_t head,
                   std::uint64_t tail) {
    AttemptMeta m;
    m.key = {std::move(job), std::move(workflow), "run", attempt};
    m.start = SystemTime(std::chrono::seconds(1800000000));
    m.keepHead = head;
    m.keepTail = tail;
    m.process = "host/42";
    m.address = "127.0.0.1:8080";
    return m;
}

// A recognisable byte for every offset, so a misplaced byte shows.
char byteAt(std::uint64_t offset) { return static_cast<char>('a' + (offset * 7 + offset / 11) % 26); }

// A chunk read back at offset n must equal bytesAt(n, its size), however the writer split, merged
// or cut it. The output starts "aho" at offset 0.
std::string bytesAt(std::uint64_t offset, std::uint64_t n) {
    std::string s(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) s[i] = byteAt(offset + i);
    return s;
}

// Everything kept, read back as (stream, offset, data) in one range read.
std::vector<Chunk> readAll(LogStore& store, const AttemptKey& key) {
    auto part = store.Read(key, 0, UINT64_MAX);
    EXPECT_TRUE(part.has_value()) << part.error().text();
    // Gives an empty list after a failed read, so that the caller's checks go on without touching
    // an absent value.
    return part ? part->chunks : std::vector<Chunk>{};
}

struct BoundCase {
    const char* name;
    std::uint64_t head;
    std::uint64_t tail;
    std::vector<std::uint64_t> appends;  // sizes, alternating stdout and stderr
    int flushEvery;                      // appends between flushes (0: only Finish)
};

// googletest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class BoundTest : public testing::TestWithParam<BoundCase> {};

// Whatever the sizes and flushes, the finished log holds exactly the first
// `head` and the last `tail` bytes, each byte at its offset under its stream,
// and counts the rest as dropped.
TEST_P(BoundTest, KeepsHeadAndTailExactly) {
    const BoundCase& c = GetParam();
    TempDir dir;
    LocalStore store(dir.path());
    const AttemptMeta meta = metaOf("job", "wf", 1, c.head, c.tail);
    auto writer = store.Create(meta);
    ASSERT_TRUE(writer.has_value()) << writer.error().text();

    // Kept byte by byte, because the chunks read back need not match the appends: the writer
    // splits at the head's end and cuts the tail's front.
    std::vector<Stream> streamOf;  // of every byte
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < c.appends.size(); ++i) {
        const Stream s = i % 2 == 0 ? Stream::kStdout : Stream::kStderr;
        ASSERT_TRUE((*writer)->Append(s, bytesAt(offset, c.appends[i])).has_value());
        streamOf.insert(streamOf.end(), c.appends[i], s);
        offset += c.appends[i];
        // Counts from 1: with 3 the flushes follow the third, sixth and ninth append. The check
        // for 0 also keeps the modulo from dividing by zero.
        if (c.flushEvery > 0 && (i + 1) % static_cast<std::size_t>(c.flushEvery) == 0) {
            ASSERT_TRUE((*writer)->Flush().has_value());
        }
    }
    ASSERT_TRUE((*writer)->Finish(AttemptEnd{.end = meta.start + std::chrono::seconds(3), .exitCode = 0}).has_value());
    const std::uint64_t size = offset;

    auto got = store.Meta(meta.key);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->size, size);
    EXPECT_TRUE(got->Complete());
    // In OneByteOver 201 bytes are written against bounds of 100 and 100: 200 are kept and 1 is
    // dropped. Below the bounds the size itself is the smaller and nothing is dropped.
    const std::uint64_t kept = std::min(size, c.head + c.tail);
    EXPECT_EQ(got->Dropped(), size - kept);

    std::uint64_t seen = 0;
    std::uint64_t previousEnd = 0;
    for (const Chunk& chunk : readAll(store, meta.key)) {
        // Chunks come in order and do not overlap. Together with the sum at the end this shows
        // that no kept byte is absent or given twice.
        ASSERT_GE(chunk.offset, previousEnd);
        const bool inHead = chunk.offset + chunk.data.size() <= c.head;
        // No chunk may reach across from the head into the dropped middle. With 1000 bytes and
        // bounds of 100 and 100, a chunk must end by 100 or start at 900 or later. A log shorter
        // than its tail has its tail start at 0.
        const bool inTail = chunk.offset >= (size > c.tail ? size - c.tail : 0);
        EXPECT_TRUE(inHead || inTail) << "chunk at " << chunk.offset << " of " << chunk.data.size();
        EXPECT_EQ(chunk.data, bytesAt(chunk.offset, chunk.data.size()));
        for (std::uint64_t i = 0; i < chunk.data.size(); ++i) {
            ASSERT_EQ(chunk.stream, streamOf[chunk.offset + i]) << "at " << chunk.offset + i;
        }
        seen += chunk.data.size();
        previousEnd = chunk.offset + chunk.data.size();
    }
    EXPECT_EQ(seen, kept);
}

// The sizes aim at the writer's branches. ExactlyHeadPlusTail leaves 100 tail bytes on file, so
// Finish need not rewrite, while OneByteOver leaves 101 and it must. AppendCrossesTheHead splits
// its second append at offset 100. OneAppendLargerThanAll gives the waiting buffer 900 bytes at
// once, of which it keeps 100. RewrittenWhileRunning passes four times its tail, 1200 bytes, at
// the thirteenth flush past the head, so Flush rewrites as well as Finish. NoHead and NoTail set
// one bound to zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundTest,
    testing::Values(BoundCase{"UnderTheBound", 100, 100, {10, 20, 30}, 1},
                    BoundCase{"ExactlyHeadPlusTail", 100, 100, {150, 50}, 1},
                    BoundCase{"OneByteOver", 100, 100, {150, 51}, 1},
                    BoundCase{"AppendCrossesTheHead", 100, 100, {90, 20, 5}, 0},
                    BoundCase{"OneAppendLargerThanAll", 100, 100, {1000}, 0},
                    BoundCase{"ManySmallFlushedOften", 1000, 1000, std::vector<std::uint64_t>(3000, 7), 3},
                    BoundCase{"RewrittenWhileRunning", 500, 300, std::vector<std::uint64_t>(200, 100), 1},
                    BoundCase{"NoHead", 0, 256, std::vector<std::uint64_t>(50, 33), 2},
                    BoundCase{"NoTail", 256, 0, std::vector<std::uint64_t>(50, 33), 2},
                    BoundCase{"NothingWritten", 100, 100, {}, 0}),
    [](const testing::TestParamInfo<BoundCase>& p) { return p.param.name; });

// While the attempt runs the file never holds much more than the bounds,
// however much the executor writes.
TEST(LocalStoreTest, FileStaysBoundedWhileRunning) {
    TempDir dir;
    LocalStore store(dir.path());
    const AttemptMeta meta = metaOf("job", "wf", 1, 4096, 4096);
    auto writer = store.Create(meta);
    ASSERT_TRUE(writer.has_value());
    std::uint64_t offset = 0;
    for (int i = 0; i < 2000; ++i) {
        // 1000 does not divide 4096, so the fifth append crosses the end of the head and later
        // cuts fall inside records.
        ASSERT_TRUE((*writer)->Append(Stream::kStdout, bytesAt(offset, 1000)).has_value());
        offset += 1000;
        ASSERT_TRUE((*writer)->Flush().has_value());
        // After a Flush the file holds at most the head and four tails of output, five times 4096
        // bytes. The limit is seven times that, which leaves two for the start of the file and the
        // record headers.
        ASSERT_LT(fs::file_size(store.PathOf(meta.key)), 4096 + 6 * 4096);
    }
    EXPECT_FALSE((*writer)->Holding());
    auto got = store.Meta(meta.key);
    ASSERT_TRUE(got.has_value());
    // Nothing has called Finish, so there is no end record; the size must come from the chunks
    // alone and still count the dropped middle.
    EXPECT_FALSE(got->Complete());
    EXPECT_EQ(got->size, offset);
}

// A kill can leave the last record short or half written: every cut of the
// file reads as a prefix of what was written, never as an error or as bytes
// that were not written.
TEST(LocalStoreTest, TornEndIsIgnored) {
    TempDir dir;
    LocalStore store(dir.path());
    // The head is far larger than the 300 bytes written, so each Append puts its own record
    // straight into the file and no Flush is needed.
    const AttemptMeta meta = metaOf("job", "wf", 1, 1 << 20, 1 << 20);
    auto writer = store.Create(meta);
    ASSERT_TRUE(writer.has_value());
    std::uint64_t offset = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE((*writer)->Append(i % 2 ? Stream::kStderr : Stream::kStdout, bytesAt(offset, 50)).has_value());
        offset += 50;
    }
    ASSERT_TRUE((*writer)->Finish(AttemptEnd{}).has_value());
    const fs::path path = store.PathOf(meta.key);
    std::string whole;
    {
        std::ifstream in(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The shortest cut that still holds a whole begin record. Anything shorter has no meta to
    // read, which is a different case from a torn end.
    const std::size_t beginEnd = logfile::kMagic.size() + logfile::EncodeBegin(meta).size();
    for (std::size_t cut = beginEnd; cut <= whole.size(); ++cut) {
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, cut); }
        auto part = store.Read(meta.key, 0, UINT64_MAX);
        ASSERT_TRUE(part.has_value()) << "cut at " << cut << ": " << part.error().text();
        // The chunks must join up from offset 0 without a gap, so a half written record may add
        // nothing, not even its whole part.
        std::uint64_t expect = 0;
        for (const Chunk& c : part->chunks) {
            ASSERT_EQ(c.offset, expect);
            ASSERT_EQ(c.data, bytesAt(c.offset, c.data.size()));
            expect += c.data.size();
        }
        // A cut inside the third record leaves two whole ones and a size of 100. The log counts as
        // complete only when the last byte of the end record is there too.
        EXPECT_EQ(part->meta.size, cut == whole.size() ? offset : expect);
        EXPECT_EQ(part->meta.Complete(), cut == whole.size());
    }
}

struct DamageCase {
    const char* name;
    std::ptrdiff_t at;  // a byte flipped at this offset from the file's end (negative) or start
    bool readable;      // the log still reads (a prefix of it)
    std::uint64_t wantSize;
};

// A flipped byte in the last record drops that record; in the magic or the
// begin record the file is refused as damaged, not read as another attempt's.
TEST(LocalStoreTest, DamageIsDetected) {
    // The log holds two records of 100 bytes, so damage to the last one leaves a size of 100.
    // wantSize is not looked at for the two cases that must be refused.
    const DamageCase cases[] = {
        {"LastRecordData", -3, true, 100},
        {"Magic", 2, false, 0},
        {"BeginRecord", static_cast<std::ptrdiff_t>(logfile::kMagic.size() + 12), false, 0},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LocalStore store(dir.path());
        const AttemptMeta meta = metaOf("job", "wf", 1, 1000, 1000);
        auto writer = store.Create(meta);
        ASSERT_TRUE(writer.has_value());
        ASSERT_TRUE((*writer)->Append(Stream::kStdout, bytesAt(0, 100)).has_value());
        ASSERT_TRUE((*writer)->Append(Stream::kStderr, bytesAt(100, 100)).has_value());
        writer->reset();  // ended as a crash ends it: no end record
        const fs::path path = store.PathOf(meta.key);
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        const auto size = static_cast<std::ptrdiff_t>(fs::file_size(path));
        // A negative place counts back from the end: -3 is the third byte from last.
        f.seekg(c.at < 0 ? size + c.at : c.at);
        const char b = static_cast<char>(f.get());
        // get moved the position on by one, and a file stream needs a seek between reading and
        // writing.
        f.seekp(c.at < 0 ? size + c.at : c.at);
        // XOR with a value other than zero changes the byte whatever it was.
        f.put(static_cast<char>(b ^ 0x55));
        // Closing writes out the stream's buffer; before that the store could still read the old
        // byte.
        f.close();
        auto got = store.Meta(meta.key);
        ASSERT_EQ(got.has_value(), c.readable);
        if (got) {
            EXPECT_EQ(got->size, c.wantSize);
        } else {
            // Damage must be told apart from a log that does not exist, which MetaListAndDelete
            // expects as NotFound.
            EXPECT_TRUE(got.error().Is(platform::StatusCode::kDataLoss)) << got.error().text();
        }
    }
}

// Three appends make chunks at [0, 6), [6, 14) and [14, 18), all within the head and so on file
// without a Flush. The ranges then start or end inside a chunk, on its edge, at the end of the log
// and far past it.
TEST(LocalStoreTest, RangeReadsCutChunks) {
    TempDir dir;
    LocalStore store(dir.path());
    const AttemptMeta meta = metaOf("job", "wf", 1, 1000, 1000);
    auto writer = store.Create(meta);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->Append(Stream::kStdout, "hello ").has_value());
    ASSERT_TRUE((*writer)->Append(Stream::kStderr, "warning ").has_value());
    ASSERT_TRUE((*writer)->Append(Stream::kStdout, "done").has_value());

    struct Case {
        std::uint64_t offset, limit;
        std::vector<std::pair<Stream, std::string>> want;
    };
    // The second case covers [3, 9): the last three bytes of "hello " and the first three of
    // "warning ". Offset 14 is where the second chunk ends, so that chunk must not turn up as an
    // empty one.
    const Case cases[] = {
        {0, 100, {{Stream::kStdout, "hello "}, {Stream::kStderr, "warning "}, {Stream::kStdout, "done"}}},
        {3, 6, {{Stream::kStdout, "lo "}, {Stream::kStderr, "war"}}},
        {14, 100, {{Stream::kStdout, "done"}}},
        {18, 100, {}},
        {1000, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        auto part = store.Read(meta.key, c.offset, c.limit);
        ASSERT_TRUE(part.has_value());
        std::vector<std::pair<Stream, std::string>> got;
        for (const Chunk& ch : part->chunks) got.emplace_back(ch.stream, ch.data);
        EXPECT_EQ(got, c.want);
        // The meta describes the whole log, whatever range was asked for, even when no chunk falls
        // in it.
        EXPECT_EQ(part->meta.size, 18u);
        EXPECT_FALSE(part->meta.Complete());
    }
}

TEST(LocalStoreTest, MetaListAndDelete) {
    TempDir dir;
    LocalStore store(dir.path());
    // The CPU times and the memory differ from each other, so fields swapped on their way through
    // the file would show.
    const AttemptEnd end{.end = SystemTime(std::chrono::seconds(1800000010)),
                         .exitCode = 0,
                         .signal = 9,
                         .userCpuMicros = 1500,
                         .systemCpuMicros = 700,
                         .peakMemoryKiB = 2048,
                         .failure = ""};
    // Two attempts of one workflow, a second workflow, a job id with slashes and dots, and a
    // workflow id that continues another one after a dot. All start at the same time, so the ids
    // and the attempt alone decide their order in a list.
    for (const auto& [job, wf, attempt] : {std::tuple{"a", "workflow-a-1", 1u}, {"a", "workflow-a-1", 2u},
                                           {"a", "manual-a-2", 1u}, {"b/../x", "w", 1u}, {"a", "workflow-a-1.x", 1u}}) {
        auto writer = store.Create(metaOf(job, wf, attempt, 10, 10));
        ASSERT_TRUE(writer.has_value());
        ASSERT_TRUE((*writer)->Append(Stream::kStdout, "x").has_value());
        ASSERT_TRUE((*writer)->Finish(end).has_value());
    }
    // A name cannot leave the directory.
    EXPECT_TRUE(fs::exists(dir.path() / "b%2F..%2Fx" / "w.run.1.log"));

    auto got = store.Meta({"a", "workflow-a-1", "run", 2});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->process, "host/42");
    EXPECT_EQ(got->address, "127.0.0.1:8080");
    EXPECT_EQ(got->start, SystemTime(std::chrono::seconds(1800000000)));
    ASSERT_TRUE(got->ended.has_value());
    EXPECT_EQ(got->ended->end, end.end);
    EXPECT_EQ(got->ended->signal, 9);
    EXPECT_EQ(got->ended->userCpuMicros, 1500);
    EXPECT_EQ(got->ended->systemCpuMicros, 700);
    EXPECT_EQ(got->ended->peakMemoryKiB, 2048);
    EXPECT_GT(got->storedBytes, 0u);

    // Flattens a list to "job workflow attempt" strings, so that one comparison covers both
    // content and order. It dereferences the result, so the listing must have succeeded.
    const auto keys = [](const platform::Result<std::vector<AttemptMeta>>& list) {
        std::vector<std::string> out;
        for (const AttemptMeta& m : *list) out.push_back(m.key.jobId + " " + m.key.workflowId + " " + std::to_string(m.key.attempt));
        return out;
    };
    // The search prefix is "workflow-a-1." while the other file begins "workflow-a-1%2Ex.", so the
    // escaped dot keeps the two apart.
    EXPECT_EQ(keys(store.List("a", "workflow-a-1")),
              (std::vector<std::string>{"a workflow-a-1 1", "a workflow-a-1 2"}));
    // "workflow-a-1.x" begins as "workflow-a-1" does, and is its own run.
    EXPECT_EQ(keys(store.List("a", "")), (std::vector<std::string>{"a manual-a-2 1", "a workflow-a-1 1",
                                                                    "a workflow-a-1 2", "a workflow-a-1.x 1"}));
    // An empty job id walks every job's directory: four logs under "a" and one under the escaped
    // name.
    EXPECT_EQ(store.List("", "")->size(), 5u);
    // A job without a directory gives an empty list, not an error.
    EXPECT_TRUE(store.List("nobody", "")->empty());

    EXPECT_TRUE(store.Meta({"a", "nope", "run", 1}).error().NotFound());
    ASSERT_TRUE(store.Delete({"a", "manual-a-2", "run", 1}).has_value());
    // The second Delete finds no file and must succeed all the same.
    ASSERT_TRUE(store.Delete({"a", "manual-a-2", "run", 1}).has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "manual-a-2.run.1.log"));
    // The other three logs remain: removing the job's directory fails while it still holds files,
    // and Delete ignores that.
    EXPECT_EQ(store.List("a", "")->size(), 3u);
}

// An attempt started again under the same key (after a crash) starts over.
TEST(LocalStoreTest, CreateReplaces) {
    TempDir dir;
    LocalStore store(dir.path());
    const AttemptMeta meta = metaOf("job", "wf", 1, 100, 100);
    {
        // The inner scope destroys this writer without Finish, as a crash would leave the log:
        // output but no end record.
        auto writer = store.Create(meta);
        ASSERT_TRUE(writer.has_value());
        ASSERT_TRUE((*writer)->Append(Stream::kStdout, "old output").has_value());
    }
    auto writer = store.Create(meta);
    ASSERT_TRUE(writer.has_value());
    // Create itself empties the file, so the old output is gone before the new writer appends
    // anything.
    EXPECT_EQ(store.Meta(meta.key)->size, 0u);
    ASSERT_TRUE((*writer)->Append(Stream::kStderr, "new").has_value());
    // The new writer counts from offset 0 again; a second chunk here would be left over from the
    // old log.
    ASSERT_EQ(readAll(store, meta.key).size(), 1u);
    EXPECT_EQ(readAll(store, meta.key)[0].data, "new");
}

}  // namespace
}  // namespace drelk::runlog
