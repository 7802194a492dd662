/*
 * Reads a selector text in one pass from left to right into a list of requirements, then applies
 * that list in two ways: to a label set in memory, or as a visibility query. Parsing ends at the
 * first mistake, with an error that names its character. The query skips requirements that only
 * ask whether a key exists, so it can select more jobs than the in-memory check admits, and its
 * results still have to go through that check.
 */
#include "temporal-service/listing/label_selector.h"

#include <algorithm>

#include <fmt/format.h>

#include "temporal-service/schedule/scheduled_job.h"

namespace drelk::listing {

namespace {

using Op = LabelRequirement::Op;
using schedule::kLabelsAttribute;

bool blank(char c) { return c == ' ' || c == '\t'; }
// These characters end a word. Others, such as '$' or '*', stay inside it, so the label rules
// refuse them at their own position: "te$m" is one word, refused at character 3.
bool special(char c) { return blank(c) || c == ',' || c == '(' || c == ')' || c == '=' || c == '!'; }

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    platform::Result<LabelSelector> Parse() {
        LabelSelector selector;
        skipBlanks();
        if (atEnd()) return selector;
        for (;;) {
            auto requirement = parseRequirement();
            if (!requirement) return platform::fail(std::move(requirement.error()));
            selector.requirements.push_back(std::move(*requirement));
            skipBlanks();
            if (atEnd()) return selector;
            if (text_[pos_] != ',') return refuse(fmt::format("unexpected '{}'", text_[pos_]), pos_);
            ++pos_;
            skipBlanks();
        }
    }

private:
    // Reads one requirement and stops on the character after it. A following ',' is left for
    // Parse, which alone decides whether another requirement comes.
    platform::Result<LabelRequirement> parseRequirement() {
        LabelRequirement r;
        if (text_[pos_] == '!') {
            ++pos_;
            skipBlanks();
            auto key = readKey();
            if (!key) return platform::fail(std::move(key.error()));
            r.key = std::move(*key);
            r.op = Op::kNotExists;
            return r;
        }
        auto key = readKey();
        if (!key) return platform::fail(std::move(key.error()));
        r.key = std::move(*key);
        skipBlanks();
        if (atEnd() || text_[pos_] == ',') return r;  // kExists
        if (text_[pos_] == '=' || text_[pos_] == '!') {
            if (text_[pos_] == '!') {
                // The position is where '=' should stand: in "team!data" the '!' has index 4, so
                // the message says character 6.
                if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '=') return refuse("expected '=' after '!'", pos_ + 1);
                r.op = Op::kNotEquals;
                pos_ += 2;
            } else {
                r.op = Op::kEquals;
                // Takes "==" as one operator, so "team==data" and "team=data" give equal
                // requirements.
                pos_ += pos_ + 1 < text_.size() && text_[pos_ + 1] == '=' ? 2 : 1;
            }
            skipBlanks();
            // An empty word is accepted here: "canary=" asks for the key with an empty value.
            auto value = readValue();
            if (!value) return platform::fail(std::move(value.error()));
            r.values.push_back(std::move(*value));
            return r;
        }
        // Kept because readWord moves pos_, while the refusal below points at the start of the
        // word: character 6 in "team data".
        const std::size_t wordAt = pos_;
        const std::string_view word = readWord();
        // The two words are operators only after a key, so a label key may itself be named "in".
        if (word == "in" || word == "notin") {
            r.op = word == "in" ? Op::kIn : Op::kNotIn;
            skipBlanks();
            if (atEnd() || text_[pos_] != '(') return refuse("expected '('", pos_);
            ++pos_;
            for (;;) {
                skipBlanks();
                // Checked before readValue, which would let an empty word through: "tier in ()" is
                // refused at character 10.
                if (atEnd() || special(text_[pos_])) return refuse("expected a label value", pos_);
                auto value = readValue();
                if (!value) return platform::fail(std::move(value.error()));
                r.values.push_back(std::move(*value));
                skipBlanks();
                if (atEnd()) return refuse("expected ')'", pos_);
                if (text_[pos_] == ')') {
                    ++pos_;
                    return r;
                }
                if (text_[pos_] != ',') return refuse(fmt::format("unexpected '{}'", text_[pos_]), pos_);
                ++pos_;
            }
        }
        // Blanks, ',', '=', '!' and the end were handled above, so an empty word means a
        // parenthesis stands here.
        if (word.empty()) return refuse(fmt::format("unexpected '{}'", text_[pos_]), pos_);
        return refuse("expected '=', '==', '!=', 'in' or 'notin'", wordAt);
    }

    platform::Result<std::string> readKey() {
        const std::size_t at = pos_;
        const std::string_view word = readWord();
        if (word.empty()) return refuse("expected a label key", at);
        // The problem's offset counts from the start of the word; adding the word's own start
        // gives the place in the whole text.
        if (auto p = api::LabelKeyProblem(word)) return refuse(p->why, at + p->at);
        return std::string(word);
    }

    platform::Result<std::string> readValue() {
        const std::size_t at = pos_;
        const std::string_view word = readWord();
        if (auto p = api::LabelValueProblem(word)) return refuse(p->why, at + p->at);
        return std::string(word);
    }

    // Returns a view into text_, empty when a special character or the end comes at once. It skips
    // no blanks, so callers do that first.
    std::string_view readWord() {
        const std::size_t at = pos_;
        while (!atEnd() && !special(text_[pos_])) ++pos_;
        return text_.substr(at, pos_ - at);
    }

    void skipBlanks() {
        while (!atEnd() && blank(text_[pos_])) ++pos_;
    }
    bool atEnd() const { return pos_ >= text_.size(); }

    // Positions are zero-based inside the parser and one-based in the message. The position may be
    // one past the end: "tier in (a,b" has 12 characters and is refused at 13.
    static platform::Error refusal(std::string_view why, std::size_t at) {
        return platform::Error(fmt::format("Invalid selector: {} at character {}", why, at + 1),
                               platform::StatusCode::kInvalidArgument);
    }
    std::unexpected<platform::Error> refuse(std::string_view why, std::size_t at) const { return platform::fail(refusal(why, at)); }

    // Not owned: the text must outlive the parse. Keys and values are copied out as strings, so
    // the result does not depend on it.
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::string term(const std::string& key, const std::string& value) {
    // Keys and values are of the label alphabet: nothing to escape.
    return fmt::format("\"{}={}\"", key, value);
}

// Builds the bracketed list for IN: key tier with values api and web gives
// ("tier=api","tier=web").
std::string terms(const LabelRequirement& r) {
    std::string out = "(";
    for (std::size_t i = 0; i < r.values.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += term(r.key, r.values[i]);
    }
    out.push_back(')');
    return out;
}

}  // namespace

bool LabelSelector::Matches(const api::LabelSet& labels) const {
    return std::all_of(requirements.begin(), requirements.end(), [&](const LabelRequirement& r) {
        const auto it = labels.find(r.key);
        // A key stored without a value counts as absent, while an empty string counts as a value.
        const bool has = it != labels.end() && it->second.has_value();
        // False when the key is absent, which is why the negated cases below admit a job that
        // lacks the key.
        const auto among = [&] { return has && std::find(r.values.begin(), r.values.end(), *it->second) != r.values.end(); };
        switch (r.op) {
            case Op::kExists: return has;
            case Op::kNotExists: return !has;
            case Op::kEquals:
            case Op::kIn: return among();
            case Op::kNotEquals:
            case Op::kNotIn: return !among();
        }
        return false;
    });
}

std::string LabelSelector::ServerQuery() const {
    std::string out;
    for (const LabelRequirement& r : requirements) {
        std::string clause;
        switch (r.op) {
            case Op::kExists:
            // Continues the loop over requirements, not just the switch, so no clause or " AND "
            // is added.
            case Op::kNotExists: continue;  // no keyword term says "has the key"
            case Op::kEquals: clause = fmt::format("{} = {}", kLabelsAttribute, term(r.key, r.values[0])); break;
            // A job without labels has no attribute at all, which SQL visibility
            // (PostgreSQL, MySQL) leaves out of a negation: it is asked for by name.
            case Op::kNotEquals:
                // The parentheses keep the OR inside this clause when others are joined to it by
                // AND.
                clause = fmt::format("({0} != {1} OR {0} IS NULL)", kLabelsAttribute, term(r.key, r.values[0]));
                break;
            case Op::kIn: clause = fmt::format("{} IN {}", kLabelsAttribute, terms(r)); break;
            case Op::kNotIn: clause = fmt::format("({0} NOT IN {1} OR {0} IS NULL)", kLabelsAttribute, terms(r)); break;
        }
        // Tests the output rather than the index, since earlier requirements may have added
        // nothing: "! canary,team=web" yields the team clause alone.
        if (!out.empty()) out += " AND ";
        out += clause;
    }
    return out;
}

platform::Result<LabelSelector> ParseSelector(std::string_view text) { return Parser(text).Parse(); }

}  // namespace drelk::listing
