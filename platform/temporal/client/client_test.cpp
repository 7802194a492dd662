/*
 * Checks three pieces of client.h that need no server: the request id format, the choice of which
 * failures are retried, and the Error built from a failed RPC. The last two meet in the retry
 * table, which puts every row through both IsTransient overloads.
 */
#include "platform/temporal/client/client.h"

#include <gtest/gtest.h>

namespace platform::temporal {
namespace {

TEST(RequestId, IsAVersion4Uuid) {
    std::string a = NewRequestId(), b = NewRequestId();
    ASSERT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a[14], '4');
    // The character at 19 holds the UUID variant: its top two bits are 10, which leaves only 8, 9,
    // a and b.
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
}

TEST(TransientCodes, RetryOnlyWhatMayPass) {
    struct Case {
        grpc::StatusCode code;
        std::string_view message;
        bool transient;
    };
    // The two RESOURCE_EXHAUSTED rows differ only in message, so the text decides there.
    // DEADLINE_EXCEEDED is false, so retrying an attempt that ran out of attemptTimeout must be
    // decided outside IsTransient.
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
    for (const Case& c : cases) {
        EXPECT_EQ(IsTransient(c.code, c.message), c.transient) << static_cast<int>(c.code);
        // A failed call's Error decides the same, its text now worded with the code.
        EXPECT_EQ(IsTransient(RpcFailure(c.code, c.message)), c.transient) << static_cast<int>(c.code);
    }
}

TEST(RpcFailure, IsAnErrorWithTheCallsCodeTextAndDetails) {
    // The details go in as raw bytes and must come out unchanged.
    const Error e = RpcFailure(grpc::StatusCode::NOT_FOUND, "schedule not found", "\x08\x05");
    EXPECT_EQ(e.text(), "rpc error: code = NotFound desc = schedule not found");
    EXPECT_EQ(e.code, StatusCode::kNotFound);
    EXPECT_TRUE(e.NotFound());
    EXPECT_FALSE(e.AlreadyExists());
    EXPECT_EQ(e.details, "\x08\x05");
    // A wrap keeps the code, so callers still decide by it.
    EXPECT_TRUE(Error::wrap("failed to describe", e).NotFound());
}

}  // namespace
}  // namespace platform::temporal
