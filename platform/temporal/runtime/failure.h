// Errors as Temporal failures and back.
//
// `ToFailure(Error)` gives an application failure: message, our source, the
// error's type and non-retryable flag, and the wrapped error as the cause (Go's
// SDK does the same with a wrapped error, so its text may repeat the cause's).
// A cancellation (IsCanceledError) becomes a canceled failure.
// `FromFailure` keeps message, type, non-retryable flag and the cause chain.
//
// An activity failure as the workflow sees it (`ActivityError`) reads
// "activity error (type: T, scheduledEventID: N, startedEventID: M, identity: I):
// <cause text>"; the failure proto that stands behind it is kept by the
// runtime, so that a run failing with that very error reports the original
// activity failure (ids, retry state, cause) rather than a rebuilt one.
//
// Threads: pure functions; any thread.
#pragma once

#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/temporal/proto/api.h"
#include "temporal/api/failure/v1/message.pb.h"
#include "temporal/api/enums/v1/workflow.pb.h"

namespace platform::temporal {

// The source field of every failure this worker writes.
inline constexpr const char* kFailureSource = "drelk-temporal-cpp";

// `known`: failures received from the server; an error whose text matches
// one's (FailureText) is converted back to exactly that failure.
failurev1::Failure ToFailure(const Error& error, std::span<const failurev1::Failure> known = {});
Error FromFailure(const failurev1::Failure& failure);

// The failure's message followed by ": <cause text>" down the chain (a cause
// text the message already ends with is not repeated).
std::string FailureText(const failurev1::Failure& failure);

// The activity failure of a failed, timed-out or cancelled activity, built
// from the recorded event's fields; `cause` is the last attempt's failure.
failurev1::Failure ActivityFailure(const std::string& activityType, const std::string& activityId,
                                   std::int64_t scheduledEventId, std::int64_t startedEventId,
                                   const std::string& identity, enumsv1::RetryState retryState,
                                   const failurev1::Failure& cause);

}  // namespace platform::temporal
