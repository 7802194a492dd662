#include "platform/s3/location.h"

#include <gtest/gtest.h>

namespace platform::s3 {
namespace {

struct Case {
    const char* text;
    Location want;       // when `error` is empty
    const char* error;   // a part of the error's text
};

const Location kLocal{.endpoint = "http://127.0.0.1:8333", .bucket = "logs", .prefix = "", .region = "us-east-1"};

Location with(Location l, std::string prefix, std::string region = "us-east-1") {
    l.prefix = std::move(prefix);
    l.region = std::move(region);
    return l;
}

TEST(ParseLocation, Table) {
    const Case cases[] = {
        {"s3://logs?endpoint=http://127.0.0.1:8333", kLocal, ""},
        {"s3://logs/?endpoint=http://127.0.0.1:8333", kLocal, ""},
        {"s3://logs/prod/runs/?endpoint=http://127.0.0.1:8333", with(kLocal, "prod/runs"), ""},
        {"s3://logs/p?region=eu-west-1&endpoint=http://127.0.0.1:8333/", with(kLocal, "p", "eu-west-1"), ""},
        {"s3://logs/p?endpoint=https://[::1]:9000",
         {.endpoint = "https://[::1]:9000", .bucket = "logs", .prefix = "p", .region = "us-east-1"}, ""},
        {"s3://my.logs-1", {.endpoint = "https://s3.us-east-1.amazonaws.com", .bucket = "my.logs-1", .prefix = "", .region = "us-east-1"}, ""},
        {"s3://logs?region=ap-south-2",
         {.endpoint = "https://s3.ap-south-2.amazonaws.com", .bucket = "logs", .prefix = "", .region = "ap-south-2"}, ""},
        {"http://127.0.0.1/logs", {}, "must start with s3://"},
        {"s3://", {}, "bucket name"},
        {"s3://ab", {}, "bucket name"},
        {"s3://Logs", {}, "bucket name"},
        {"s3://-logs", {}, "bucket name"},
        {"s3://logs/a//b", {}, "prefix"},
        {"s3://logs/a/../b", {}, "prefix"},
        {"s3://logs/a b", {}, "prefix"},
        {"s3://logs/a%2Fb", {}, "prefix"},
        {"s3://logs?endpoint=ftp://127.0.0.1", {}, "scheme must be http or https"},
        {"s3://logs?endpoint=127.0.0.1:8333", {}, "endpoint"},
        {"s3://logs?endpoint=http://user:secret@127.0.0.1:8333", {}, "must not carry credentials"},
        {"s3://logs?endpoint=http://127.0.0.1:8333/base", {}, "scheme://host[:port] only"},
        {"s3://logs?endpoint=http://127.0.0.1:1&endpoint=http://127.0.0.1:2", {}, "given twice"},
        {"s3://logs?region=US_EAST", {}, "region"},
        {"s3://logs?bucket=x", {}, "unknown setting 'bucket'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseLocation(c.text);
        if (*c.error == '\0') {
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
            EXPECT_EQ(got.error().code, StatusCode::kInvalidArgument);
            EXPECT_EQ(got.error().text().find("secret"), std::string::npos) << "the value is repeated";
        }
    }
}

TEST(KeyUnder, JoinsThePrefix) {
    EXPECT_EQ(KeyUnder(kLocal, "a/1"), "a/1");
    EXPECT_EQ(KeyUnder(with(kLocal, "prod/runs"), "a/1"), "prod/runs/a/1");
}

}  // namespace
}  // namespace platform::s3
