// UTF-8 validity as Go's unicode/utf8 sees it.
//
// A sequence is valid when it is the shortest encoding of a code point in
// U+0000..U+10FFFF that is not a surrogate. Every byte that does not start a
// valid sequence counts as one bad byte on its own, which is how both the JSON
// writer (one "\ufffd" per bad byte) and the reader (one U+FFFD per bad byte)
// treat broken text.
//
// Written by hand: neither the standard library nor Boost offers a public
// per-sequence validator with these byte-by-byte replacement semantics.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::json {

// Length (1 to 4) of the valid UTF-8 sequence at the start of `s`, or 0 when
// its first byte does not start one (or `s` is empty).
std::size_t Utf8SequenceLength(std::string_view s) noexcept;

// Whether all of `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s) noexcept;

// `s` with every byte that is not part of a valid sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string&& s);

}  // namespace platform::json
