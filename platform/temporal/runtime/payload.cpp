/*
 * Converts between texts and payloads by setting or checking the "encoding" metadata entry and
 * writing or reading the data as JSON. Decoding of argument lists runs from DecodeTexts through
 * DecodeArgument, which handles JSON objects itself and leaves every other payload to DecodeText.
 * Failures come back as error results, with the argument's position added for lists.
 */
#include "platform/temporal/runtime/payload.h"

#include <boost/json/parser.hpp>
#include <fmt/format.h>

#include "platform/json/escape.h"
#include "platform/json/text_reader.h"

namespace platform::temporal {

namespace {
constexpr const char* kEncoding = "encoding";
constexpr const char* kJsonPlain = "json/plain";
constexpr const char* kBinaryNull = "binary/null";
}  // namespace

commonv1::Payload EncodeText(std::string_view text) {
    commonv1::Payload p;
    (*p.mutable_metadata())[kEncoding] = kJsonPlain;
    p.set_data(json::JsonString(text));
    return p;
}

Result<std::string> DecodeText(const commonv1::Payload& payload) {
    auto it = payload.metadata().find(kEncoding);
    if (it == payload.metadata().end()) return InvalidArgumentError("payload has no encoding");
    const std::string& encoding = it->second;
    if (encoding == kBinaryNull) return std::string();
    if (encoding != kJsonPlain) {
        return InvalidArgumentError(fmt::format("payload encoding {} cannot be read into a text", encoding));
    }
    auto text = json::DecodeJsonText(payload.data());
    if (!text) return fail(Error::wrap("payload is not a JSON text", text.error()));
    return text;
}

// The text is stored unchecked, so malformed JSON surfaces only when DecodeArgument parses it;
// DecodeText does not accept an object.
commonv1::Payload EncodeJsonObject(std::string_view objectJson) {
    commonv1::Payload p;
    (*p.mutable_metadata())[kEncoding] = kJsonPlain;
    p.set_data(std::string(objectJson));
    return p;
}

Result<std::string> DecodeArgument(const commonv1::Payload& payload) {
    const std::string& data = payload.data();
    const auto first = data.find_first_not_of(" \t\r\n");
    auto it = payload.metadata().find(kEncoding);
    // The npos test must come first, since empty or all-blank data has no character to index.
    const bool object = first != std::string::npos && data[first] == '{' && it != payload.metadata().end() &&
                        it->second == kJsonPlain;
    if (!object) return DecodeText(payload);
    // The parser only validates: its value is dropped and the original text returned, so key order
    // and number spelling survive.
    boost::json::parser parser;
    boost::json::error_code ec;
    parser.write(data.data(), data.size(), ec);
    if (ec) return InvalidArgumentError(fmt::format("payload is not one JSON object: {}", ec.message()));
    // Cannot be npos, because first already found a non-blank character. For two spaces, {"a":1}
    // and a newline, first is 2 and last is 8, giving 7 characters.
    const auto last = data.find_last_not_of(" \t\r\n");
    return data.substr(first, last - first + 1);
}

commonv1::Payloads EncodeTexts(const std::vector<std::string>& texts) {
    commonv1::Payloads ps;
    for (const auto& t : texts) *ps.add_payloads() = EncodeText(t);
    return ps;
}

Result<std::vector<std::string>> DecodeTexts(const commonv1::Payloads& payloads, std::size_t count) {
    std::vector<std::string> texts(count);
    // With count 3 and one payload, only texts[0] is decoded and the other two stay empty.
    for (std::size_t i = 0; i < count && i < static_cast<std::size_t>(payloads.payloads_size()); ++i) {
        auto t = DecodeArgument(payloads.payloads(static_cast<int>(i)));
        if (!t) return fail(Error::wrap(fmt::format("argument {}", i + 1), t.error()));
        texts[i] = std::move(*t);
    }
    return texts;
}

}  // namespace platform::temporal
