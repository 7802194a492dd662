#include "platform/temporal/client/client.h"

#include <gtest/gtest.h>

namespace platform::temporal {
namespace {

TEST(RequestId, IsAVersion4Uuid) {
    std::string a = NewRequestId(), b = NewRequestId();
    ASSERT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
}

TEST(TransientCodes, RetryOnlyWhatMayPass) {
    struct Case {
        grpc::StatusCode code;
        std::string_view message;
        bool transient;
    };
    const Case cases[] = {
        {grpc::StatusCode::UNAVAILABLE, "connection refused", true},
        {grpc::StatusCode::RESOURCE_EXHAUSTED, "rate limited", true},
        {grpc::StatusCode::RESOURCE_EXHAUSTED, "grpc: received message larger than max", false},
        {grpc::StatusCode::ABORTED, "", true},
        {grpc::StatusCode::UNKNOWN, "", true},
        {grpc::StatusCode::INTERNAL, "", true},
        {grpc::StatusCode::INVALID_ARGUMENT, "", false},
        {grpc::StatusCode::NOT_FOUND, "", false},
        {grpc::StatusCode::ALREADY_EXISTS, "", false},
        {grpc::StatusCode::FAILED_PRECONDITION, "", false},
        {grpc::StatusCode::DEADLINE_EXCEEDED, "", false},
        {grpc::StatusCode::CANCELLED, "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsTransient(c.code, c.message), c.transient) << static_cast<int>(c.code);
}

}  // namespace
}  // namespace platform::temporal
