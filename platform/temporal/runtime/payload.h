// Texts as Temporal payloads.
//
// A text travels as one payload with metadata exactly {"encoding": "json/plain"}
// and, as data, the text as one JSON string. Reading accepts:
//   json/plain    one JSON value (white space around it allowed): a string gives
//                 the text, null the empty text, anything else fails
//   binary/null   the empty text
// and fails for every other encoding (binary/plain, json/protobuf, ...) and for
// a payload without an "encoding" entry.
//
// A workflow's argument may also be a record: a json/plain JSON object, which
// reaches the workflow function as its JSON text (EncodeJsonObject,
// DecodeArgument; DecodeTexts reads arguments that way).
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/temporal/proto/api.h"
#include "temporal/api/common/v1/message.pb.h"

namespace platform::temporal {

commonv1::Payload EncodeText(std::string_view text);
Result<std::string> DecodeText(const commonv1::Payload& payload);

// A json/plain payload whose data is `objectJson`, a JSON object's text, as it is.
commonv1::Payload EncodeJsonObject(std::string_view objectJson);
// DecodeText's reading, and a json/plain JSON object gives its JSON text (white
// space around it trimmed).
Result<std::string> DecodeArgument(const commonv1::Payload& payload);

// One payload per text, in order.
commonv1::Payloads EncodeTexts(const std::vector<std::string>& texts);

// Exactly `count` arguments (DecodeArgument): missing payloads give empty texts,
// extra ones are ignored (and not decoded).
Result<std::vector<std::string>> DecodeTexts(const commonv1::Payloads& payloads, std::size_t count);

}  // namespace platform::temporal
