// White-space trimming for text a child program printed.
//
// TrimSpace removes, from both ends, every character with the Unicode
// White_Space property (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Trimming stops at the
// first character from each end that is not white space; a byte that does not
// start or complete valid UTF-8 counts as such a character. Inner white space
// stays. The result is a view into `text`.
//
// Threads: a pure function; any thread.
#pragma once

#include <string_view>

namespace platform::process {

std::string_view TrimSpace(std::string_view text);

}  // namespace platform::process
