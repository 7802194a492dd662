#include "platform/json/escape.h"

#include <array>
#include <cstdint>

#include "platform/json/utf8.h"

namespace platform::json {

namespace {

// Per ASCII byte: its escape, or an empty view when it is written as is.
// Bytes from 0x80 up are looked at as UTF-8 sequences instead.
struct AsciiEscapes {
    std::array<std::array<char, 6>, 128> text{};
    std::array<std::uint8_t, 128> size{};

    constexpr AsciiEscapes() {
        constexpr char hex[] = "0123456789abcdef";
        for (unsigned b = 0; b < 0x20; ++b) {
            text[b] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
            size[b] = 6;
        }
        for (unsigned char b : {'<', '>', '&'}) {
            text[b] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
            size[b] = 6;
        }
        const std::pair<char, char> shortForms[] = {
            {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
        for (auto [b, letter] : shortForms) {
            text[static_cast<unsigned char>(b)] = {'\\', letter};
            size[static_cast<unsigned char>(b)] = 2;
        }
    }

    std::string_view of(unsigned char b) const { return {text[b].data(), size[b]}; }
};

constexpr AsciiEscapes kAsciiEscapes;

// The escape for a non-ASCII position, or an empty view when the sequence
// of `len` bytes at `p` (0 for a bad byte) is copied as is.
std::string_view nonAsciiEscape(const unsigned char* p, std::size_t len) {
    if (len == 0) return "\\ufffd";
    if (len == 3 && p[0] == 0xE2 && p[1] == 0x80) {
        if (p[2] == 0xA8) return "\\u2028";
        if (p[2] == 0xA9) return "\\u2029";
    }
    return {};
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < n) {
        // Tight loop over the common case: ASCII that needs no escape.
        while (i < n && p[i] < 0x80 && kAsciiEscapes.size[p[i]] == 0) ++i;
        if (i == n) break;
        const unsigned char b = p[i];
        std::string_view escape;
        std::size_t step = 1;
        if (b < 0x80) {
            escape = kAsciiEscapes.of(b);
        } else {
            const std::size_t len = Utf8SequenceLength(text.substr(i));
            escape = nonAsciiEscape(p + i, len);
            step = len == 0 ? 1 : len;
        }
        if (escape.empty()) {
            i += step;
            continue;
        }
        out.append(text.data() + runStart, i - runStart);
        out.append(escape);
        i += step;
        runStart = i;
    }
    out.append(text.data() + runStart, n - runStart);
    out.push_back('"');
}

std::string JsonString(std::string_view text) {
    std::string out;
    AppendJsonString(out, text);
    return out;
}

}  // namespace platform::json
