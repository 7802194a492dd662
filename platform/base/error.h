// Failures as values.
//
// `Error` is the one failure type that crosses our boundaries: a text, plus the
// optional classification a Temporal failure carries (type, non-retryable) and
// the error it wraps. `Result<T>` is `std::expected<T, Error>`.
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

struct Error {
    std::string message;       // the whole text, wrapped errors included
    std::string type;          // failure type ("" for a plain error)
    bool nonRetryable = false;
    std::shared_ptr<const Error> cause;  // the wrapped error, if any

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    const std::string& text() const { return message; }

    // "<context>: <inner text>", with `inner` kept as the cause.
    static Error wrap(std::string_view context, Error inner);
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace platform
