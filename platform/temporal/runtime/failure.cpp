/*
 * Converts between the runtime's Error chain and Temporal's nested Failure messages. FromFailure
 * puts the text of the whole chain below it into each Error's message and keeps the causes as
 * well. ToFailure goes the other way and first looks for a known failure whose FailureText equals
 * that message. FailureText is therefore the shared key: if its format changes in one direction
 * only, a server failure is rebuilt instead of returned whole.
 */
#include "platform/temporal/runtime/failure.h"

#include <fmt/format.h>

#include "platform/temporal/runtime/workflow.h"

namespace platform::temporal {

bool IsCanceledError(const Error& e) {
    // Walks the causes too, so a cancellation wrapped in other errors still counts.
    for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
        if (p->type == kCanceledErrorType) return true;
    }
    return false;
}

std::string FailureText(const failurev1::Failure& failure) {
    std::string text = failure.message();
    if (failure.has_cause()) {
        std::string inner = FailureText(failure.cause());
        // The size test must come first, because the unsigned subtraction below would wrap.
        // Message "a: b" over cause "b" counts as repeated (4 >= 3, ": " at index 1), while "b"
        // over "b" becomes "b: b".
        bool repeated = text.size() >= inner.size() + 2 && text.ends_with(inner) &&
                        text.compare(text.size() - inner.size() - 2, 2, ": ") == 0;
        if (text.empty()) {
            text = std::move(inner);
        } else if (!repeated && !inner.empty()) {
            text.append(": ").append(inner);
        }
    }
    return text;
}

failurev1::Failure ToFailure(const Error& error, std::span<const failurev1::Failure> known) {
    // The recursion for causes passes `known` on, so a wrapped server failure is also restored
    // whole.
    for (const failurev1::Failure& f : known) {
        if (FailureText(f) == error.message) return f;
    }
    failurev1::Failure f;
    f.set_message(error.message);
    f.set_source(kFailureSource);
    if (error.type == kCanceledErrorType) {
        f.mutable_canceled_failure_info();
    } else {
        auto* info = f.mutable_application_failure_info();
        info->set_type(error.type);
        info->set_non_retryable(error.nonRetryable);
    }
    if (error.cause) *f.mutable_cause() = ToFailure(*error.cause, known);
    return f;
}

Error FromFailure(const failurev1::Failure& failure) {
    // Message "a" with cause "b" gives an Error "a: b" whose cause is "b"; converted back,
    // FailureText still reads "a: b".
    Error e(FailureText(failure));
    if (failure.has_application_failure_info()) {
        e.type = failure.application_failure_info().type();
        e.nonRetryable = failure.application_failure_info().non_retryable();
    } else if (failure.has_canceled_failure_info()) {
        e.type = std::string(kCanceledErrorType);
    }
    if (failure.has_cause()) e.cause = std::make_shared<const Error>(FromFailure(failure.cause()));
    return e;
}

failurev1::Failure ActivityFailure(const std::string& activityType, const std::string& activityId,
                                   std::int64_t scheduledEventId, std::int64_t startedEventId,
                                   const std::string& identity, enumsv1::RetryState retryState,
                                   const failurev1::Failure& cause) {
    failurev1::Failure f;
    // The event ids in the text keep failures of two activities of one type apart when ToFailure
    // compares texts.
    f.set_message(fmt::format("activity error (type: {}, scheduledEventID: {}, startedEventID: {}, identity: {})",
                              activityType, scheduledEventId, startedEventId, identity));
    f.set_source(kFailureSource);
    auto* info = f.mutable_activity_failure_info();
    info->set_scheduled_event_id(scheduledEventId);
    info->set_started_event_id(startedEventId);
    info->set_identity(identity);
    info->mutable_activity_type()->set_name(activityType);
    info->set_activity_id(activityId);
    info->set_retry_state(retryState);
    *f.mutable_cause() = cause;
    return f;
}

}  // namespace platform::temporal
