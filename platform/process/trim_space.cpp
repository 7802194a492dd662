#include "platform/process/trim_space.h"

#include <array>

namespace platform::process {
namespace {

// Written by hand: the libraries at hand (std, Boost.Algorithm, Boost.Locale)
// either know only ASCII/locale classes or trim code points of their own choice,
// and none stops at an invalid byte. Matching whole UTF-8 encodings is enough:
// every white-space encoding begins with a lead byte, so a prefix (or suffix)
// equal to one of them is exactly a decoded white-space character at that end,
// and anything else, valid or not, is where trimming stops.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000-U+200A
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

std::size_t leadingSpace(std::string_view text) {
    for (std::string_view ws : kWhiteSpace) {
        if (text.starts_with(ws)) return ws.size();
    }
    return 0;
}

std::size_t trailingSpace(std::string_view text) {
    for (std::string_view ws : kWhiteSpace) {
        if (text.ends_with(ws)) return ws.size();
    }
    return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
    while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

}  // namespace platform::process
