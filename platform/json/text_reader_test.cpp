/*
 * Runs JSON texts through `ReadTextFields` and `DecodeJsonText` and compares the outcome with the
 * expected values or the whole failure text. The request-body tables share one helper that binds
 * four strings of a record to their keys. The success suite starts from an empty record and the
 * failure suite from a filled one, so a stray write shows up in either. Whole-number and value
 * fields are tested in loops of their own because they need other bindings. Text decoding has its
 * own table, where the expected result is itself either a text or a failure.
 */
#include "platform/json/text_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include <boost/json.hpp>
#include <string>

namespace platform::json {
namespace {

using namespace std::string_literals;

// A record of four text fields, read the way a request body is read.
struct Record {
    // Equality covers all four members, so a value stored under the wrong key fails a case just as
    // a wrong value does.
    std::string action, jobID, cron, recipePath;
    bool operator==(const Record&) const = default;
};

// Leaves cron and recipePath empty, so comparing with the result also checks that nothing was
// written to those two.
Record withAction(std::string action, std::string jobID = "") { return {std::move(action), std::move(jobID), "", ""}; }

// GoogleTest finds this by argument-dependent lookup when a comparison fails. It has to stay in
// Record's namespace, or the failure message falls back to a dump of the object's bytes.
void PrintTo(const Record& r, std::ostream* os) {
    *os << "{" << r.action << "|" << r.jobID << "|" << r.cron << "|" << r.recipePath << "}";
}

// Binds each key to a member of `r` by address, so a successful read writes straight into the
// caller's record.
Result<> read(std::string_view body, Record& r) {
    // The entries leave `number` and `value` at their null defaults, which makes all four of them
    // text fields. The array is a local that the span only points into, so it has to outlive the
    // call below.
    const std::array<TextField, 4> fields{{
        {"action", &r.action},
        {"job_id", &r.jobID},
        {"cron", &r.cron},
        {"recipe_path", &r.recipePath},
    }};
    return ReadTextFields(body, fields, "JobRequest");
}

// `name` becomes the last part of the test's name, so within one table it must be unique and hold
// only letters, digits and underscores.
struct ReadCase {
    const char* name;
    std::string body;
    Record want;
};

class ReadFieldsTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadFieldsTest, FillsFields) {
    const ReadCase& c = GetParam();
    // Starts with four empty strings, so a key that is absent, unknown or null must leave its
    // member empty to match the table.
    Record r;
    auto result = read(c.body, r);
    // Stops the case before the record is compared. The text after `<<` is evaluated only when the
    // assertion fails, so `error()` is not called on a successful result.
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(r, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadFieldsTest,
    testing::Values(
        ReadCase{"AllFields", R"({"action":"create","job_id":"j1","cron":"* * * * *","recipe_path":"/r.yaml"})",
                 {"create", "j1", "* * * * *", "/r.yaml"}},
        ReadCase{"EmptyObject", "{}", {}},
        ReadCase{"TopLevelNull", " null ", {}},
        ReadCase{"FirstOfTwoObjects", R"({"action":"list"}{"action":"delete"})", withAction("list")},
        ReadCase{"TrailingGarbageIgnored", "{\"action\":\"list\"} <<not json", withAction("list")},
        ReadCase{"CapitalKey", R"({"ACTION":"list"})", withAction("list")},
        ReadCase{"MixedCaseKey", R"({"Job_ID":"j"})", withAction("", "j")},
        ReadCase{"DotlessIDoesNotFold", "{\"act\u0131on\":\"list\"}", {}},
        ReadCase{"DottedCapitalIDoesNotFold", "{\"act\u0130on\":\"list\"}", {}},
        ReadCase{"EscapedKey", R"({"\u0061ction":"list"})", withAction("list")},
        ReadCase{"LastOccurrenceWins", R"({"action":"a","action":"b"})", withAction("b")},
        ReadCase{"LastOfExactAndFoldedWins", R"({"action":"a","ACTION":"b"})", withAction("b")},
        ReadCase{"LastOfFoldedAndExactWins", R"({"ACTION":"b","action":"a"})", withAction("a")},
        ReadCase{"NullKeepsEarlierValue", R"({"action":"a","action":null,"job_id":null})", withAction("a")},
        ReadCase{"UnknownKeysSkipped", R"({"x":{"action":"no","y":[1,true,null,{}]},"action":"list","z":2})", withAction("list")},
        ReadCase{"EscapesDecoded", R"({"action":"a\n\"\\\/\u00e9\ud83d\ude00"})", withAction("a\n\"\\/\u00e9\U0001F600")},
        ReadCase{"InvalidUtf8BecomesReplacement", "{\"action\":\"a\xff\xe2\x82z\"}", withAction("a\uFFFD\uFFFD\uFFFDz")},
        ReadCase{"LoneHighSurrogate", R"({"action":"\ud800x"})", withAction("\uFFFDx")},
        ReadCase{"LoneLowSurrogate", R"({"action":"\uDC00"})", withAction("\uFFFD")},
        ReadCase{"HighBeforePair", R"({"action":"\ud800\ud83d\ude00"})", withAction("\uFFFD\U0001F600")},
        ReadCase{"HighBeforeOtherEscape", R"({"action":"\ud800\u0041"})", withAction("\uFFFDA")},
        ReadCase{"EscapedBackslashBeforeU", R"({"action":"\\ud800"})", withAction("\\ud800")},
        ReadCase{"LargeExponentInSkippedValue", R"({"n":1e400,"action":"list"})", withAction("list")},
        ReadCase{"ExponentBeyondIntInSkippedValue", R"({"n":[1e99999999999,-2.5E-12345678901234],"action":"list"})",
                 withAction("list")}),
    [](const testing::TestParamInfo<ReadCase>& p) { return p.param.name; });

// A plain TEST can share the suite name with the parameterized one above, because the table's
// cases are registered under the prefix "Table/".
TEST(ReadFieldsTest, KelvinSignAndLongSFoldOntoAscii) {
    std::string value;
    const TextField fields[] = {{"kits", &value}};
    // Folding cannot compare byte by byte here: in UTF-8 the Kelvin sign takes three bytes and the
    // long s two, so a key of seven bytes has to match the four of "kits".
    ASSERT_TRUE(ReadTextFields("{\"\u212Ait\u017F\":\"x\"}", fields, "Kits").has_value());
    EXPECT_EQ(value, "x");
}

// The two keys differ only in letter case, so both fields match either spelling by folding and
// only the order of the matching rules decides.
TEST(ReadFieldsTest, ExactKeyBeforeFirstFoldedMatch) {
    std::string lower, upper;
    const TextField fields[] = {{"id", &lower}, {"ID", &upper}};
    // "ID" goes to the second field because an exact match beats the earlier folded one. "Id"
    // matches neither exactly and goes to the first field in the array.
    ASSERT_TRUE(ReadTextFields(R"({"ID":"exact","Id":"folded"})", fields, "Ids").has_value());
    EXPECT_EQ(upper, "exact");
    EXPECT_EQ(lower, "folded");
}

// `error` is the complete failure text, not a part of it, so any change of wording in the reader
// has to be repeated in the tables.
struct FailCase {
    const char* name;
    std::string body;
    std::string error;
};

class ReadFailureTest : public testing::TestWithParam<FailCase> {};

// Serves two tables, one for general failures and one for syntax errors, so a row in either also
// checks that the record is unchanged.
TEST_P(ReadFailureTest, FailsWithTextAndLeavesFields) {
    const FailCase& c = GetParam();
    // Filled beforehand, since an empty record could not show that a field was cleared or set
    // before the failure was found.
    Record r{"keep", "keep", "keep", "keep"};
    auto result = read(c.body, r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(r, (Record{"keep", "keep", "keep", "keep"}));
}

// Several rows hold two faults to pin down which one is reported. In MalformedAfterMismatch job_id
// has the wrong type, yet the later '}' is named, because syntax is checked over the whole value
// first. MismatchBeforeValidValue shows that a later good value for the same key does not cancel
// an earlier mismatch. TooDeep uses 1001 brackets, one more than the limit, and closes them all so
// that depth is its only syntax fault.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadFailureTest,
    testing::Values(
        FailCase{"Empty", "", "EOF"},
        FailCase{"WhiteSpaceOnly", " \r\n\t ", "EOF"},
        FailCase{"CutInString", R"({"action":"li)", "unexpected EOF"},
        FailCase{"CutAfterMember", R"({"action":"list",)", "unexpected EOF"},
        FailCase{"CutInLiteral", "tru", "unexpected EOF"},
        FailCase{"CutInEscape", R"({"action":"\u00)", "unexpected EOF"},
        FailCase{"CutInNumber", R"({"action":1.)", "unexpected EOF"},
        FailCase{"NumberField", R"({"action":"create","job_id":42})",
                 "cannot unmarshal number into field job_id of type string"},
        FailCase{"BoolField", R"({"ACTION":true})", "cannot unmarshal bool into field action of type string"},
        FailCase{"ArrayField", R"({"cron":["*"]})", "cannot unmarshal array into field cron of type string"},
        FailCase{"ObjectField", R"({"recipe_path":{}})",
                 "cannot unmarshal object into field recipe_path of type string"},
        FailCase{"FirstMismatchReported", R"({"action":1,"job_id":true})",
                 "cannot unmarshal number into field action of type string"},
        FailCase{"MismatchBeforeValidValue", R"({"action":1,"action":"list"})",
                 "cannot unmarshal number into field action of type string"},
        FailCase{"ArrayBody", R"([{"action":"list"}])", "cannot unmarshal array into value of type JobRequest"},
        FailCase{"StringBody", R"("list")", "cannot unmarshal string into value of type JobRequest"},
        FailCase{"NumberBody", "123", "cannot unmarshal number into value of type JobRequest"},
        FailCase{"MalformedAfterMismatch", R"({"job_id":1,"action":})",
                 "invalid character '}' looking for beginning of value"},
        FailCase{"MalformedAfterValidField", R"({"action":"list" "job_id":"j"})",
                 "invalid character '\"' after object key:value pair"},
        FailCase{"ExponentBeyondIntInField", R"({"job_id":1e99999999999})",
                 "cannot unmarshal number into field job_id of type string"},
        FailCase{"MalformedAfterHugeExponent", R"({"n":1e99999999999,})",
                 "invalid character '}' looking for beginning of object key string"},
        FailCase{"NotJson", "hello", "invalid character 'h' looking for beginning of value"},
        FailCase{"TooDeep", std::string(1001, '[') + std::string(1001, ']'),
                 "invalid character '[' exceeded max depth"}),
    [](const testing::TestParamInfo<FailCase>& p) { return p.param.name; });

// Malformed JSON: the offending byte and what was expected there, worded as
// Go words it.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ReadFailureTest,
    testing::Values(
        FailCase{"BadKeyStart", "{x", "invalid character 'x' looking for beginning of object key string"},
        FailCase{"CommaBeforeKey", "{,}", "invalid character ',' looking for beginning of object key string"},
        FailCase{"TrailingCommaObject", R"({"a":1,})",
                 "invalid character '}' looking for beginning of object key string"},
        FailCase{"TrailingCommaArray", "[1,]", "invalid character ']' looking for beginning of value"},
        FailCase{"MissingColon", R"({"a" 1})", "invalid character '1' after object key"},
        FailCase{"LiteralWhereColon", R"({"a" true})", "invalid character 't' after object key"},
        FailCase{"AfterMember", R"({"a":1 x)", "invalid character 'x' after object key:value pair"},
        FailCase{"AfterNestedObject", R"({"a":{"b":1} x})", "invalid character 'x' after object key:value pair"},
        FailCase{"LeadingZero", R"({"a":01})", "invalid character '1' after object key:value pair"},
        FailCase{"AfterArrayElement", "[1 x", "invalid character 'x' after array element"},
        FailCase{"LiteralRunOn", "[truex]", "invalid character 'x' after array element"},
        FailCase{"ControlInString", "[\"a\x01\"]", R"(invalid character '\x01' in string literal)"},
        FailCase{"NewlineInString", "[\"a\n\"]", R"(invalid character '\n' in string literal)"},
        FailCase{"BadEscape", R"(["\q"])", "invalid character 'q' in string escape code"},
        FailCase{"BadHexDigit", R"(["\u12x4"])", R"(invalid character 'x' in \u hexadecimal character escape)"},
        FailCase{"BadHexDigitEarly", R"(["\u1x34 and some more text"])",
                 R"(invalid character 'x' in \u hexadecimal character escape)"},
        FailCase{"BadFirstHexDigit", R"(["\uq234 and some more text"])",
                 R"(invalid character 'q' in \u hexadecimal character escape)"},
        FailCase{"BackslashInHexEscape", R"(["\u\d800 and some more text"])",
                 R"(invalid character '\\' in \u hexadecimal character escape)"},
        FailCase{"QuoteInHexEscape", R"(["\u1"34"])", R"(invalid character '"' in \u hexadecimal character escape)"},
        FailCase{"MisspeltTrue", R"({"a":trux})", "invalid character 'x' in literal true (expecting 'e')"},
        FailCase{"ShortNull", R"({"a":nul})", "invalid character '}' in literal null (expecting 'l')"},
        FailCase{"MisspeltFalse", "[fx]", "invalid character 'x' in literal false (expecting 'a')"},
        FailCase{"SignWithoutDigits", R"({"a":-x})", "invalid character 'x' in numeric literal"},
        FailCase{"DecimalPointWithoutDigits", "[1.x]", "invalid character 'x' after decimal point in numeric literal"},
        FailCase{"ExponentWithoutDigits", "[1e+x]", "invalid character 'x' in exponent of numeric literal"},
        FailCase{"ExponentMarkWithoutDigits", "[2Ex]", "invalid character 'x' in exponent of numeric literal"},
        FailCase{"SingleQuote", "'x'", R"(invalid character '\'' looking for beginning of value)"},
        FailCase{"NulByte", "\0"s, R"(invalid character '\x00' looking for beginning of value)"},
        FailCase{"Latin1Byte", "\xc3", "invalid character '\u00c3' looking for beginning of value"},
        FailCase{"NonPrintableHighByte", "\x85", R"(invalid character '\u0085' looking for beginning of value)"},
        FailCase{"ByteOrderMark", "\xef\xbb\xbf{}", "invalid character '\u00ef' looking for beginning of value"}),
    [](const testing::TestParamInfo<FailCase>& p) { return p.param.name; });

// A whole-number field beside a text field, read as Go reads an int.
TEST(ReadFieldsTest, WholeNumberField) {
    // The limits are tested on both sides: 9223372036854775807 is the largest signed 64-bit value
    // and is stored, while one more fails. 1.0 and 2e1 are whole in value but still fail, because
    // the form of the literal counts. In the last two rows the order in the body decides which
    // mismatch is reported; page is named first in one of them although limit comes first in the
    // field array.
    struct Case {
        std::string body;
        // Rows with an error put 0 here only to fill the place; it is not compared for them.
        std::int64_t want;  // when `error` is empty
        std::string error;
    } cases[] = {
        {R"({"limit":20})", 20, ""},
        {R"({"LIMIT":-3,"page":"p"})", -3, ""},
        {R"({"limit":-0})", 0, ""},
        {R"({"limit":9223372036854775807})", 9223372036854775807, ""},
        {R"({"limit":null})", 7, ""},
        {R"({"limit":1,"Limit":2})", 2, ""},
        {R"({"x":1.5,"limit":4})", 4, ""},
        {R"({"limit":1.5})", 0, "cannot unmarshal number 1.5 into field limit of type int"},
        {R"({"limit":1.0})", 0, "cannot unmarshal number 1.0 into field limit of type int"},
        {R"({"limit":2e1})", 0, "cannot unmarshal number 2e1 into field limit of type int"},
        {R"({"limit":9223372036854775808})", 0,
         "cannot unmarshal number 9223372036854775808 into field limit of type int"},
        {R"({"limit":123456789012345678901234567890})", 0,
         "cannot unmarshal number 123456789012345678901234567890 into field limit of type int"},
        {R"({"limit":"20"})", 0, "cannot unmarshal string into field limit of type int"},
        {R"({"limit":true})", 0, "cannot unmarshal bool into field limit of type int"},
        {R"({"limit":[1]})", 0, "cannot unmarshal array into field limit of type int"},
        {R"({"page":5,"limit":1.5})", 0, "cannot unmarshal number into field page of type string"},
        {R"({"limit":1.5,"page":5})", 0, "cannot unmarshal number 1.5 into field limit of type int"},
    };
    // An ASSERT that fails leaves the whole test, so later rows do not run; the trace names the
    // body that was being read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Seven is the starting value that the null row expects to keep, and the failure rows
        // check that it is still there. Both variables are set anew for each row, so no row sees
        // the result of the one before.
        std::int64_t limit = 7;
        std::string page = "keep";
        // Members are given by position, so the whole-number field has to spell out a null
        // `target` before its `number`.
        const std::array<TextField, 2> fields{{{"limit", nullptr, &limit}, {"page", &page}}};
        auto result = ReadTextFields(c.body, fields, "JobRequest");
        // An empty error text marks a row that must succeed. Only limit is checked then, not page.
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_EQ(limit, c.want);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().text(), c.error);
            // Both fields are checked, because in rows such as limit 1.5 with page 5 either one
            // could have been written before the failure.
            EXPECT_EQ(limit, 7);
            EXPECT_EQ(page, "keep");
        }
    }
}

// A value field beside a text field: its value is kept whatever its JSON
// type, as a parse of that value alone would give it (serialized here), and
// the text field is read as ever. "-" stands for a key that is absent.
TEST(ReadFieldsTest, ValueField) {
    // Some rows differ from their input on purpose. -1.5e2 comes back as -1.5E2, since the number
    // is stored as a double and written out again. 18446744073709551615 is the largest unsigned
    // 64-bit value, so it must be kept as an integer and not rounded to a double. The "action"
    // inside tz must not reach the text field, and the "tz" inside x must not count as the
    // record's own.
    struct Case {
        std::string body;
        // The bare "-" cannot be mistaken for a kept value, because it is not JSON; a string
        // holding a dash would be serialized with its quotes.
        std::string want;  // the kept value serialized, or "-"
        // Defaults to the usual value, so only the rows whose body has no action need to give an
        // empty one.
        std::string action = "list";
    } cases[] = {
        {R"({"action":"list"})", "-"},
        {R"({"action":"list","tz":null})", "null"},
        {R"({"action":"list","TZ":"Europe/Berlin"})", R"("Europe/Berlin")"},
        {R"({"tz":5,"action":"list"})", "5"},
        {R"({"tz":-1.5e2,"action":"list"})", "-1.5E2"},
        {R"({"tz":18446744073709551615,"action":"list"})", "18446744073709551615"},
        {R"({"tz":true,"action":"list"})", "true"},
        {R"({"tz":[1,"a",null,{"b":[]}],"action":"list"})", R"([1,"a",null,{"b":[]}])"},
        {R"({"tz":{"action":"no","x":{}},"action":"list"})", R"({"action":"no","x":{}})"},
        {R"({"tz":"a","tz":["b"]})", R"(["b"])", ""},
        {R"({"tz":"a\u00e9\ud800"})", "\"a\u00e9\uFFFD\"", ""},
        {"{\"tz\":\"a\xff\"}", "\"a\uFFFD\"", ""},
        {R"({"tz":[{"k\"":"v"}],"action":"list"})", R"([{"k\"":"v"}])"},
        {R"({"x":{"tz":1},"action":"list"})", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string action;
        std::optional<boost::json::value> tz;
        // The fourth member selects a value field; the two nulls before it keep the entry from
        // being a text or whole-number field as well.
        const std::array<TextField, 2> fields{{{"action", &action}, {"tz", nullptr, nullptr, &tz}}};
        auto result = ReadTextFields(c.body, fields, "JobRequest");
        ASSERT_TRUE(result.has_value()) << result.error().text();
        // An explicit null gives a filled optional that holds JSON null and serializes to "null",
        // which keeps it apart from an absent key.
        EXPECT_EQ(tz ? boost::json::serialize(*tz) : "-", c.want);
        EXPECT_EQ(action, c.action);
    }
    // A malformed body keeps nothing, even after a value field's value.
    std::optional<boost::json::value> tz;
    const std::array<TextField, 1> fields{{{"tz", nullptr, nullptr, &tz}}};
    // The '}' comes where the array needs a comma or ']', so the elements 1 and 2 have been read
    // by the time the failure is found.
    EXPECT_FALSE(ReadTextFields(R"({"tz":[1,2})", fields, "JobRequest"));
    EXPECT_FALSE(tz);
}

// `want` holds either the decoded text or a failure built with `fail`, so one table covers both
// outcomes without a separate error column.
struct DecodeCase {
    const char* name;
    std::string data;
    Result<std::string> want;
};

class DecodeTextTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTextTest, DecodesOneString) {
    const DecodeCase& c = GetParam();
    Result<std::string> got = DecodeJsonText(c.data);
    // The expected result picks the branch, and each branch first asserts that the actual result
    // is of the same kind before reading its text or error.
    if (c.want) {
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, *c.want);
    } else {
        // The unexpected text is dereferenced only when this assertion fails, which is exactly
        // when `got` holds one.
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error().text(), c.want.error().text());
    }
}

// Cut input is worded differently here than for a request body: "unexpected end of JSON input"
// stands for both "EOF" and "unexpected EOF". In NumberThenDigit the 0 is already a complete
// number, so the 1 counts as trailing data, and that syntax error is reported ahead of the wrong
// type. Null and the empty string both give an empty text, so a caller cannot tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTextTest,
    testing::Values(
        DecodeCase{"String", R"("session-1")", "session-1"},
        DecodeCase{"WhiteSpaceAround", " \n\"a\"\t ", "a"},
        DecodeCase{"EmptyString", R"("")", ""},
        DecodeCase{"Null", "null", ""},
        DecodeCase{"Escapes", R"("\u003cx\u003e \n")", "<x> \n"},
        DecodeCase{"LoneSurrogate", R"("\ud800")", "\uFFFD"},
        DecodeCase{"InvalidUtf8", "\"\xff\"", "\uFFFD"},
        DecodeCase{"Empty", "", fail("unexpected end of JSON input")},
        DecodeCase{"Cut", R"("abc)", fail("unexpected end of JSON input")},
        DecodeCase{"CutNumber", "1.", fail("unexpected end of JSON input")},
        DecodeCase{"Number", "12", fail("cannot unmarshal number into value of type string")},
        DecodeCase{"Object", R"({"a":"b"})", fail("cannot unmarshal object into value of type string")},
        DecodeCase{"Bool", "false", fail("cannot unmarshal bool into value of type string")},
        DecodeCase{"TwoValues", R"("a" "b")", fail("invalid character '\"' after top-level value")},
        DecodeCase{"TrailingGarbage", R"("a"x)", fail("invalid character 'x' after top-level value")},
        DecodeCase{"NumberThenDigit", "01", fail("invalid character '1' after top-level value")},
        DecodeCase{"NotJson", "abc", fail("invalid character 'a' looking for beginning of value")}),
    [](const testing::TestParamInfo<DecodeCase>& p) { return p.param.name; });

}  // namespace
}  // namespace platform::json
