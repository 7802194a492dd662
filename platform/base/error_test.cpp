/*
 * Checks that an errno's code is the same from CodeOfErrno and SystemError, and that wrapping
 * keeps the code, joins the texts and leaves the inner error readable as the cause.
 */
#include "platform/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace platform {
namespace {

// EIO and the made-up 123456 both cover the default branch.
TEST(SystemError, CarriesTheCanonicalCodeOfItsErrno) {
    const struct {
        int err;
        StatusCode code;
    } cases[] = {
        {ENOENT, StatusCode::kNotFound},         {EACCES, StatusCode::kPermissionDenied},
        {EPERM, StatusCode::kPermissionDenied},  {EEXIST, StatusCode::kAlreadyExists},
        {EMFILE, StatusCode::kResourceExhausted}, {ENOSPC, StatusCode::kResourceExhausted},
        {EINVAL, StatusCode::kInvalidArgument},  {ENOTDIR, StatusCode::kFailedPrecondition},
        {EAGAIN, StatusCode::kUnavailable},      {ETIMEDOUT, StatusCode::kDeadlineExceeded},
        {ECANCELED, StatusCode::kCancelled},     {EIO, StatusCode::kUnknown},
        {123456, StatusCode::kUnknown},
    };
    for (const auto& c : cases) {
        // Names the errno in a failure message, as all rows share the same two checks.
        SCOPED_TRACE(c.err);
        EXPECT_EQ(CodeOfErrno(c.err), c.code);
        EXPECT_EQ(SystemError("open /x", c.err).code, c.code);
    }
    EXPECT_EQ(SystemError("open /x", ENOENT).text(), "open /x: No such file or directory");
}

TEST(Wrap, KeepsTheInnerCodeAndCause) {
    const Error e = Error::wrap("reading the jobs", Error("gone", StatusCode::kUnavailable));
    EXPECT_EQ(e.text(), "reading the jobs: gone");
    EXPECT_TRUE(e.Is(StatusCode::kUnavailable));
    // ASSERT ends the test here on null, before the next line dereferences the cause.
    ASSERT_NE(e.cause, nullptr);
    EXPECT_EQ(e.cause->text(), "gone");
}

}  // namespace
}  // namespace platform
