// Standard Webhooks signatures: HMAC-SHA256 over "<id>.<timestamp>.<body>"
// with the target's key, sent as "v1,<base64>" in `webhook-signature`, beside
// `webhook-id` and `webhook-timestamp` (Unix seconds).
//
//   std::string sig = Signature(key, "run-3f2a:ops", 1614265330, body);
//
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drelk::notify {

std::string Signature(std::string_view key, std::string_view id, std::int64_t timestamp, std::string_view body);

}  // namespace drelk::notify
