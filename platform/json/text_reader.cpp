#include "platform/json/text_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/json/syntax_error.h"
#include "platform/json/utf8.h"

namespace platform::json {

namespace {

namespace bj = boost::json;
using detail::Container;

constexpr std::string_view kWhiteSpace = " \t\r\n";
constexpr std::size_t kMaxDepth = 1000;

// What the top-level value is read into.
enum class Target { Record, Text };

// Go's case-insensitive key match (bytes.EqualFold) for an ASCII field name:
// ASCII letters fold to upper case, and the only non-ASCII letters that share
// a simple case-fold orbit with an ASCII letter fold onto it. No other
// non-ASCII letter can match.
struct NonAsciiFold {
    std::string_view utf8;
    char ascii;
};
constexpr NonAsciiFold kNonAsciiFolds[] = {
    {"\u212A", 'K'},  // KELVIN SIGN
    {"\u017F", 'S'},  // LATIN SMALL LETTER LONG S
};

char foldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFold(std::string_view key, std::string_view fieldKey) {
    for (char want : fieldKey) {
        if (key.empty()) return false;
        char got = key.front();
        std::size_t size = 1;
        if (static_cast<unsigned char>(got) >= 0x80) {
            const NonAsciiFold* fold = nullptr;
            for (const NonAsciiFold& f : kNonAsciiFolds) {
                if (key.starts_with(f.utf8)) fold = &f;
            }
            if (fold == nullptr) return false;
            got = fold->ascii;
            size = fold->utf8.size();
        }
        if (foldAscii(got) != foldAscii(want)) return false;
        key.remove_prefix(size);
    }
    return key.empty();
}

// Parse events of Boost.JSON's basic_parser. It keeps the latest string of
// each field, the latest value of each value field (built on a value stack as
// Boost.JSON's own parser builds one) and the first type mismatch; fields are
// filled only after the whole value has been accepted.
class FieldCollector {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    FieldCollector(Target target, std::span<const TextField> fields, std::string_view typeName)
        : target_(target),
          fields_(fields),
          typeName_(typeName),
          values_(fields.size()),
          numbers_(fields.size()),
          kept_(fields.size()) {}

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_object_begin(bj::error_code&) {
        valueSeen("object");
        open_.push_back(Container::Object);
        return true;
    }
    bool on_object_end(std::size_t n, bj::error_code&) {
        if (keeping_) stack_->push_object(n);
        return close();
    }
    bool on_array_begin(bj::error_code&) {
        valueSeen("array");
        open_.push_back(Container::Array);
        return true;
    }
    bool on_array_end(std::size_t n, bj::error_code&) {
        if (keeping_) stack_->push_array(n);
        return close();
    }

    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (open_.size() == 1 || keeping_) scratch_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        if (keeping_) {
            scratch_.append(s.data(), s.size());
            stack_->push_key(ToValidUtf8(std::move(scratch_)));
            scratch_.clear();
        } else if (open_.size() == 1) {
            scratch_.append(s.data(), s.size());
            field_ = matchField(scratch_);
            scratch_.clear();
        }
        afterKey_ = true;
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (wantsString() || keeping_ || (inMatchedField() && afterKey_ && valueField())) scratch_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        valueSeen("string");
        if (keeping_) {
            scratch_.append(s.data(), s.size());
            stack_->push_string(ToValidUtf8(std::move(scratch_)));
            scratch_.clear();
            return scalarKept();
        }
        if (wantsString()) {
            scratch_.append(s.data(), s.size());
            std::string text = ToValidUtf8(std::move(scratch_));
            scratch_.clear();
            if (open_.empty()) text_ = std::move(text);
            else values_[static_cast<std::size_t>(field_)] = std::move(text);
        }
        return true;
    }

    bool on_number_part(bj::string_view s, bj::error_code&) {
        if (wantsNumber()) scratch_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t v, bj::string_view s, bj::error_code&) {
        return keptScalar([&] { stack_->push_int64(v); }) || number(s, v);
    }
    bool on_uint64(std::uint64_t v, bj::string_view s, bj::error_code&) {
        return keptScalar([&] { stack_->push_uint64(v); }) || number(s, std::nullopt);
    }
    bool on_double(double v, bj::string_view s, bj::error_code&) {
        return keptScalar([&] { stack_->push_double(v); }) || number(s, std::nullopt);
    }
    bool on_bool(bool v, bj::error_code&) { return keptScalar([&] { stack_->push_bool(v); }) || scalar("bool"); }
    bool on_null(bj::error_code&) {
        if (keptScalar([&] { stack_->push_null(); })) return true;
        afterKey_ = false;
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

    detail::ParseContext context() const {
        return {open_.empty() ? Container::None : open_.back(), afterKey_};
    }
    const std::string& mismatch() const { return mismatch_; }

    void storeFields() {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].value != nullptr) {
                if (kept_[i]) *fields_[i].value = std::move(*kept_[i]);
            } else if (fields_[i].number != nullptr) {
                if (numbers_[i]) *fields_[i].number = *numbers_[i];
            } else if (values_[i]) {
                *fields_[i].target = std::move(*values_[i]);
            }
        }
    }
    std::string takeText() { return std::move(text_); }

    // Back to the state before the first event, for parsing again.
    void restart() { *this = FieldCollector(target_, fields_, typeName_); }

private:
    int matchField(std::string_view key) const {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key == key) return static_cast<int>(i);
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (equalFold(key, fields_[i].key)) return static_cast<int>(i);
        }
        return -1;
    }

    bool inMatchedField() const { return open_.size() == 1 && open_.front() == Container::Object && field_ >= 0; }

    const TextField& field() const { return fields_[static_cast<std::size_t>(field_)]; }
    bool numberField() const { return field().number != nullptr; }
    bool valueField() const { return field().value != nullptr; }
    bool wantsString() const {
        return (open_.empty() && target_ == Target::Text) || (inMatchedField() && !numberField() && !valueField());
    }
    bool wantsNumber() const { return inMatchedField() && numberField(); }

    // A value field's value: it starts at the field's member (valueSeen) and
    // ends with the scalar or container that closes back to that level.
    void startKept() {
        if (!stack_) stack_ = std::make_unique<bj::value_stack>();  // only bodies with such a field pay for it
        stack_->reset();
        keeping_ = true;
    }
    void endKeptIfDone() {
        if (!keeping_ || open_.size() != 1) return;
        keeping_ = false;
        kept_[static_cast<std::size_t>(field_)] = stack_->release();
    }
    // Pushes a scalar of a kept value; false when no value is being kept.
    template <class Push>
    bool keptScalar(Push push) {
        if (!keeping_ && !startsKept()) return false;
        afterKey_ = false;
        push();
        endKeptIfDone();
        return true;
    }
    bool scalarKept() {
        endKeptIfDone();
        return true;
    }
    bool startsKept() {
        if (!inMatchedField() || !afterKey_ || !valueField()) return false;
        startKept();
        return true;
    }

    // A number: a whole-number field keeps one that fits 64 bits (as Go's
    // strconv.ParseInt reads it); any other literal there is a mismatch that
    // names it.
    bool number(bj::string_view last, std::optional<std::int64_t> whole) {
        const bool keep = wantsNumber();
        valueSeen("number");
        if (!keep) return true;
        scratch_.append(last.data(), last.size());
        const auto i = static_cast<std::size_t>(field_);
        if (whole) {
            numbers_[i] = *whole;
        } else if (mismatch_.empty()) {
            mismatch_.append("cannot unmarshal number ").append(scratch_).append(" into field ").append(fields_[i].key)
                .append(" of type int");
        }
        scratch_.clear();
        return true;
    }

    bool scalar(std::string_view jsonType) {
        valueSeen(jsonType);
        return true;
    }

    bool close() {
        open_.pop_back();
        afterKey_ = false;
        endKeptIfDone();
        return true;
    }

    // Checks the JSON type of a value that starts (or is) at the current
    // place against what the record or the matched field wants.
    void valueSeen(std::string_view jsonType) {
        if (!keeping_ && inMatchedField() && afterKey_ && valueField()) startKept();
        afterKey_ = false;
        if (keeping_ || !mismatch_.empty()) return;
        if (open_.empty()) {
            const std::string_view wanted = target_ == Target::Record ? "object" : "string";
            if (jsonType != wanted) {
                mismatch_.append("cannot unmarshal ").append(jsonType).append(" into value of type ").append(typeName_);
            }
        } else if (inMatchedField() && jsonType != (numberField() ? "number" : "string")) {
            mismatch_.append("cannot unmarshal ")
                .append(jsonType)
                .append(" into field ")
                .append(fields_[static_cast<std::size_t>(field_)].key)
                .append(numberField() ? " of type int" : " of type string");
        }
    }

    Target target_;
    std::span<const TextField> fields_;
    std::string_view typeName_;
    std::vector<std::optional<std::string>> values_;  // latest text per field; null leaves it unset
    std::vector<std::optional<std::int64_t>> numbers_;  // latest whole number per number field
    std::string text_;                                // the top-level string (Target::Text)
    std::string scratch_;                             // the key or string being read
    std::vector<Container> open_;                     // open containers, outermost first
    int field_ = -1;                                  // field of the current top-level member, -1 for none
    bool afterKey_ = false;
    std::string mismatch_;  // the first type mismatch, empty when none
    std::vector<std::optional<bj::value>> kept_;  // latest value per value field, null included
    std::unique_ptr<bj::value_stack> stack_;      // the value field's value being built
    bool keeping_ = false;                        // building a value field's value
};

bj::parse_options parseOptions() {
    bj::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_invalid_utf8 = true;  // Go accepts any bytes in strings; they become U+FFFD
    return options;
}

std::optional<unsigned> hexEscapeAt(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const char c = text[k];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes the parser reads: the body itself, or a copy of the same length
// in which what Boost.JSON 1.81 rejects but Go accepts has been rewritten.
// Lengths never change, so failure positions stay those of the body.
class WorkingText {
public:
    explicit WorkingText(std::string_view body) : view_(body) { replaceLoneSurrogates(); }

    std::string_view view() const { return view_; }

    // Boost.JSON fails on an exponent beyond the range of int, which Go
    // accepts. Numbers are never kept, so the digits of the exponent that the
    // failure at `pos` lies in (or just after) become zeros. False when there
    // is no such exponent.
    bool zeroExponentAt(std::size_t pos) {
        std::size_t first = std::min(pos, view_.size());
        while (first > 0 && isDigit(view_[first - 1])) --first;
        std::size_t last = first;
        while (last < view_.size() && isDigit(view_[last])) ++last;
        if (last == first) return false;
        std::string& text = copy();
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(first), text.begin() + static_cast<std::ptrdiff_t>(last), '0');
        return true;
    }

private:
    // Go reads a \u escape of a surrogate that is not half of a pair as
    // U+FFFD; Boost.JSON 1.81 rejects it, so it becomes "\ufffd". Backslashes
    // occur only inside strings in JSON, so pairing each with the byte after
    // it walks the escapes correctly up to the first syntax error.
    void replaceLoneSurrogates() {
        std::size_t i = view_.find('\\');
        while (i != std::string_view::npos) {
            std::size_t next = i + 2;
            if (std::optional<unsigned> unit = hexEscapeAt(view_, i)) {
                next = i + 6;
                if (*unit >= 0xD800 && *unit <= 0xDFFF) {
                    std::optional<unsigned> low = hexEscapeAt(view_, i + 6);
                    if (*unit <= 0xDBFF && low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        next = i + 12;
                    } else {
                        copy().replace(i + 2, 4, "fffd");
                    }
                }
            }
            i = next < view_.size() ? view_.find('\\', next) : std::string_view::npos;
        }
    }

    std::string& copy() {
        if (!copied_) {
            copy_.assign(view_);
            view_ = copy_;
            copied_ = true;
        }
        return copy_;
    }

    std::string_view view_;
    std::string copy_;
    bool copied_ = false;
};

// Each rewrite costs a new pass over the body, so only a few are made.
constexpr int kMaxExponentRewrites = 8;

// Runs `parser` over the first JSON value of `text`. Gives the offset after
// it (and after the white space that follows), or the failure text;
// `cutText` is the text for a value cut short by the end of the input.
Result<std::size_t> parseFirstValue(bj::basic_parser<FieldCollector>& parser, WorkingText& text,
                                    std::string_view cutText) {
    for (int rewrites = 0;; ++rewrites) {
        const std::string_view bytes = text.view();
        bj::error_code ec;
        const std::size_t end = parser.write_some(false, bytes.data(), bytes.size(), ec);
        if (!ec) return end;
        if (ec == bj::error::exponent_overflow && rewrites < kMaxExponentRewrites && text.zeroExponentAt(end)) {
            parser.reset();
            parser.handler().restart();
            continue;
        }
        // A value cut short inside a number ("1.") is a syntax error at the end.
        if (ec == bj::error::incomplete || end >= bytes.size()) return InvalidArgumentError(std::string(cutText));
        if (ec == bj::error::exponent_overflow) return InvalidArgumentError("exponent out of range in numeric literal");
        if (ec == bj::error::too_deep) {
            return InvalidArgumentError("invalid character " + detail::QuoteChar(static_cast<unsigned char>(bytes[end])) +
                        " exceeded max depth");
        }
        return InvalidArgumentError(detail::DescribeSyntaxError(bytes, end, parser.handler().context()));
    }
}

bool onlyWhiteSpace(std::string_view text) { return text.find_first_not_of(kWhiteSpace) == std::string_view::npos; }

}  // namespace

Result<> ReadTextFields(std::string_view body, std::span<const TextField> fields, std::string_view recordName) {
    if (onlyWhiteSpace(body)) return InvalidArgumentError("EOF");
    WorkingText text(body);
    bj::basic_parser<FieldCollector> parser(parseOptions(), Target::Record, fields, recordName);
    if (auto end = parseFirstValue(parser, text, "unexpected EOF"); !end) return fail(std::move(end.error()));
    FieldCollector& collector = parser.handler();
    if (!collector.mismatch().empty()) return InvalidArgumentError(collector.mismatch());
    collector.storeFields();
    return {};
}

Result<std::string> DecodeJsonText(std::string_view data) {
    constexpr std::string_view kCut = "unexpected end of JSON input";
    if (onlyWhiteSpace(data)) return InvalidArgumentError(std::string(kCut));
    WorkingText text(data);
    bj::basic_parser<FieldCollector> parser(parseOptions(), Target::Text, std::span<const TextField>{}, "string");
    auto end = parseFirstValue(parser, text, kCut);
    if (!end) return fail(std::move(end.error()));
    if (std::size_t rest = text.view().find_first_not_of(kWhiteSpace, *end); rest != std::string_view::npos) {
        return InvalidArgumentError(detail::DescribeSyntaxError(text.view(), rest, {}));
    }
    FieldCollector& collector = parser.handler();
    if (!collector.mismatch().empty()) return InvalidArgumentError(collector.mismatch());
    return collector.takeText();
}

}  // namespace platform::json
