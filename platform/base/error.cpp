/*
 * Joins nested error texts at wrap time, so readers needn't walk the causes.
 */
#include "platform/base/error.h"

namespace platform {

// Moves `inner` last, after its text and code are read; its type, nonRetryable and details stay
// only on the cause.
Error Error::wrap(std::string_view context, Error inner) {
    Error e;
    e.message.reserve(context.size() + 2 + inner.message.size());
    e.message.append(context).append(": ").append(inner.message);
    e.code = inner.code;
    e.cause = std::make_shared<const Error>(std::move(inner));
    return e;
}

}  // namespace platform
