#include "platform/json/syntax_error.h"

#include <optional>

namespace platform::json::detail {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

std::string invalid(unsigned char c, std::string_view expected) {
    std::string text = "invalid character ";
    text.append(QuoteChar(c)).append(" ").append(expected);
    return text;
}

// Whether `pos` lies inside a string of the accepted prefix, and the backslash
// of the last escape seen in that string.
struct StringState {
    bool inString = false;
    std::size_t escapeAt = std::string_view::npos;
};

StringState stringStateAt(std::string_view text, std::size_t pos) {
    StringState s;
    for (std::size_t i = 0; i < pos; ++i) {
        const char c = text[i];
        if (!s.inString) {
            if (c == '"') s = StringState{true, std::string_view::npos};
            continue;
        }
        if (c == '"') {
            s.inString = false;
        } else if (c == '\\') {
            s.escapeAt = i;
            ++i;  // the escape letter
            // The parser may report a bad \u digit a little late; stop at it
            // so that it is never taken for a quote or another escape.
            if (i < pos && text[i] == 'u') {
                int digits = 0;
                while (digits < 4 && i + 1 < pos && isHex(text[i + 1])) {
                    ++i;
                    ++digits;
                }
                if (digits < 4 && i + 1 < pos) return s;
            }
        }
    }
    return s;
}

std::string inStringError(std::string_view text, std::size_t pos, std::size_t escapeAt) {
    if (escapeAt == std::string_view::npos || pos > escapeAt + 5) {
        return invalid(static_cast<unsigned char>(text[pos]), "in string literal");
    }
    // The parser may point at the 'u' itself for a bad first digit.
    if (text[escapeAt + 1] == 'u') {
        std::size_t bad = escapeAt + 2;
        while (bad < text.size() && bad < escapeAt + 6 && isHex(text[bad])) ++bad;
        if (bad >= text.size()) bad = pos;
        return invalid(static_cast<unsigned char>(text[bad]), "in \\u hexadecimal character escape");
    }
    if (escapeAt + 1 == pos) return invalid(static_cast<unsigned char>(text[pos]), "in string escape code");
    return invalid(static_cast<unsigned char>(text[pos]), "in string literal");
}

// The last byte before `pos` that is not white space, if any.
std::optional<char> previousSignificant(std::string_view text, std::size_t pos) {
    std::size_t i = text.substr(0, pos).find_last_not_of(kWhiteSpace);
    if (i == std::string_view::npos) return std::nullopt;
    return text[i];
}

bool valueMayStartAt(std::string_view text, std::size_t pos, ParseContext context) {
    std::optional<char> q = previousSignificant(text, pos);
    if (!q || *q == '[' || *q == ':') return true;
    return *q == ',' && context.innermost == Container::Array;
}

// The parser reports a misspelt true, false or null at its first letter; Go
// names the first letter that differs.
std::optional<std::string> literalError(std::string_view text, std::size_t pos, ParseContext context) {
    std::size_t start = pos;
    while (start > 0 && isLower(text[start - 1])) --start;
    std::string_view word;
    switch (text[start]) {
        case 't': word = "true"; break;
        case 'f': word = "false"; break;
        case 'n': word = "null"; break;
        default: return std::nullopt;
    }
    if (!valueMayStartAt(text, start, context)) return std::nullopt;
    for (std::size_t k = 1; k < word.size() && start + k < text.size(); ++k) {
        if (text[start + k] != word[k]) {
            std::string expected = "in literal ";
            expected.append(word).append(" (expecting '").append(1, word[k]).append("')");
            return invalid(static_cast<unsigned char>(text[start + k]), expected);
        }
    }
    return std::nullopt;
}

// Outside strings, '.', '+', '-' and an 'e' after a digit occur only inside
// numbers, so the byte before the offending one tells which part of a number
// was cut short.
std::optional<std::string_view> numberContext(std::string_view text, std::size_t pos) {
    if (pos == 0) return std::nullopt;
    const char p = text[pos - 1];
    const bool afterExponentMark = pos >= 2 && (text[pos - 2] == 'e' || text[pos - 2] == 'E');
    if (p == '.') return "after decimal point in numeric literal";
    if ((p == 'e' || p == 'E') && pos >= 2 && isDigit(text[pos - 2])) return "in exponent of numeric literal";
    if (p == '+' || (p == '-' && afterExponentMark)) return "in exponent of numeric literal";
    if (p == '-') return "in numeric literal";
    return std::nullopt;
}

std::string_view structuralContext(std::string_view text, std::size_t pos, ParseContext context) {
    std::optional<char> q = previousSignificant(text, pos);
    if (!q || *q == '[' || *q == ':') return "looking for beginning of value";
    if (*q == '{') return "looking for beginning of object key string";
    if (*q == ',') {
        return context.innermost == Container::Object ? "looking for beginning of object key string"
                                                      : "looking for beginning of value";
    }
    // A key or a whole value ended just before.
    switch (context.innermost) {
        case Container::Array: return "after array element";
        case Container::Object: return context.afterKey ? "after object key" : "after object key:value pair";
        case Container::None: break;
    }
    return "after top-level value";
}

}  // namespace

std::string DescribeSyntaxError(std::string_view text, std::size_t pos, ParseContext context) {
    if (pos >= text.size()) return "unexpected EOF";
    StringState s = stringStateAt(text, pos);
    if (s.inString) return inStringError(text, pos, s.escapeAt);
    if (auto literal = literalError(text, pos, context)) return std::move(*literal);
    const auto c = static_cast<unsigned char>(text[pos]);
    if (auto number = numberContext(text, pos)) return invalid(c, *number);
    return invalid(c, structuralContext(text, pos, context));
}

std::string QuoteChar(unsigned char c) {
    constexpr char hex[] = "0123456789abcdef";
    if (c == '\'') return R"('\'')";
    if (c == '"') return R"('"')";
    std::string q = "'";
    switch (c) {
        case '\\': q += R"(\\)"; break;
        case '\a': q += R"(\a)"; break;
        case '\b': q += R"(\b)"; break;
        case '\f': q += R"(\f)"; break;
        case '\n': q += R"(\n)"; break;
        case '\r': q += R"(\r)"; break;
        case '\t': q += R"(\t)"; break;
        case '\v': q += R"(\v)"; break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                q += static_cast<char>(c);
            } else if (c < 0x80) {
                q.append(R"(\x)").append(1, hex[c >> 4]).append(1, hex[c & 0xF]);
            } else if (c <= 0xA0 || c == 0xAD) {
                // Go quotes the byte as the code point U+0080..U+00FF; these
                // are the ones it does not count as printable.
                q.append(R"(\u00)").append(1, hex[c >> 4]).append(1, hex[c & 0xF]);
            } else {
                q += static_cast<char>(0xC0 | (c >> 6));
                q += static_cast<char>(0x80 | (c & 0x3F));
            }
    }
    q += '\'';
    return q;
}

}  // namespace platform::json::detail
