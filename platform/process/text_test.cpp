/*
 * Checks TrimSpace against a table of inputs and a sweep over one code point range, and
 * HeadTailBuffer against a simple model that sees the whole input. The table runs through one
 * parameterized test. The buffer test feeds the same data to fresh buffers in different chunk
 * sizes, so the kept text must not depend on how the writes were cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/process/head_tail_buffer.h"
#include "platform/process/trim_space.h"

namespace platform::process {
namespace {

struct TrimCase {
    const char* name;
    std::string_view input;
    std::string_view want;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes, some of which are not valid UTF-8.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class TrimSpaceTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceTest, TrimsBothEnds) {
    EXPECT_EQ(TrimSpace(GetParam().input), GetParam().want);
}

// The names become part of the test names, so they must be unique and hold no spaces or
// punctuation. Literals are split before "abc" because a hex escape would swallow the letters as
// further hex digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimSpaceTest,
    testing::Values(
        TrimCase{"Empty", "", ""},
        TrimCase{"OnlyAsciiSpace", " \t\n\v\f\r", ""},
        TrimCase{"BlanksAndNewline", "  abc\n", "abc"},
        TrimCase{"InnerSpaceStays", "\n a \n b\t\n", "a \n b"},
        TrimCase{"Latin1Spaces", "\xC2\x85\xC2\xA0" "abc" "\xC2\xA0", "abc"},
        TrimCase{"OnlyIdeographicSpace", "\xE3\x80\x80\xE3\x80\x80", ""},
        TrimCase{"LineAndParagraphSeparators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        TrimCase{"OghamAndMathSpaces", "\xE1\x9A\x80x\xE2\x81\x9F\xE2\x80\xAF", "x"},
        // Not White_Space: zero width space, Mongolian vowel separator, BOM.
        TrimCase{"ZeroWidthSpaceStays", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        TrimCase{"MongolianSeparatorStays", " \xE1\xA0\x8E" "x ", "\xE1\xA0\x8E" "x"},
        TrimCase{"ByteOrderMarkStays", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        // Invalid UTF-8 stops the trim at that byte.
        TrimCase{"InvalidByteAtEnd", "  abc \xFF\n", "abc \xFF"},
        TrimCase{"InvalidByteAtStart", "\xFF abc ", "\xFF abc"},
        TrimCase{"LoneContinuationIsNotNbsp", "abc\xA0", "abc\xA0"},
        TrimCase{"TruncatedIdeographicSpace", " abc \xE3\x80", "abc \xE3\x80"},
        TrimCase{"OverlongSpace", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
        TrimCase{"SpaceAfterStrayLeadByte", "x\xF0\xE3\x80\x80", "x\xF0"}),
    [](const testing::TestParamInfo<TrimCase>& p) { return p.param.name; });

// Every White_Space code point of U+2000..U+200A, at both ends.
TEST(TrimSpace, GeneralPunctuationSpaces) {
    for (char last = '\x80'; last <= '\x8A'; ++last) {
        const std::string space = std::string("\xE2\x80") + last;
        EXPECT_EQ(TrimSpace(space + "id" + space), "id") << "U+20" << std::hex << (last & 0x7F);
    }
}

// Reference for what HeadTailBuffer must keep, computed from the whole input.
std::string expectedKept(const std::string& all, std::size_t part) {
    // Exactly 2 * part bytes still come back whole; with part 32768, an input of 65537 bytes is
    // the first to be cut, with 1 byte omitted.
    if (all.size() <= 2 * part) return all;
    return all.substr(0, part) + "\n... omitting " + std::to_string(all.size() - 2 * part) +
           " bytes ...\n" + all.substr(all.size() - part);
}

std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    // The i / 26 term shifts each row of 26 letters by one, so the data repeats only after 676
    // bytes and a misplaced piece shows up: byte 0 is 'a', byte 26 is 'b'.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return data;
}

// Sizes around the two boundaries, written in chunk sizes that straddle them.
TEST(HeadTailBuffer, KeepsHeadAndTailAcrossChunkings) {
    constexpr std::size_t kPart = 32 * 1024;
    for (std::size_t size : {0UL, 10UL, kPart, kPart + 1, 2 * kPart, 2 * kPart + 1, 100000UL, 300001UL}) {
        const std::string all = patterned(size);
        // With chunks of 4093 the ninth write starts at byte 32744, so 24 of its bytes belong to
        // the head and the rest do not; the largest chunk passes every size in one write.
        for (std::size_t chunk : {1UL, 4093UL, kPart + 5, 1UL << 20}) {
            HeadTailBuffer buffer(kPart);
            for (std::size_t at = 0; at < size; at += chunk) buffer.Write(std::string_view(all).substr(at, chunk));
            EXPECT_EQ(buffer.Total(), size);
            EXPECT_EQ(buffer.Text(), expectedKept(all, kPart)) << "size " << size << " chunk " << chunk;
        }
    }
}

}  // namespace
}  // namespace platform::process
