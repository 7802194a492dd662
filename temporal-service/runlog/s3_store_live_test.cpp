// The S3 store against a real S3 server: the SeaweedFS that scripts/s3.sh
// starts (the CTest fixture `s3`), named by S3_ENDPOINT, S3_BUCKET and
// S3_CREDENTIALS. Each test writes under a prefix of its own.
#include "temporal-service/runlog/s3_store.h"
#include "temporal-service/runlog/retention.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace drelk::runlog {
namespace {

namespace s3 = platform::s3;

std::string env(const char* name) {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    // Unset and empty therefore look the same to callers, which test with empty() to decide
    // whether to skip.
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Builds a new client on each call, so a store made from it shares no client state with the
// fixture's. The helper returns a value, so gtest's ASSERT macros cannot be used here. A bad
// location or credentials file is recorded by EXPECT, and the empty fallbacks on the return line
// let the function finish without reading a missing value.
std::shared_ptr<s3::Client> clientUnder(const std::string& prefix) {
    auto where = s3::ParseLocation(fmt::format("s3://{}/{}?endpoint={}", env("S3_BUCKET"), prefix, env("S3_ENDPOINT")));
    EXPECT_TRUE(where.has_value()) << where.error().text();
    auto file = s3::ReadCredentialsFile(env("S3_CREDENTIALS"));
    EXPECT_TRUE(file.has_value()) << file.error().text();
    return std::make_shared<s3::Client>(s3::ClientOptions{.location = where.value_or(s3::Location{}),
                                                          .credentials = file ? file->credentials : s3::Credentials{}});
}

// What an attempt wrote, byte by byte, with the stream of each byte.
struct Written {
    std::string bytes;
    std::string streams;  // '1' or '2' per byte
    // Both strings grow by the same count, so index i names one byte and its stream. Adding 3
    // bytes of stdout and then 2 of stderr gives the marks "11122". expectKept relies on this when
    // it cuts the same range out of both.
    void add(Stream s, std::string_view b) {
        bytes.append(b);
        streams.append(b.size(), s == Stream::kStderr ? '2' : '1');
    }
};

// The start time is the moment of the call; a test that needs an older attempt overwrites
// meta.start before Create. Calls with the same job, workflow, run and attempt give equal keys,
// which the tests use to start an attempt again.
AttemptMeta metaFor(std::string job, std::string workflow, std::uint32_t attempt, std::uint64_t head,
                    std::uint64_t tail, std::string run = "run-1") {
    AttemptMeta meta;
    meta.key = {.jobId = std::move(job), .workflowId = std::move(workflow), .runId = std::move(run), .attempt = attempt};
    meta.start = std::chrono::system_clock::now();
    meta.keepHead = head;
    meta.keepTail = tail;
    meta.process = "host/1234";
    meta.address = "http://127.0.0.1:8080";
    return meta;
}

AttemptEnd endedNow(int exitCode = 0, int signal = 0) {
    AttemptEnd end;
    end.end = std::chrono::system_clock::now();
    end.exitCode = exitCode;
    end.signal = signal;
    return end;
}

// The chunks cover exactly `ranges` of `written`, each byte with its stream,
// in order.
void expectKept(const LogPart& part, const Written& written,
                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    // Holds the covered ranges with touching chunks joined, so the comparison does not depend on
    // how the output was split into chunks or parts. Chunks [0,5) and [5,9) become the one range
    // [0,9).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    std::uint64_t last = 0;
    for (const auto& c : part.chunks) {
        ASSERT_GE(c.offset, last) << "chunks out of order";
        // Must come before the substr calls below, which throw when the offset lies past the end
        // of the string. Being a fatal assertion, it leaves this helper at once, though not the
        // test that called it.
        ASSERT_LE(c.offset + c.data.size(), written.bytes.size());
        EXPECT_EQ(c.data, written.bytes.substr(c.offset, c.data.size())) << "at " << c.offset;
        const char mark = c.stream == Stream::kStderr ? '2' : '1';
        EXPECT_EQ(written.streams.substr(c.offset, c.data.size()), std::string(c.data.size(), mark)) << "at " << c.offset;
        // A chunk that starts where the last range ends extends it; one that starts later leaves a
        // gap and opens a new range. An overlap never gets here, because the order check above has
        // already refused an offset below `last`.
        if (!got.empty() && got.back().second == c.offset) got.back().second += c.data.size();
        else got.emplace_back(c.offset, c.offset + c.data.size());
        last = c.offset + c.data.size();
    }
    // Empty ranges are left out because no chunk can stand for them. A caller can then pass head
    // and tail without special cases: with no head kept, {0, 0} simply disappears.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
    for (const auto& r : ranges) {
        if (r.first < r.second) want.push_back(r);
    }
    EXPECT_EQ(got, want);
}

class S3StoreTest : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the bodies may use client_ without
    // checking it. The random prefix separates tests and repeated runs in one bucket; tests that
    // list every attempt with List("", "") and compare the whole result depend on that.
    void SetUp() override {
        if (env("S3_ENDPOINT").empty()) GTEST_SKIP() << "no S3 server (run through scripts/s3.sh run)";
        std::random_device rd;
        prefix_ = fmt::format("store-test/{:08x}{:08x}", rd(), rd());
        client_ = clientUnder(prefix_);
    }
    // The store holds a mutex and so can be neither copied nor moved. Returning the temporary
    // directly works because it is built in the caller's variable; giving it a name first would
    // not compile. Stores made here share client_, but each has its own cache of ended attempts.
    S3Store store(S3StoreOptions options = {}) { return S3Store(client_, options); }

    std::string prefix_;
    std::shared_ptr<s3::Client> client_;
};

TEST_F(S3StoreTest, BothStreamsReadBackInOrderWithMarks) {
    S3Store s = store();
    const AttemptMeta meta = metaFor("job/one", "run 1", 1, 1 << 20, 1 << 20);
    auto writer = s.Create(meta);
    ASSERT_TRUE(writer.has_value()) << writer.error().text();
    Written w;
    for (int i = 0; i < 50; ++i) {
        // Every third line is stderr, so the stream changes often: 17 single stderr lines, each
        // followed by a run of stdout, make 34 runs in 50 lines. Even if neighbours of the same
        // stream are joined, more than 30 chunks must come back, which the check on chunks.size()
        // below uses.
        const Stream stream = i % 3 == 0 ? Stream::kStderr : Stream::kStdout;
        const std::string line = fmt::format("{} line {}\n", StreamName(stream), i);
        ASSERT_TRUE((*writer)->Append(stream, line).has_value());
        w.add(stream, line);
    }
    AttemptEnd end = endedNow(3);
    end.userCpuMicros = 1500;
    end.peakMemoryKiB = 2048;
    ASSERT_TRUE((*writer)->Finish(end).has_value());
    // Finish closes the writer for good: a later Append is an error and does not quietly lose its
    // bytes.
    EXPECT_FALSE((*writer)->Append(Stream::kStdout, "late").has_value());

    // Read from another store on its own client, as another process would.
    S3Store other(clientUnder(prefix_));
    auto part = other.Read(meta.key, 0, 1 << 30);
    ASSERT_TRUE(part.has_value()) << part.error().text();
    expectKept(*part, w, {{0, w.bytes.size()}});
    EXPECT_GT(part->chunks.size(), 30u) << "the stream changes are kept";
    EXPECT_EQ(part->meta.size, w.bytes.size());
    EXPECT_EQ(part->meta.Dropped(), 0u);
    ASSERT_TRUE(part->meta.Complete());
    EXPECT_EQ(part->meta.ended->exitCode, 3);
    EXPECT_EQ(part->meta.ended->userCpuMicros, 1500);
    EXPECT_EQ(part->meta.ended->peakMemoryKiB, 2048);
    EXPECT_EQ(part->meta.key, meta.key);
    EXPECT_EQ(part->meta.process, "host/1234");
    // Stored bytes count the framing as well as the output, so with nothing dropped they must
    // exceed the output's own size.
    EXPECT_GT(part->meta.storedBytes, w.bytes.size());

    // A range inside: cut to it; past the end: nothing.
    auto middle = other.Read(meta.key, 10, 25);
    ASSERT_TRUE(middle.has_value());
    // The second argument of Read is an offset and the third a length, so 10 and 25 give [10, 35).
    expectKept(*middle, w, {{10, 35}});
    // An offset equal to the size is a valid place to read from and gives a successful, empty
    // result. A reader that follows a live attempt asks exactly this when nothing new has come.
    auto past = other.Read(meta.key, w.bytes.size(), 100);
    ASSERT_TRUE(past.has_value());
    EXPECT_TRUE(past->chunks.empty());
}

// Head and tail kept, the middle dropped and counted, whatever the sizes of
// the writes; many small parts (uploaded at every write) or few.
TEST_F(S3StoreTest, KeepsHeadAndTailOfLargeOutput) {
    // The sizes are chosen around the places where head and tail meet a write: one write that
    // crosses both limits, writes longer than the whole tail, either side set to zero, and output
    // shorter than the head. uploadEach sets how often parts are made, which must not change what
    // is kept.
    struct Case {
        const char* name;
        std::uint64_t head, tail, total;
        std::vector<std::size_t> writes;  // sizes, cycled
        bool uploadEach;                  // every write uploaded (many parts), or only at Finish and by size
        std::size_t partBytes;
    } const cases[] = {
        {"small writes, a part each", 100, 200, 10'000, {7, 13, 1, 64}, true, 1},
        {"one write larger than everything", 100, 200, 5'000, {5'000}, true, 1},
        {"writes larger than the tail", 1'000, 300, 20'000, {700, 450}, true, 1},
        {"no head", 0, 256, 4'000, {100}, true, 1},
        {"no tail", 256, 0, 4'000, {100}, true, 1},
        {"all fits", 4'000, 4'000, 3'000, {333}, true, 1},
        {"head parts of 1 KiB, the tail at Finish", 2'000, 3'000, 50'000, {97, 1'500}, false, 1024},
        {"MiBs in pipe-sized writes", 100 << 10, 300 << 10, 3 << 20, {4096, 65536, 1000}, false, 16 << 10},
        {"MiBs, a part each", 100 << 10, 300 << 10, 2 << 20, {65536, 70000}, true, 1},
    };
    S3Store reader(clientUnder(prefix_));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An interval of zero makes an upload due at every Append. An hour never passes within the
        // test, so then only partBytes or Finish sends anything.
        S3Store s = store({.uploadEvery = c.uploadEach ? std::chrono::milliseconds(0) : std::chrono::hours(1),
                           .partBytes = c.partBytes});
        const AttemptMeta meta = metaFor("bounds", fmt::format("run-{}", n++), 1, c.head, c.tail);
        auto writer = s.Create(meta);
        ASSERT_TRUE(writer.has_value()) << writer.error().text();
        Written w;
        // The fixed seed gives each case the same bytes on every run, so a failure can be
        // repeated. Varied letters matter too: with one repeated character, bytes stored at a
        // wrong offset would still compare equal.
        std::mt19937 gen(42);
        for (std::size_t i = 0; w.bytes.size() < c.total; ++i) {
            // The last write is cut so that the output ends exactly at c.total. In the first case
            // 117 rounds of 7, 13, 1 and 64 bytes make 9,945; then 7, 13 and 1 reach 9,966, and
            // the next 64 is cut to 34.
            const std::size_t size = std::min<std::size_t>(c.writes[i % c.writes.size()], c.total - w.bytes.size());
            std::string bytes(size, '\0');
            for (char& ch : bytes) ch = static_cast<char>('a' + gen() % 26);
            const Stream stream = i % 2 ? Stream::kStderr : Stream::kStdout;
            ASSERT_TRUE((*writer)->Append(stream, bytes).has_value());
            w.add(stream, bytes);
        }
        ASSERT_TRUE((*writer)->Finish(endedNow()).has_value());

        auto part = reader.Read(meta.key, 0, 1 << 30);
        ASSERT_TRUE(part.has_value()) << part.error().text();
        const std::uint64_t headEnd = std::min(c.head, c.total);
        // The comparison before the subtraction keeps the unsigned value from wrapping when the
        // output is shorter than the tail, and max keeps the tail from covering the head again.
        // The first case gives head [0, 100), tail [9800, 10000) and 9,700 bytes dropped. When all
        // fits, 3,000 bytes lie wholly in the head and the tail is [3000, 3000), which is empty.
        const std::uint64_t tailStart = std::max(headEnd, c.total > c.tail ? c.total - c.tail : 0);
        expectKept(*part, w, {{0, headEnd}, {tailStart, c.total}});
        EXPECT_EQ(part->meta.size, c.total);
        EXPECT_EQ(part->meta.Dropped(), tailStart - headEnd);
        // What the store holds once finished: the kept bytes and a little
        // framing per part, the parts of the head and one of the tail.
        auto objects = client_->List({.prefix = s.FolderOf(meta.key)});
        ASSERT_TRUE(objects.has_value());
        const std::uint64_t kept = headEnd + (c.total - tailStart);
        // The allowance is 400 bytes for each object in the folder, on top of the kept output.
        // Tail parts that Finish failed to replace would add their output again and, once large
        // enough, break this bound.
        EXPECT_LT(part->meta.storedBytes, kept + 400 * objects->objects.size()) << part->meta.storedBytes;
        std::size_t tailParts = 0;
        for (const auto& o : objects->objects) {
            std::uint64_t first = 0;
            const auto name = o.key.substr(o.key.rfind('/') + 1);
            // Offset 14 skips "part-", the eight characters of the sequence number and the dash
            // after it, and lands on the 16 hex digits of the part's first byte. A part starting
            // at or after headEnd belongs to the tail. The limit is at most one, not exactly one,
            // because a case with no tail or with all output in the head has none.
            if (name.starts_with("part-") && std::sscanf(name.c_str() + 14, "%16lx", &first) == 1 && first >= headEnd) ++tailParts;
        }
        EXPECT_LE(tailParts, 1u);
    }
}

TEST_F(S3StoreTest, RunningOutputReachesTheStoreAndAnotherReaderFollows) {
    S3Store reader(clientUnder(prefix_));
    const AttemptMeta meta = metaFor("follow", "run", 2, 1 << 20, 1 << 20);

    // Nothing due: what was appended waits in the writer (Holding), the
    // reader sees the attempt begun and empty.
    S3Store slow = store({.uploadEvery = std::chrono::hours(1), .partBytes = 1 << 20});
    auto writer = slow.Create(meta);
    ASSERT_TRUE(writer.has_value()) << writer.error().text();
    ASSERT_TRUE((*writer)->Append(Stream::kStdout, "first\n").has_value());
    EXPECT_TRUE((*writer)->Holding());
    // Flush succeeds without uploading, because neither the hour nor the mebibyte has been
    // reached. It is a chance to upload when something is due, not a command to do so.
    ASSERT_TRUE((*writer)->Flush().has_value());
    auto begun = reader.Meta(meta.key);
    ASSERT_TRUE(begun.has_value()) << begun.error().text();
    EXPECT_FALSE(begun->Complete());
    // The size a reader sees comes from what has been uploaded, so the six bytes waiting in the
    // writer do not count yet.
    EXPECT_EQ(begun->size, 0u);
    EXPECT_EQ(begun->address, "http://127.0.0.1:8080");

    // Due by time: the next Flush after the interval uploads.
    S3Store timed = store({.uploadEvery = std::chrono::milliseconds(50), .partBytes = 1 << 20});
    writer = timed.Create(meta);  // the same attempt again: replaces the log
    ASSERT_TRUE(writer.has_value());
    Written w;
    for (int i = 0; i < 3; ++i) {
        const std::string line = fmt::format("line {}\n", i);
        ASSERT_TRUE((*writer)->Append(Stream::kStdout, line).has_value());
        w.add(Stream::kStdout, line);
        const auto appended = std::chrono::steady_clock::now();
        // Waits at least 60 ms after the Append, longer than the 50 ms interval, so the Flush
        // below is certain to be due. The steady clock keeps a change of the system time from
        // shortening the wait.
        while (std::chrono::steady_clock::now() - appended < std::chrono::milliseconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE((*writer)->Flush().has_value());
        EXPECT_FALSE((*writer)->Holding());
        auto part = reader.Read(meta.key, 0, 1 << 20);
        ASSERT_TRUE(part.has_value()) << part.error().text();
        expectKept(*part, w, {{0, w.bytes.size()}});
        EXPECT_FALSE(part->meta.Complete());
        // The reader goes on from where it stopped.
        auto next = reader.Read(meta.key, w.bytes.size(), 1 << 20);
        ASSERT_TRUE(next.has_value());
        EXPECT_TRUE(next->chunks.empty());
    }
    // Due by size: partBytes of the head go up at once; the tail waits for
    // its time (it never holds more than it keeps).
    S3Store sized = store({.uploadEvery = std::chrono::hours(1), .partBytes = 16});
    // The text below is exactly 16 bytes, which fills the head of 16 and reaches partBytes in one
    // Append, so it goes up at once. The next 100 bytes fall in the tail, where size triggers
    // nothing. The key equals meta.key, so the read below can use that.
    writer = sized.Create(metaFor("follow", "run", 2, 16, 1 << 20));
    ASSERT_TRUE((*writer)->Append(Stream::kStderr, "sixteen bytes!!\n").has_value());
    EXPECT_FALSE((*writer)->Holding());
    ASSERT_TRUE((*writer)->Append(Stream::kStdout, std::string(100, 't')).has_value());
    EXPECT_TRUE((*writer)->Holding());
    auto sizedPart = reader.Read(meta.key, 0, 1000);
    ASSERT_TRUE(sizedPart.has_value());
    ASSERT_EQ(sizedPart->chunks.size(), 1u);
    EXPECT_EQ(sizedPart->chunks[0].data, "sixteen bytes!!\n");
    EXPECT_EQ(sizedPart->chunks[0].stream, Stream::kStderr);
}

// A writer dropped without Finish (the service killed): what was uploaded
// stays readable, the attempt incomplete; starting it again replaces it.
TEST_F(S3StoreTest, AnAbandonedAttemptKeepsWhatWasUploaded) {
    // With an upload at every Append, 40 bytes arrive in ten writes of four. The head keeps [0, 8)
    // and the kept tail ends as [32, 40).
    S3Store s = store({.uploadEvery = std::chrono::milliseconds(0), .partBytes = 4});
    const AttemptMeta meta = metaFor("crash", "run", 1, 8, 8);
    {
        // The inner scope destroys the writer without Finish, which stands in for a killed
        // process: no end record is written and no last tidying of the tail takes place.
        auto writer = s.Create(meta);
        ASSERT_TRUE(writer.has_value());
        for (int i = 0; i < 10; ++i) ASSERT_TRUE((*writer)->Append(Stream::kStdout, "abcd").has_value());
    }
    auto part = s.Read(meta.key, 0, 1000);
    ASSERT_TRUE(part.has_value()) << part.error().text();
    EXPECT_FALSE(part->meta.Complete());
    EXPECT_EQ(part->meta.size, 40u);
    ASSERT_FALSE(part->chunks.empty());
    EXPECT_EQ(part->chunks.front().offset, 0u);
    // Two appends of four bytes fill the head and come back as one chunk of eight.
    EXPECT_EQ(part->chunks.front().data, "abcdabcd");
    // Only the end of the tail is checked. Without Finish, older tail bytes may still be stored,
    // so where the tail begins is not fixed.
    EXPECT_EQ(part->chunks.back().offset + part->chunks.back().data.size(), 40u);

    auto again = s.Create(meta);
    ASSERT_TRUE(again.has_value());
    // Finishing with no Append at all is valid and gives a complete attempt of size 0. The empty
    // read below also shows that Create removed the first try's parts from view.
    ASSERT_TRUE((*again)->Finish(endedNow(-1, 9)).has_value());
    auto replaced = s.Read(meta.key, 0, 1000);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_TRUE(replaced->chunks.empty());
    EXPECT_EQ(replaced->meta.size, 0u);
    ASSERT_TRUE(replaced->meta.Complete());
    EXPECT_EQ(replaced->meta.ended->signal, 9);
}

TEST_F(S3StoreTest, ListsAndDeletesAttempts) {
    S3Store s = store();
    // A workflow id used by two runs; another workflow id that starts like it.
    const std::vector<AttemptKey> keys = {
        {.jobId = "a", .workflowId = "r1", .runId = "x", .attempt = 1},
        {.jobId = "a", .workflowId = "r1", .runId = "x", .attempt = 2},
        {.jobId = "a", .workflowId = "r1", .runId = "x", .attempt = 10},
        {.jobId = "a", .workflowId = "r1", .runId = "y.2", .attempt = 1},
        {.jobId = "a", .workflowId = "r1.5", .runId = "x", .attempt = 1},
        {.jobId = "a", .workflowId = "r2", .runId = "x", .attempt = 1},
        {.jobId = "ab", .workflowId = "r1", .runId = "x", .attempt = 1},
        {.jobId = "b/../c", .workflowId = "r%1", .runId = "", .attempt = 1},
    };
    for (const auto& k : keys) {
        auto writer = s.Create(metaFor(k.jobId, k.workflowId, k.attempt, 100, 100, k.runId));
        ASSERT_TRUE(writer.has_value()) << writer.error().text();
        ASSERT_TRUE((*writer)->Append(Stream::kStdout, k.workflowId).has_value());
        // Attempt 10 stays without an end record, so the listings must show a running attempt
        // among ended ones.
        if (k.attempt != 10) {
            ASSERT_TRUE((*writer)->Finish(endedNow()).has_value());
        }
    }
    // Turns each listed attempt into a line of job|workflow|run|attempt, with a star when it has
    // not ended, so one comparison covers which attempts came back, their order and their state. A
    // failed listing is recorded and gives an empty list.
    const auto attemptsOf = [&](std::string_view job, std::string_view run) {
        std::vector<std::string> out;
        auto listed = s.List(job, run);
        EXPECT_TRUE(listed.has_value()) << listed.error().text();
        for (const auto& m : listed.value_or(std::vector<AttemptMeta>{})) {
            out.push_back(fmt::format("{}|{}|{}|{}{}", m.key.jobId, m.key.workflowId, m.key.runId, m.key.attempt,
                                      m.Complete() ? "" : "*"));
        }
        return out;
    };
    using V = std::vector<std::string>;
    // Attempts sort by number: 10 comes after 2, where sorting as text would put it before. "r1.5"
    // must not appear, although dots also join the parts of a folder name and "r1." begins both;
    // nor may job "ab" appear under "a".
    EXPECT_EQ(attemptsOf("a", "r1"), (V{"a|r1|x|1", "a|r1|x|2", "a|r1|x|10*", "a|r1|y.2|1"}));
    EXPECT_EQ(attemptsOf("a", ""),
              (V{"a|r1|x|1", "a|r1|x|2", "a|r1|x|10*", "a|r1|y.2|1", "a|r1.5|x|1", "a|r2|x|1"}));
    // The slashes, the dots and the percent sign come back exactly as given, and the empty run id
    // shows as nothing between two bars.
    EXPECT_EQ(attemptsOf("b/../c", ""), (V{"b/../c|r%1||1"}));
    EXPECT_EQ(attemptsOf("", "").size(), keys.size());
    EXPECT_TRUE(attemptsOf("none", "").empty());
    // A workflow id means something only within a job, so asking for one without naming the job is
    // an error and not an empty list.
    EXPECT_FALSE(s.List("", "r1").has_value());

    // An ended attempt started again by another process and ended otherwise:
    // listed as it is now.
    {
        S3Store other(clientUnder(prefix_));
        auto again = other.Create(metaFor("a", "r2", 1, 100, 100, "x"));
        ASSERT_TRUE(again.has_value());
        ASSERT_TRUE((*again)->Finish(endedNow(7)).has_value());
        // The listings above have already put this attempt's first ending in the cache of `s`. The
        // new `end` object has another ETag, so the cached meta no longer matches and is read
        // again. A cache that went by folder alone would still report exit code 0 here.
        auto listed = s.List("a", "r2");
        ASSERT_TRUE(listed.has_value() && listed->size() == 1);
        EXPECT_EQ(listed->front().ended->exitCode, 7);
        EXPECT_EQ(listed->front().size, 0u);
    }

    ASSERT_TRUE(s.Delete(keys[1]).has_value());
    ASSERT_TRUE(s.Delete(keys[1]).has_value());  // gone already: fine
    EXPECT_EQ(attemptsOf("a", "r1"), (V{"a|r1|x|1", "a|r1|x|10*", "a|r1|y.2|1"}));
    const auto gone = s.Meta(keys[1]);
    ASSERT_FALSE(gone.has_value());
    // A deleted attempt gives the same NotFound as one that never existed, which the read of
    // attempt 3 below checks.
    EXPECT_TRUE(gone.error().NotFound());
    const auto never = s.Read({.jobId = "a", .workflowId = "r1", .runId = "x", .attempt = 3}, 0, 10);
    ASSERT_FALSE(never.has_value());
    EXPECT_TRUE(never.error().NotFound());
    // keys[1] is deleted here once more, so clearing up also depends on Delete accepting an
    // attempt that is gone.
    for (const auto& k : keys) ASSERT_TRUE(s.Delete(k).has_value());
    EXPECT_TRUE(attemptsOf("", "").empty());
}

}  // namespace
}  // namespace drelk::runlog

namespace drelk::runlog {
namespace {

TEST(OpenS3Store, ChecksTheSettingsAgainstTheServer) {
    if (env("S3_ENDPOINT").empty()) GTEST_SKIP() << "no S3 server (run through scripts/s3.sh run)";
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/s3-open-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    auto right = s3::ReadCredentialsFile(env("S3_CREDENTIALS"));
    ASSERT_TRUE(right.has_value());
    const std::string wrongSecret = dir + "/wrong";
    {
        std::FILE* f = std::fopen(wrongSecret.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The key id is the real one and only the secret is wrong, so the server knows the
        // identity and refuses the signature itself. That is what leads to SignatureDoesNotMatch
        // in the table below.
        std::fprintf(f, "access_key_id = \"%s\"\nsecret_access_key = \"not-the-secret\"\n",
                     right->credentials.accessKeyId.c_str());
        std::fclose(f);
        ::chmod(wrongSecret.c_str(), 0600);
    }
    const std::string good = fmt::format("s3://{}/open-test?endpoint={}", env("S3_BUCKET"), env("S3_ENDPOINT"));
    // The rows follow the order in which opening can fail: the location's form, the credentials
    // setting, the credentials file, and then the server's own answer. Each expected text is only
    // a part of the message, while the status code must match exactly.
    struct Case {
        std::string location, credentials;
        std::string error;  // "" when it opens
        platform::StatusCode code = platform::StatusCode::kOk;
    } const cases[] = {
        {good, env("S3_CREDENTIALS"), ""},
        {"s3://logs?endpoint=ftp://127.0.0.1", env("S3_CREDENTIALS"), "DRELK_LOG_STORE: log store location",
         platform::StatusCode::kInvalidArgument},
        {good, "", "DRELK_LOG_STORE_CREDENTIALS: the shared log store needs", platform::StatusCode::kInvalidArgument},
        {good, dir + "/none", "DRELK_LOG_STORE_CREDENTIALS: " + dir + "/none", platform::StatusCode::kNotFound},
        {good, wrongSecret, "HTTP 403 SignatureDoesNotMatch", platform::StatusCode::kPermissionDenied},
        {fmt::format("s3://no-such-bucket-here?endpoint={}", env("S3_ENDPOINT")), env("S3_CREDENTIALS"),
         "HTTP 404 NoSuchBucket", platform::StatusCode::kNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location + " " + c.credentials);
        std::string warning;
        auto store = OpenS3Store({.location = c.location, .credentialsFile = c.credentials}, warning);
        if (c.error.empty()) {
            ASSERT_TRUE(store.has_value()) << store.error().text();
            auto listed = (*store)->List("", "");
            EXPECT_TRUE(listed.has_value());
            EXPECT_EQ((*store)->Describe(), fmt::format("s3://{}/open-test at {}", env("S3_BUCKET"), env("S3_ENDPOINT")));
        } else {
            ASSERT_FALSE(store.has_value());
            EXPECT_NE(store.error().text().find(c.error), std::string::npos) << store.error().text();
            EXPECT_EQ(store.error().code, c.code) << store.error().text();
            // Checked for every failing row, though only the wrong-secret row could leak it: an
            // error may name the setting and the server's reason but must not repeat the secret.
            EXPECT_EQ(store.error().text().find("not-the-secret"), std::string::npos);
        }
    }
    std::system(fmt::format("rm -rf '{}'", dir).c_str());
}

}  // namespace
}  // namespace drelk::runlog

namespace drelk::runlog {
namespace {

// A server of the test's own, stopped mid-attempt and started again on the
// same ports: the writer rides the outage out and the log is whole.
TEST(S3StoreFaults, AnOutageMidAttemptIsRiddenOut) {
    // The test stops its server, so it cannot use the shared one that the other tests need.
    // S3_SCRIPT names the script that starts a private server.
    const std::string script = env("S3_SCRIPT");
    if (script.empty() || env("S3_ENDPOINT").empty()) GTEST_SKIP() << "no S3_SCRIPT to start a server with";
    char tmpl[] = "/tmp/s3-outage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Runs the script with a command and the server's directory, and is true only when it exits
    // with 0. The same directory is given to start, stop and the second start, so the server comes
    // back with its earlier data.
    const auto server = [&](const char* what) {
        return std::system(fmt::format("'{}' {} '{}' >/dev/null", script, what, dir).c_str()) == 0;
    };
    ASSERT_TRUE(server("start"));
    // Stopped and removed whatever the test's end, a failed assertion too.
    const auto cleanup = [&](const std::string* d) {
        std::system(fmt::format("'{}' stop '{}' >/dev/null; rm -rf '{}'", script, *d, *d).c_str());
    };
    // A unique_ptr used as a scope guard: it points at the local `dir`, and its deleter runs the
    // clean-up instead of freeing memory. Locals are destroyed in reverse order, so the store and
    // writers declared below go first, while `dir` and `script` outlive the guard that uses them.
    std::unique_ptr<const std::string, decltype(cleanup)> guard(&dir, cleanup);
    std::string endpoint;
    {
        std::FILE* f = std::fopen((dir + "/endpoint").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[256] = {};
        if (std::fgets(line, sizeof line, f)) endpoint = line;
        std::fclose(f);
        while (!endpoint.empty() && endpoint.back() == '\n') endpoint.pop_back();
    }
    std::string warning;
    // Zero interval and one-byte parts make every Append try to upload, so each step's effect
    // shows at once. The backoff starts at 1 ms so that the failed try does not hold up the later
    // ones for long, and the five-second limit bounds each request made while the server is down.
    auto store = OpenS3Store({.location = fmt::format("s3://{}/outage?endpoint={}", env("S3_BUCKET"), endpoint),
                              .credentialsFile = dir + "/credentials",
                              .requestTimeout = std::chrono::seconds(5)},
                             warning,
                             {.uploadEvery = std::chrono::milliseconds(0), .partBytes = 1,
                              .failureBackoff = std::chrono::milliseconds(1)});
    ASSERT_TRUE(store.has_value()) << store.error().text();
    const AttemptMeta meta = metaFor("outage", "run", 1, 1 << 20, 1 << 20);
    auto writer = (*store)->Create(meta);
    // A second attempt, begun while the server still answers, so that Finish can be seen to fail
    // during the outage without using up the writer that has to survive it.
    auto other = (*store)->Create(metaFor("outage", "other", 1, 1 << 20, 1 << 20));
    ASSERT_TRUE(writer.has_value() && other.has_value());
    EXPECT_TRUE((*writer)->Append(Stream::kStdout, "before\n").has_value());
    EXPECT_FALSE((*writer)->Holding());

    ASSERT_TRUE(server("stop"));
    EXPECT_TRUE((*writer)->Append(Stream::kStderr, "during\n").has_value()) << "no error: tried again later";
    EXPECT_TRUE((*writer)->Holding());
    const auto failed = (*other)->Finish(endedNow());
    ASSERT_FALSE(failed.has_value()) << "Finish needs the store";
    EXPECT_EQ(failed.error().code, platform::StatusCode::kUnavailable) << failed.error().text();

    ASSERT_TRUE(server("start"));
    EXPECT_TRUE((*writer)->Append(Stream::kStdout, "after\n").has_value());
    // Whatever is still waiting goes up here at the latest, so the result does not depend on
    // whether the Append above already fell outside the backoff.
    const auto finished = (*writer)->Finish(endedNow());
    EXPECT_TRUE(finished.has_value()) << finished.error().text();
    auto part = (*store)->Read(meta.key, 0, 1000);
    ASSERT_TRUE(part.has_value()) << part.error().text();
    Written w;
    w.add(Stream::kStdout, "before\n");
    w.add(Stream::kStderr, "during\n");
    w.add(Stream::kStdout, "after\n");
    // With a head of 1 MiB nothing may be dropped, so all three lines must be there in the order
    // written, the stderr line from the outage between the two stdout lines.
    expectKept(*part, w, {{0, w.bytes.size()}});
    EXPECT_TRUE(part->meta.Complete());
}

}  // namespace
}  // namespace drelk::runlog


namespace drelk::runlog {
namespace {

// The service's sweep over the shared store: by count per job, by age, an
// attempt still running kept by count.
TEST_F(S3StoreTest, SweptByCountAndAge) {
    S3Store s = store();
    const auto now = std::chrono::system_clock::now();
    struct Run {
        std::string job, workflow;
        int hoursAgo;
        bool running;
    } const runs[] = {
        {"count", "r1", 50, false}, {"count", "r2", 40, false}, {"count", "r3", 30, true},
        {"count", "r4", 20, false}, {"count", "r5", 10, false}, {"age", "old", 24 * 40, false},
        {"age", "new", 1, false},
    };
    for (const auto& r : runs) {
        AttemptMeta meta = metaFor(r.job, r.workflow, 1, 100, 100);
        // The age is counted back from the same `now` that is passed to Sweep, so the time spent
        // on uploads does not move a run across a limit.
        meta.start = now - std::chrono::hours(r.hoursAgo);
        auto writer = s.Create(meta);
        ASSERT_TRUE(writer.has_value()) << writer.error().text();
        ASSERT_TRUE((*writer)->Append(Stream::kStdout, r.workflow).has_value());
        if (!r.running) {
            ASSERT_TRUE((*writer)->Finish(endedNow()).has_value());
        } else {
            ASSERT_TRUE((*writer)->Flush().has_value());
        }
    }
    // Keeps two runs per job and nothing older than 30 days. In "count", r5 and r4 are the newest
    // two, r3 is third but still running and stays, and r1 and r2 go. In "age", the run of 40 days
    // goes although it is within the count. That makes three removed. A maxBytes of 0 does not
    // cause the remaining attempts to be removed for size.
    const SweepSettings settings{.retention = {.runs = 2, .age = std::chrono::hours(24 * 30)},
                                 .maxBytes = 0, .every = std::chrono::minutes(1), .retentionOf = {}};
    auto swept = Sweep(s, settings, now);
    ASSERT_TRUE(swept.has_value()) << swept.error().text();
    std::vector<std::string> left;
    auto listed = s.List("", "");
    ASSERT_TRUE(listed.has_value());
    for (const auto& m : *listed) left.push_back(m.key.jobId + "/" + m.key.workflowId);
    EXPECT_EQ(left, (std::vector<std::string>{"age/new", "count/r3", "count/r4", "count/r5"}));
    EXPECT_EQ(swept->attemptsRemoved, 3u);
}

}  // namespace
}  // namespace drelk::runlog
