// Failures as values.
//
// `Error` is the one failure type that crosses our boundaries, as Abseil's
// `Status` is for Google's code: a canonical status code (so callers tell
// NotFound from Unavailable without reading the text), a text, optional
// details, plus the classification a Temporal failure carries (type,
// non-retryable) and the error it wraps. `Result<T>` is
// `std::expected<T, Error>`, as `StatusOr<T>` is. A failed gRPC call is an
// `Error` too (platform/temporal/client/client.h: `RpcFailure`), with the
// call's code and the details the server sent.
//
// Thread safety: a value type; an Error may be copied and read from any
// thread (its cause is shared and immutable).
//
//   Error::wrap("failed to create temporal client", inner)
//
// reads "failed to create temporal client: <inner text>" and keeps `inner` as
// its cause, like Go's `fmt.Errorf("...: %w", err)`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The canonical status codes, numbered as gRPC (and Abseil) number them, so a
// gRPC status converts by value. A plain error is kUnknown.
enum class StatusCode : int {
    kOk = 0,
    kCancelled = 1,
    kUnknown = 2,
    kInvalidArgument = 3,
    kDeadlineExceeded = 4,
    kNotFound = 5,
    kAlreadyExists = 6,
    kPermissionDenied = 7,
    kResourceExhausted = 8,
    kFailedPrecondition = 9,
    kAborted = 10,
    kOutOfRange = 11,
    kUnimplemented = 12,
    kInternal = 13,
    kUnavailable = 14,
    kDataLoss = 15,
    kUnauthenticated = 16,
};

struct Error {
    std::string message;       // the whole text, wrapped errors included
    std::string type;          // failure type ("" for a plain error)
    bool nonRetryable = false;
    StatusCode code = StatusCode::kUnknown;  // of the failed call; a wrap keeps its inner code
    std::string details;                 // machine-readable details (a failed call's serialized google.rpc.Status)
    std::shared_ptr<const Error> cause;  // the wrapped error, if any

    Error() = default;
    explicit Error(std::string msg, StatusCode c = StatusCode::kUnknown) : message(std::move(msg)), code(c) {}

    const std::string& text() const { return message; }
    bool Is(StatusCode c) const { return code == c; }
    bool NotFound() const { return code == StatusCode::kNotFound; }
    bool AlreadyExists() const { return code == StatusCode::kAlreadyExists; }

    // "<context>: <inner text>", with `inner` kept as the cause.
    static Error wrap(std::string_view context, Error inner);
};

// `std::expected<T, Error>` under a name of its own, so that the class itself
// is [[nodiscard]]: a Result dropped unread is a compile error (with
// -Werror), wherever the function that made it was declared. Everything
// std::expected offers works unchanged.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
    Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// A failure to return from a function answering Result: `return fail(...)`.
// The plain form is kUnknown; the named factories carry the canonical code
// (as Abseil's absl::NotFoundError and peers: `return NotFoundError("...")`), so callers decide by code.
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(StatusCode code, std::string msg) {
    return std::unexpected(Error(std::move(msg), code));
}
inline std::unexpected<Error> InvalidArgumentError(std::string msg) { return fail(StatusCode::kInvalidArgument, std::move(msg)); }
inline std::unexpected<Error> NotFoundError(std::string msg) { return fail(StatusCode::kNotFound, std::move(msg)); }
inline std::unexpected<Error> AlreadyExistsError(std::string msg) { return fail(StatusCode::kAlreadyExists, std::move(msg)); }
inline std::unexpected<Error> FailedPreconditionError(std::string msg) {
    return fail(StatusCode::kFailedPrecondition, std::move(msg));
}
inline std::unexpected<Error> PermissionDeniedError(std::string msg) {
    return fail(StatusCode::kPermissionDenied, std::move(msg));
}
inline std::unexpected<Error> ResourceExhaustedError(std::string msg) {
    return fail(StatusCode::kResourceExhausted, std::move(msg));
}
inline std::unexpected<Error> UnavailableError(std::string msg) { return fail(StatusCode::kUnavailable, std::move(msg)); }
inline std::unexpected<Error> DeadlineExceededError(std::string msg) {
    return fail(StatusCode::kDeadlineExceeded, std::move(msg));
}
inline std::unexpected<Error> InternalError(std::string msg) { return fail(StatusCode::kInternal, std::move(msg)); }
inline std::unexpected<Error> DataLossError(std::string msg) { return fail(StatusCode::kDataLoss, std::move(msg)); }
inline std::unexpected<Error> UnimplementedError(std::string msg) { return fail(StatusCode::kUnimplemented, std::move(msg)); }
inline std::unexpected<Error> CancelledError(std::string msg) { return fail(StatusCode::kCancelled, std::move(msg)); }
inline std::unexpected<Error> OutOfRangeError(std::string msg) { return fail(StatusCode::kOutOfRange, std::move(msg)); }

// The canonical code of a failed system call's errno, as Abseil's
// absl::ErrnoToStatusCode maps them (ENOENT: kNotFound, EACCES: kPermissionDenied,
// EMFILE: kResourceExhausted, ...); one it does not know is kUnknown.
StatusCode CodeOfErrno(int err);

// "<what>: <strerror(err)>" with the code of `err`.
Error SystemError(std::string_view what, int err);

}  // namespace platform
