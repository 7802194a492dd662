/*
 * Tests reading logs back through ReadLog, against a real LocalStore in a temporary directory. The
 * fixture writes attempts with the store's writer, and each test then asks for a range and
 * compares the text, the gaps and the offsets that come back. Offsets count the bytes written, so
 * most expected numbers can be worked out by adding up the lengths of the parts. The two helpers
 * EndLost and IncompleteUtf8Tail are tested directly from tables, without a store.
 */
#include "temporal-service/runlog/read.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"
#include "temporal-service/runlog/local_store.h"

namespace drelk::runlog {
namespace {

using platform::fixtures::TempDir;
using platform::StatusCode;

// googletest builds a new fixture for each test, so every test starts with its own directory and
// store and can use the same job and run names again.
class ReadLogTest : public testing::Test {
protected:
    // Writes `parts` (alternating stdout, stderr) as attempt `attempt` of run "wf".
    void Write(std::uint32_t attempt, const std::vector<std::string>& parts, std::uint64_t head = 1 << 20,
               std::uint64_t tail = 1 << 20, bool finish = true, std::string run = "run") {
        AttemptMeta meta;
        meta.key = {"job", "wf", std::move(run), attempt};
        // ReadLog takes the run that started last, so start times must be in order. Attempts are
        // 10 seconds apart and a run not named "run" is 1000 seconds later: its attempt 1 starts
        // at 1800001010, after attempt 2 of "run" at 1800000020.
        meta.start = SystemTime(std::chrono::seconds(1800000000 + 10 * attempt + (meta.key.runId == "run" ? 0 : 1000)));
        meta.keepHead = head;
        meta.keepTail = tail;
        auto writer = store_.Create(meta);
        ASSERT_TRUE(writer.has_value());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            ASSERT_TRUE((*writer)->Append(i % 2 ? Stream::kStderr : Stream::kStdout, parts[i]).has_value());
        }
        // Flush without Finish leaves the attempt with no end, as if it were still running.
        if (finish) ASSERT_TRUE((*writer)->Finish(AttemptEnd{}).has_value());
        else ASSERT_TRUE((*writer)->Flush().has_value());
    }

    // Joins the pieces in order and drops their streams, so one string shows both the text and
    // where the gaps fall.
    static std::string Text(const LogView& v) {
        std::string out;
        for (const Piece& p : v.pieces) out += p.gap ? "[gap " + std::to_string(p.dropped) + "]" : p.text;
        return out;
    }

    // Must stay above store_: members are built in this order, and store_ needs the path; it is
    // also destroyed before the directory.
    TempDir dir_;
    LocalStore store_{dir_.path()};
};

// Paging through a log with any limit that holds a character gives back
// exactly the text written, however the pages fall across characters and
// across the two streams.
TEST_F(ReadLogTest, PagesNeverSplitACharacter) {
    // The parts are 7, 10, 9 and 3 bytes, 29 in all, with characters of two, three and four bytes,
    // some of them right before a change of stream.
    const std::vector<std::string> parts{"h\xC3\xA9llo ", "w\xC3\xB6rld \xE2\x82\xAC", "uro \xF0\x9F\x98\x80!", "\xE2\x82\xAC"};
    Write(1, parts);
    std::string whole;
    for (const auto& p : parts) whole += p;
    // A UTF-8 character has at most 4 bytes, so from 4 up each page has room for a whole one. The
    // last limit, 30, is one more than the whole text.
    for (std::uint64_t limit = 4; limit <= whole.size() + 1; ++limit) {
        SCOPED_TRACE(limit);
        std::string got;
        std::uint64_t offset = 0;
        for (int guard = 0; offset < whole.size() && guard < 100; ++guard) {
            auto v = ReadLog(store_, "job", "wf", {.attempt = 0, .offset = offset, .limit = limit, .tail = 0});
            ASSERT_TRUE(v.has_value()) << v.error().text();
            // Each read must move forward, or paging would never reach the end; `guard` bounds the
            // loop as well.
            ASSERT_GT(v->nextOffset, offset);
            for (const Piece& p : v->pieces) {
                ASSERT_FALSE(p.gap);
                // Ties each piece to its own offset, which comparing only the joined text would
                // not do.
                ASSERT_EQ(p.text, whole.substr(p.offset, p.text.size()));
            }
            got += Text(*v);
            offset = v->nextOffset;
        }
        EXPECT_EQ(got, whole);
    }
}

struct ReadCase {
    const char* name;
    ReadRequest request;
    std::string want;  // the pieces' text, gaps as [gap N]
    std::uint64_t wantOffset;
    std::uint64_t wantNext;
};

// googletest finds this by overload and prints the case's name in place of the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadCaseTest : public ReadLogTest, public testing::WithParamInterface<ReadCase> {};

// "0123456789" on stdout, then "abcdefghij" on stderr, with 4 kept at each
// end: "0123" [gap 12] "ghij".
TEST_P(ReadCaseTest, Answers) {
    const ReadCase& c = GetParam();
    Write(1, {"0123456789", "abcdefghij"}, 4, 4);
    auto v = ReadLog(store_, "job", "wf", c.request);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(Text(*v), c.want);
    EXPECT_EQ(v->offset, c.wantOffset);
    EXPECT_EQ(v->nextOffset, c.wantNext);
    EXPECT_EQ(v->meta.size, 20u);
    EXPECT_EQ(v->meta.Dropped(), 12u);
}

// Of 20 bytes, 0 to 4 and 16 to 20 are kept. IntoTheGap asks for 2 to 7, gets "23", and goes on at
// 16 rather than 7. InsideTheGap starts at 8, so its gap counts only the 8 bytes up to 16. A tail
// of 3 starts at 17, a tail of 100 at 0, and an offset of 50 is brought back to 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCaseTest,
    testing::Values(ReadCase{"Whole", {}, "0123[gap 12]ghij", 0, 20},
                    ReadCase{"HeadOnly", {.attempt = 0, .offset = 0, .limit = 4, .tail = 0}, "0123[gap 12]", 0, 16},
                    ReadCase{"IntoTheGap", {.attempt = 0, .offset = 2, .limit = 5, .tail = 0}, "23[gap 12]", 2, 16},
                    ReadCase{"InsideTheGap", {.attempt = 0, .offset = 8, .limit = 2, .tail = 0}, "[gap 8]", 8, 16},
                    ReadCase{"Tail", {.attempt = 0, .offset = 0, .limit = 0, .tail = 3}, "hij", 17, 20},
                    ReadCase{"TailLongerThanTheLog", {.attempt = 0, .offset = 0, .limit = 0, .tail = 100},
                             "0123[gap 12]ghij", 0, 20},
                    ReadCase{"PastTheEnd", {.attempt = 0, .offset = 50, .limit = 10, .tail = 0}, "", 20, 20}),
    [](const testing::TestParamInfo<ReadCase>& p) { return p.param.name; });

TEST_F(ReadLogTest, InvalidBytesAreReplaced) {
    Write(1, {"ok \xFF\xFE end"});
    auto v = ReadLog(store_, "job", "wf", {});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(Text(*v), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
    // 3 + 2 + 4 bytes were written. Each replacement character takes three bytes in the answer,
    // but the offset still counts the bytes written.
    EXPECT_EQ(v->nextOffset, 9u);
}

// The end of a running attempt's output may be half a character: it is left
// for the read that finds the rest.
TEST_F(ReadLogTest, RunningAttemptLeavesAHalfCharacter) {
    // The last two bytes are the start of a three-byte character, so the next read has to begin at
    // its lead byte, offset 1.
    Write(1, {"x\xE2\x82"}, 1 << 20, 1 << 20, /*finish=*/false);
    auto v = ReadLog(store_, "job", "wf", {});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(Text(*v), "x");
    EXPECT_EQ(v->nextOffset, 1u);
    EXPECT_FALSE(v->meta.Complete());
}

TEST_F(ReadLogTest, AttemptsAndRefusals) {
    Write(1, {"first"});
    Write(2, {"second"});
    Write(3, {"third"});
    struct Case {
        const char* name;
        std::string workflow;
        ReadRequest request;
        std::string want;  // text, or empty when refused
        StatusCode code;
    };
    // A request without an attempt number means the last one. The limit that is one byte too large
    // is refused before the store is asked for anything.
    const Case cases[] = {
        {"LastByDefault", "wf", {}, "third", StatusCode::kOk},
        {"First", "wf", {.attempt = 1, .offset = 0, .limit = 0, .tail = 0}, "first", StatusCode::kOk},
        {"Second", "wf", {.attempt = 2, .offset = 0, .limit = 0, .tail = 0}, "second", StatusCode::kOk},
        {"PastTheLast", "wf", {.attempt = 4, .offset = 0, .limit = 0, .tail = 0}, "", StatusCode::kOutOfRange},
        {"UnknownRun", "other", {}, "", StatusCode::kNotFound},
        {"LimitTooLarge", "wf", {.attempt = 0, .offset = 0, .limit = kMaxReadBytes + 1, .tail = 0}, "",
         StatusCode::kInvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = ReadLog(store_, "job", c.workflow, c.request);
        if (c.code == StatusCode::kOk) {
            ASSERT_TRUE(v.has_value()) << v.error().text();
            EXPECT_EQ(Text(*v), c.want);
            // This is the run's last attempt, not the one read, so it is 3 even when the first is
            // asked for.
            EXPECT_EQ(v->attempts, 3u);
        } else {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error().code, c.code) << v.error().text();
        }
    }
    // Another job's run is not found under this one.
    EXPECT_TRUE(ReadLog(store_, "other-job", "wf", {}).error().NotFound());
}

// A workflow id used again by a later run: the latest run by default, an
// earlier one by its run id.
TEST_F(ReadLogTest, RunsOfOneWorkflowIdStayApart) {
    Write(1, {"first run"});
    Write(2, {"first run, again"});
    Write(1, {"second run"}, 1 << 20, 1 << 20, true, "later");
    auto latest = ReadLog(store_, "job", "wf", {});
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(Text(*latest), "second run");
    // Attempts are counted within the chosen run: "later" has one, although the same workflow id
    // also has an attempt 2 in "run".
    EXPECT_EQ(latest->attempts, 1u);
    auto earlier = ReadLog(store_, "job", "wf", {.runId = "run"});
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(Text(*earlier), "first run, again");
    EXPECT_EQ(earlier->attempts, 2u);
    EXPECT_TRUE(ReadLog(store_, "job", "wf", {.runId = "none"}).error().NotFound());
}

// An attempt without an end has ended once its run went on or closed.
TEST(EndLostTest, Cases) {
    struct Case {
        const char* name;
        bool ended;              // the log has its end record
        std::uint32_t attempt;   // the one read
        std::uint32_t last;      // the run's last with a log
        bool runClosed;
        bool lost;
    } cases[] = {
        {"running: the last attempt of an open run", false, 2, 2, false, false},
        {"a later attempt exists", false, 1, 2, false, true},
        {"the run closed", false, 2, 2, true, true},
        {"ended attempts are never lost", true, 1, 2, true, false},
        {"ended last attempt", true, 2, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttemptMeta meta;
        meta.key.attempt = c.attempt;
        // An end with default values is enough, since EndLost looks at whether there is one and
        // not at what it says.
        if (c.ended) meta.ended = AttemptEnd{};
        EXPECT_EQ(EndLost(meta, c.last, c.runClosed), c.lost);
    }
}

// The search goes back at most three bytes to a lead byte and compares what it needs with what is
// there: F0 9F 98 needs 4 and has 3, so 3 are incomplete. Continuation bytes with no lead, and FF,
// which starts no sequence, give 0.
TEST(IncompleteUtf8TailTest, Cases) {
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"", 0}, {"a", 0}, {"\xC3", 1}, {"\xC3\xA9", 0}, {"a\xE2\x82", 2}, {"\xE2\x82\xAC", 0},
        {"\xF0\x9F\x98", 3}, {"\xF0\x9F\x98\x80", 0}, {"\x80\x80", 0}, {"\xFF", 0},
    };
    for (const auto& [s, want] : cases) EXPECT_EQ(IncompleteUtf8Tail(s), want) << testing::PrintToString(s);
}

}  // namespace
}  // namespace drelk::runlog

namespace drelk::runlog {
namespace {

TEST_F(ReadLogTest, RangeAcrossStreamsStartingInACharacter) {
    Write(1, {"out one\n", "err one\n", "out two\n", "err two: caf\xC3\xA9\n", "  session-7\n"});
    struct Case {
        std::uint64_t offset, limit;
        std::string want;
        std::uint64_t wantNext;
    };
    // The fourth part starts at 24, its two-byte character is at 36 and 37, its newline at 38, and
    // the fifth part starts at 39. Starting at 36 keeps the character, starting at 37 skips its
    // second half and begins at 38, and 24 to 37 would cut it, so that read stops at 36.
    const Case cases[] = {{36, 4, "\xC3\xA9\n ", 40}, {37, 4, "\n  ", 41}, {24, 13, "err two: caf", 36}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        auto v = ReadLog(store_, "job", "wf", {.attempt = 0, .offset = c.offset, .limit = c.limit, .tail = 0});
        ASSERT_TRUE(v.has_value()) << v.error().text();
        EXPECT_EQ(Text(*v), c.want);
        EXPECT_EQ(v->nextOffset, c.wantNext);
    }
}

}  // namespace
}  // namespace drelk::runlog
