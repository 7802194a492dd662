/*
 * Runs CheckNewJobId over a table that pairs each id with its exact refusal text, or with an empty
 * string when the id must be taken. The length limit is tried on both sides: 1000 - 54 = 946 bytes
 * pass, 947 do not. The id with a NUL is built with its length of 12, or it would end at byte 6.
 */
#include "temporal-service/ids/job_ids.h"

#include <string>

#include <gtest/gtest.h>

namespace drelk {
namespace {

TEST(CheckNewJobId, TakesWhatTheServerMatchesAndRefusesTheRest) {
    struct Case {
        std::string id;
        std::string refusal;  // "" when taken
    } cases[] = {
        {"nightly", ""},
        {"with spaces/and slashes", ""},
        {"a<b>&c", ""},
        {"it's", ""},
        {"d\xc3\xad" "a", ""},
        {"a-", ""},
        {std::string(kMaxJobIdBytes, 'x'), ""},
        {std::string(kMaxJobIdBytes + 1, 'x'), "Invalid job_id: longer than 946 bytes (947 bytes)"},
        {"-help", "Invalid job_id: it must not start with \"-\""},
        {std::string("deploy\0other", 12), "Invalid job_id: a control character (byte 0x00) at byte 6"},
        {"a\nb", "Invalid job_id: a control character (byte 0x0a) at byte 1"},
        {"a\x7f", "Invalid job_id: a control character (byte 0x7f) at byte 1"},
        {"a\"b", "Invalid job_id: '\"' at byte 1 (the server's queries cannot match it)"},
        {"a\\b", "Invalid job_id: '\\\\' at byte 1 (the server's queries cannot match it)"},
    };
    for (const Case& c : cases) {
        // Names the id in a failure message, as the cases share the same checks.
        SCOPED_TRACE(c.id);
        auto checked = CheckNewJobId(c.id);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << checked.error().text();
        } else {
            // Ends the whole test if the id was taken, since there is then no error to read below.
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().text(), c.refusal);
            EXPECT_TRUE(checked.error().Is(platform::StatusCode::kInvalidArgument));
        }
    }
}

}  // namespace
}  // namespace drelk
