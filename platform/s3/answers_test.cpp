/*
 * Feeds literal XML to the two readers, with no server involved. The listing tests cover a full
 * page, a set of bodies that must fail as a whole, and a last page whose token is dropped; the
 * error test covers a real S3 error and two bodies that are none.
 */
#include "platform/s3/answers.h"

#include <gtest/gtest.h>

namespace platform::s3 {
namespace {

TEST(ReadListAnswer, PagesAndEntries) {
    const auto page = ReadListAnswer(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>logs</Name><Prefix>a/</Prefix>
<MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated><NextContinuationToken>tok+/=</NextContinuationToken>
<Contents><Key>a/1 &amp; 2</Key><Size>6</Size><ETag>"e1"</ETag></Contents>
<Contents><Key>a/3</Key><Size>0</Size><ETag>"e2"</ETag></Contents>
<CommonPrefixes><Prefix>a/sub/</Prefix></CommonPrefixes></ListBucketResult>)");
    // Stops the test on failure, since the lines below dereference the page.
    ASSERT_TRUE(page.has_value()) << page.error().text();
    ASSERT_EQ(page->objects.size(), 2u);
    // The parser decodes the XML entity, while the quotes around an ETag stay part of its value.
    EXPECT_EQ(page->objects[0].key, "a/1 & 2");
    EXPECT_EQ(page->objects[0].size, 6u);
    EXPECT_EQ(page->objects[0].etag, "\"e1\"");
    // A size of 0 is valid and differs from a missing Size, which fails the page.
    EXPECT_EQ(page->objects[1].size, 0u);
    EXPECT_EQ(page->commonPrefixes, std::vector<std::string>{"a/sub/"});
    EXPECT_EQ(page->nextContinuationToken, "tok+/=");
}

TEST(ReadListAnswer, RefusesWhatIsNoListing) {
    const char* const bodies[] = {
        "",
        "<ListBucketResult><Contents><Key>a</Key></Contents></ListBucketResult>",     // no size
        "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",   // no key
        "<ListBucketResult><Contents><Key>a</Key><Size>-1</Size></Contents></ListBucketResult>",
        "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",       // no token
        "<Error><Code>AccessDenied</Code></Error>",
        "<ListBucketResult><Contents>",
    };
    for (const char* body : bodies) {
        // Names the body in a failure message, as the loop shares its assertions.
        SCOPED_TRACE(body);
        const auto page = ReadListAnswer(body);
        ASSERT_FALSE(page.has_value());
        EXPECT_EQ(page.error().code, StatusCode::kInternal);
    }
    // The last page: a stale token is not handed on.
    const auto last = ReadListAnswer(
        "<ListBucketResult><IsTruncated>false</IsTruncated><NextContinuationToken>x</NextContinuationToken></ListBucketResult>");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->nextContinuationToken, "");
}

TEST(ReadErrorAnswer, CodeAndMessage) {
    const auto e = ReadErrorAnswer(
        R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>)");
    EXPECT_EQ(e.code, "NoSuchKey");
    EXPECT_EQ(e.message, "The specified key does not exist.");
    // Well-formed XML with another root, then malformed XML: both end in empty fields, not in an
    // exception.
    EXPECT_EQ(ReadErrorAnswer("<html>bad gateway</html>").code, "");
    EXPECT_EQ(ReadErrorAnswer("not xml <").code, "");
}

}  // namespace
}  // namespace platform::s3
