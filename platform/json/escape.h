// Writing texts as JSON strings, escaped the way Go's encoding/json does with
// HTML escaping on:
//
//   "  \  -> \" \\          U+0008 U+000C \n \r \t -> \b \f \n \r \t
//   other bytes below 0x20 -> \u00xx (lowercase hex)
//   <  >  &                 -> \u003c \u003e \u0026
//   U+2028 U+2029           -> \u2028 \u2029
//   each byte that is not part of valid UTF-8 -> \ufffd
//   everything else (U+007F and all other non-ASCII) is copied unchanged.
//
// Every answer body and every payload goes through here, so runs of plain
// bytes are copied at once and nothing is allocated per character.
//
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::json {

// Appends `text` to `out` as one quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// `text` as one quoted JSON string.
std::string JsonString(std::string_view text);

}  // namespace platform::json
