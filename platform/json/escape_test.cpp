/*
 * Checks JSON string escaping and UTF-8 repair against exact expected bytes. A table of input and
 * output pairs runs through JsonString, one test per row; two separate tests cover appending to a
 * filled buffer and ToValidUtf8 alone.
 */
#include "platform/json/escape.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/utf8.h"

namespace platform::json {
namespace {

struct EscapeCase {
    // Becomes the test's name suffix, so it must be unique in the table and hold only letters and
    // digits.
    const char* name;
    // A std::string rather than a C string, because OtherControls contains a NUL byte.
    std::string text;
    std::string json;
};

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesGoCompatibleString) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(JsonString(c.text), c.json);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeTest,
    testing::Values(
        EscapeCase{"Empty", "", R"("")"},
        EscapeCase{"Plain", "drelk job 42", R"("drelk job 42")"},
        EscapeCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        EscapeCase{"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        EscapeCase{"OtherControls", "\x01\x1f"s + "\0"s, R"("\u0001\u001f\u0000")"},
        EscapeCase{"HtmlCharacters", "<a>&", R"("\u003ca\u003e\u0026")"},
        EscapeCase{"DeleteUnchanged", "\x7f", "\"\x7f\""},
        EscapeCase{"NonAsciiUnchanged", "caf\u00e9 \u65e5 \U0001F600", "\"caf\u00e9 \u65e5 \U0001F600\""},
        EscapeCase{"LineAndParagraphSeparators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
        EscapeCase{"LoneContinuationByte", "a\x80z", R"("a\ufffdz")"},
        EscapeCase{"EachBadByteOnce", "\xff\xfe", R"("\ufffd\ufffd")"},
        EscapeCase{"TruncatedSequence", "\xe2\x82", R"("\ufffd\ufffd")"},
        EscapeCase{"TruncatedBeforeAscii", "\xe2\x82z", R"("\ufffd\ufffdz")"},
        EscapeCase{"Overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
        EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"AboveUnicodeRange", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"LargestCodePoint", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        EscapeCase{"MixedRuns", "id<1>\n\xffok", R"("id\u003c1\u003e\n\ufffdok")"}),
    [](const testing::TestParamInfo<EscapeCase>& p) { return p.param.name; });

TEST(EscapeTest, AppendsAfterExistingText) {
    std::string out = R"({"id":)";
    AppendJsonString(out, "a&b");
    EXPECT_EQ(out, R"({"id":"a\u0026b")");
}

// Here the replacement is the U+FFFD character itself, not the six-character escape JsonString
// writes.
TEST(Utf8Test, ReplacesEachBadByte) {
    EXPECT_EQ(ToValidUtf8("ok\u00e9"), "ok\u00e9");
    EXPECT_EQ(ToValidUtf8("a\xe2\x82z\xff"), "a\uFFFD\uFFFDz\uFFFD");
}

}  // namespace
}  // namespace platform::json
