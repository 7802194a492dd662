/*
 * Turns failed system calls into Error values and adds context to errors as they pass up.
 * SystemError takes its code from CodeOfErrno, and Error::wrap carries that code outward, so a
 * caller several layers up can still decide by code. For example, ENOENT stays kNotFound however
 * often it is wrapped.
 */
#include "platform/base/error.h"

#include <cerrno>
#include <cstring>

namespace platform {

// Abseil's table (absl/status/status.cc), for the errnos a system call of
// ours can answer: platform_base links nothing, as every target links it.
StatusCode CodeOfErrno(int err) {
    // Errnos that share a value on a platform, as EAGAIN and EWOULDBLOCK do on Linux, cannot both
    // be labels: duplicate cases do not compile. Unlisted ones, such as EIO, give kUnknown.
    switch (err) {
        case 0: return StatusCode::kOk;
        case EINVAL: case ENAMETOOLONG: case E2BIG: case EFAULT: case EILSEQ: case ENOTSOCK: case ENOTTY: case ESPIPE:
            return StatusCode::kInvalidArgument;
        case ETIMEDOUT: return StatusCode::kDeadlineExceeded;
        case ENOENT: case ENODEV: case ENXIO: case ESRCH: return StatusCode::kNotFound;
        case EEXIST: case EADDRNOTAVAIL: case EALREADY: return StatusCode::kAlreadyExists;
        case EPERM: case EACCES: case EROFS: return StatusCode::kPermissionDenied;
        case ENOTEMPTY: case EISDIR: case ENOTDIR: case EADDRINUSE: case EBADF: case EBUSY: case ECHILD: case EISCONN:
        case ENOTCONN: case EPIPE: case ETXTBSY:
            return StatusCode::kFailedPrecondition;
        case ENOSPC: case EDQUOT: case EMFILE: case EMLINK: case ENFILE: case ENOBUFS: case ENOMEM:
            return StatusCode::kResourceExhausted;
        case EFBIG: case EOVERFLOW: case ERANGE: return StatusCode::kOutOfRange;
        case ENOSYS: case ENOTSUP: case EAFNOSUPPORT: case EPROTONOSUPPORT: case EXDEV: return StatusCode::kUnimplemented;
        case EAGAIN: case ECONNREFUSED: case ECONNABORTED: case ECONNRESET: case EINTR: case EHOSTUNREACH: case ENETDOWN:
        case ENETUNREACH: return StatusCode::kUnavailable;
        case EDEADLK: case ESTALE: return StatusCode::kAborted;
        case ECANCELED: return StatusCode::kCancelled;
        default: return StatusCode::kUnknown;
    }
}

Error SystemError(std::string_view what, int err) {
    std::string text(what);
    // The text is copied at once, because a later strerror call may overwrite its buffer.
    text.append(": ").append(std::strerror(err));
    return Error(std::move(text), CodeOfErrno(err));
}

Error Error::wrap(std::string_view context, Error inner) {
    Error e;
    // The 2 is for ": "; "reading the jobs" around "gone" needs 16 + 2 + 4 = 22 bytes.
    e.message.reserve(context.size() + 2 + inner.message.size());
    e.message.append(context).append(": ").append(inner.message);
    e.code = inner.code;
    // The move comes last, since the lines above still read inner. Its type, nonRetryable and
    // details are not copied outward; they are reached through cause.
    e.cause = std::make_shared<const Error>(std::move(inner));
    return e;
}

}  // namespace platform
