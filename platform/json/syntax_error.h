// Texts for malformed JSON, worded as Go's encoding/json words them.
//
// Boost.JSON tells that and where a text is malformed, but its error codes are
// coarser than Go's messages ("syntax error" covers most cases) and its
// position inside a literal or a \u escape points at the token rather than at
// the offending byte. Given the position and where the parser stood (from the
// parse events), this works out the offending byte and what was expected
// there. Only the already accepted prefix is looked at, and only on failure.
//
// Threads: a pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::json::detail {

enum class Container { None, Object, Array };

// Where the parser stood when it met the offending byte.
struct ParseContext {
    Container innermost = Container::None;  // innermost open container
    bool afterKey = false;                  // the last complete token was an object key
};

// "invalid character 'x' <what was expected>" for the byte at or near `pos`
// (`pos` < text.size()).
std::string DescribeSyntaxError(std::string_view text, std::size_t pos, ParseContext context);

// `c` quoted as Go quotes a byte in these texts: 'x', '"', '\'', '\n', '\x01'.
std::string QuoteChar(unsigned char c);

}  // namespace platform::json::detail
