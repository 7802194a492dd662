/*
 * Checks text for well-formed UTF-8 and replaces the bytes that break it with U+FFFD. Checking and
 * repairing both step through the text by the length of the sequence at its front, where 0 means
 * that no well-formed sequence starts there. Text that passes the check is moved through without
 * being rebuilt.
 */
#include "platform/json/utf8.h"

namespace platform::json {

namespace {

constexpr bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::size_t Utf8SequenceLength(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    // The second byte's range depends on the lead byte: it excludes overlong
    // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The size is tested first, so p[1] is read only if it exists: E2 82 alone needs three bytes,
    // has two, and gives 0.
    if (s.size() < len || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if (!isContinuation(p[i])) return 0;
    }
    return len;
}

bool IsValidUtf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = Utf8SequenceLength(s.substr(i));
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string ToValidUtf8(std::string&& s) {
    if (IsValidUtf8(s)) return std::move(s);
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    // Each replaced byte grows by two, so the spare 8 bytes cover four replacements before the
    // string has to reallocate.
    out.reserve(s.size() + 8);
    std::string_view rest = s;
    while (!rest.empty()) {
        std::size_t len = Utf8SequenceLength(rest);
        // Only one byte is skipped, so the next one is tried afresh: E2 82 7A gives U+FFFD twice
        // and then z.
        if (len == 0) {
            out.append(kReplacement);
            len = 1;
        } else {
            out.append(rest.substr(0, len));
        }
        rest.remove_prefix(len);
    }
    return out;
}

}  // namespace platform::json
