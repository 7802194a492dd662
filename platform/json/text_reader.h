// Strict reading of JSON texts the way Go's encoding/json reads them.
//
// `ReadTextFields` reads a request body into a record made of text fields, as
// Go's json.Decoder reads one value into a struct of strings:
//   - only the first JSON value counts; whatever follows it is not looked at;
//   - an empty or all-white-space body fails with "EOF", a body that ends
//     inside the value with "unexpected EOF", malformed JSON with a text that
//     names the offending character and what was expected there
//     ("invalid character 'x' looking for beginning of value");
//   - the whole value is checked before any field is filled, so malformed JSON
//     is reported as such even after a value of the wrong type;
//   - keys match a field's key exactly, else without regard to letter case
//     (Go's folding, for ASCII field names: also U+212A KELVIN SIGN matches
//     K and U+017F LONG S matches S);
//     unknown keys are skipped and the last occurrence of a field wins;
//   - null leaves a field (or, at the top, the whole record) as it was;
//   - a value of another JSON type fails, naming the first such value:
//     "cannot unmarshal number into field job_id of type string", or for the
//     whole record "cannot unmarshal array into value of type JobRequest";
//   - a whole-number field (Go's int) takes a number literal that is a whole
//     number within 64 bits; any other number fails with its literal
//     ("cannot unmarshal number 1.5 into field limit of type int");
//   - escapes are decoded; bad UTF-8 bytes and lone surrogates become U+FFFD;
//   - a value field takes a value of any JSON type (null included) as it is,
//     for a reader of its own (a record's optional settings), so that the body
//     is parsed once whatever it holds.
// One deliberate limit: nesting deeper than 1000 levels fails ("exceeded max
// depth"); Go allows 10000, which would cost the parser about a megabyte of
// the calling thread's stack.
//
// `DecodeJsonText` reads data that must be exactly one JSON string (or null)
// with optional white space around it, as json.Unmarshal into a string does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "platform/base/error.h"

namespace platform::json {

// One field of a record: its JSON key and where its value goes. A field with
// `number` set is a whole-number field, one with `value` set a value field
// (left empty when its key is absent); only one of the three is used.
struct TextField {
    std::string_view key;  // ASCII
    std::string* target;
    std::int64_t* number = nullptr;
    std::optional<boost::json::value>* value = nullptr;
};

// Reads the first JSON value of `body` into `fields`; `recordName` names the
// record in failure texts. On failure no field has been changed.
Result<> ReadTextFields(std::string_view body, std::span<const TextField> fields,
                        std::string_view recordName);

// The text held by `data`: a JSON string gives its text, null the empty text;
// any other value, trailing bytes other than white space, or data that is not
// JSON is a failure.
Result<std::string> DecodeJsonText(std::string_view data);

}  // namespace platform::json
