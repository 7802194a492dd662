// One signed POST of an event to one target, through libcurl.
//
//   DeliveryAttempt a = Post(target, "<run id>:ops", eventJson, std::time(nullptr), limits, stop);
//   if (a.outcome == Outcome::Delivered) ...
//
// The body is the event's JSON (style json) or its chat line (style slack);
// headers: content-type application/json, webhook-id, webhook-timestamp,
// webhook-signature, then the target's own. A 2xx answer is delivered, a 410
// means the receiver wants no more (stop retrying), anything else (another
// status, a refused connection, a time limit) is worth retrying. Redirects are
// not followed. Error texts never hold the URL or the secret.
//
// Thread safety: any thread, any number at once (one curl handle per call).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "temporal-service/notify/targets.h"

namespace drelk::notify {

struct DeliveryLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};  // to connect (TLS included)
    std::chrono::milliseconds answer{std::chrono::seconds(30)};   // the whole exchange
};

enum class Outcome { Delivered, Retry, Gone };

struct DeliveryAttempt {
    Outcome outcome = Outcome::Retry;
    long status = 0;    // the HTTP status, 0 when none came
    std::string error{};  // why not delivered: "answered HTTP 500", "Timeout was reached"
};

// The body a target of `style` gets for `eventJson` (EventJson's text).
std::string BodyFor(Style style, std::string_view eventJson);

DeliveryAttempt Post(const Target& target, std::string_view webhookId, std::string_view body, std::int64_t timestamp,
                     const DeliveryLimits& limits, std::stop_token stop);

}  // namespace drelk::notify
