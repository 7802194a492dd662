/*
 * Reads, checks, merges and writes the settings of a job, driven by one table that pairs a JSON
 * key with a member of JobSettings. Values enter through ReadSettingValues or
 * ReadStoredJobSettings, which check JSON types alone; ValidateJobSettings checks ranges, words
 * and formats. Merged lays a change over kept settings, and AppendJobSettings and JobSettingsJson
 * turn settings back into JSON. A setting has three states: not given, given as null (cleared),
 * and given with a value. The functions share nothing but constant tables, and a refusal reports
 * the first problem met.
 */
#include "temporal-service/api/job_settings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/json/escape.h"

namespace drelk::api {

namespace {

namespace bj = boost::json;

using TextMember = Setting<std::string> JobSettings::*;
using BoolMember = Setting<bool> JobSettings::*;
using IntMember = Setting<std::int64_t> JobSettings::*;
using ListMember = Setting<std::vector<std::string>> JobSettings::*;
using LabelsMember = Setting<LabelSet> JobSettings::*;
using AfterMember = Setting<std::vector<AfterLink>> JobSettings::*;

// One row of the settings table. The type of the member pointer says which JSON type the key
// takes: readField picks its branch by it, and std::visit picks the matching merge or
// appendSetting overload.
struct Field {
    std::string_view key;
    std::variant<TextMember, BoolMember, IntMember, ListMember, LabelsMember, AfterMember> member;
    std::string_view takes;  // what a wrong type is told it takes
};

constexpr std::string_view kTakesDuration = R"(a duration such as "90s", "15m" or "1h30m")";
constexpr std::string_view kTakesTime = R"(an RFC 3339 time such as "2026-01-02T15:04:05Z")";

constexpr std::string_view kTakesRetention = R"(a count of runs and/or a duration such as "50 runs", "720h" or "50 runs, 720h")";
constexpr std::string_view kTakesAfter = R"(a list of jobs such as [{"job":"extract","on":"success"}])";

// The order of the rows matters: ReadSettingValues pairs values with rows by position,
// AppendJobSettings writes in this order, and OverlapOf and ValidateJobSettings take the texts of
// rows 1 (overlap), 11 (notify_on) and 12 (log_limit) by index. Moving a row means changing those
// indexes too. The table carries no limits, so a new row's range or words need a check in
// ValidateJobSettings.
constexpr std::array<Field, kSettingCount> kFields{{
    {"timezone", &JobSettings::Timezone, R"(an IANA time zone name such as "Europe/Berlin")"},
    {"overlap", &JobSettings::Overlap,
     "one of skip, buffer_one, buffer_all, cancel_other, terminate_other, allow_all"},
    {"catchup_window", &JobSettings::CatchupWindow, kTakesDuration},
    {"jitter", &JobSettings::Jitter, kTakesDuration},
    {"start_at", &JobSettings::StartAt, kTakesTime},
    {"end_at", &JobSettings::EndAt, kTakesTime},
    {"pause_on_failure", &JobSettings::PauseOnFailure, "true or false"},
    {"max_runs", &JobSettings::MaxRuns, "a positive whole number"},
    {"timeout", &JobSettings::Timeout, kTakesDuration},
    {"retries", &JobSettings::Retries, "a positive whole number"},
    {"notify", &JobSettings::Notify, R"(a list of target names such as ["ops"])"},
    {"notify_on", &JobSettings::NotifyOn, "one of failure, always, change"},
    {"log_limit", &JobSettings::LogLimit, "a whole number of bytes from 0 to 1073741824"},
    {"log_retention", &JobSettings::LogRetention, kTakesRetention},
    {"late_after", &JobSettings::LateAfter, kTakesDuration},
    {"slow_after", &JobSettings::SlowAfter, kTakesDuration},
    {"labels", &JobSettings::Labels, R"(an object of label keys to texts such as {"team":"data"})"},
    {"after", &JobSettings::After, kTakesAfter},
}};

// Keep these words in step with the overlap row of kFields, whose text is what a refusal lists.
constexpr std::array<std::pair<std::string_view, Overlap>, 6> kOverlapWords{{
    {"skip", Overlap::Skip},
    {"buffer_one", Overlap::BufferOne},
    {"buffer_all", Overlap::BufferAll},
    {"cancel_other", Overlap::CancelOther},
    {"terminate_other", Overlap::TerminateOther},
    {"allow_all", Overlap::AllowAll},
}};

// Folds A to Z alone, whatever the locale: "Max_Runs" equals "max_runs", while bytes outside ASCII
// must match exactly.
bool equalAsciiFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The field a key names: exact match first, then without regard to case.
const Field* fieldOf(std::string_view key) {
    for (const Field& f : kFields) {
        if (f.key == key) return &f;
    }
    // Reached when no key matched exactly, so "Jitter" still finds the jitter row.
    for (const Field& f : kFields) {
        if (equalAsciiFold(f.key, key)) return &f;
    }
    return nullptr;
}

// Puts the key in front, so `what` need not name it: key "jitter" gives "Invalid jitter: ...".
platform::Error invalid(std::string_view key, std::string_view what) {
    return platform::Error(fmt::format("Invalid {}: {}", key, what), platform::StatusCode::kInvalidArgument);
}

std::string quoted(std::string_view text) { return platform::json::JsonString(text); }

// A value as a refusal shows it; numbers as JSON writes them (1.5, not 1.5E0).
std::string shown(const bj::value& v) {
    if (v.is_double()) return fmt::format("{}", v.get_double());
    // Strings come out in their quotes, lists and objects whole.
    return bj::serialize(v);
}

// The value of one field into `settings`; a value of another JSON type fails.
// null is kept as "cleared".
platform::Result<void> readField(JobSettings& settings, const Field& f, const bj::value& v) {
    // Shows the whole value even when a single item is at fault: notify given ["ops",1] is refused
    // with that full list, not with the 1.
    const auto wrongType = [&] {
        return platform::fail(invalid(f.key, fmt::format("{} is not {}", shown(v), f.takes)));
    };
    // Marks the setting given and empties it before looking at the type, so null ends as given
    // without a value, and a second value for the same field replaces the first. After a wrong
    // type `settings` is only partly read; both callers return the error and drop it.
    const auto visit = [&]<class T>(Setting<T>& s, auto read) -> platform::Result<void> {
        s.given = true;
        s.value.reset();
        if (v.is_null()) return {};
        return read(s.value);
    };
    if (const auto* text = std::get_if<TextMember>(&f.member)) {
        return visit(settings.*(*text), [&](std::optional<std::string>& out) -> platform::Result<void> {
            if (!v.is_string()) return wrongType();
            out = std::string(v.get_string());
            return {};
        });
    }
    if (const auto* flag = std::get_if<BoolMember>(&f.member)) {
        return visit(settings.*(*flag), [&](std::optional<bool>& out) -> platform::Result<void> {
            if (!v.is_bool()) return wrongType();
            out = v.get_bool();
            return {};
        });
    }
    if (const auto* list = std::get_if<ListMember>(&f.member)) {
        return visit(settings.*(*list), [&](std::optional<std::vector<std::string>>& out) -> platform::Result<void> {
            if (!v.is_array()) return wrongType();
            // Filled aside and moved in at the end, so a bad item leaves no partial list behind.
            // An empty array becomes an empty list, which is a value and not the same as null.
            std::vector<std::string> names;
            for (const bj::value& n : v.get_array()) {
                if (!n.is_string()) return wrongType();
                names.emplace_back(n.get_string());
            }
            out = std::move(names);
            return {};
        });
    }
    if (const auto* labels = std::get_if<LabelsMember>(&f.member)) {
        return visit(settings.*(*labels), [&](std::optional<LabelSet>& out) -> platform::Result<void> {
            if (!v.is_object()) return wrongType();
            LabelSet read;
            for (const auto& member : v.get_object()) {
                std::string key(member.key());
                if (member.value().is_null()) {
                    // A null label stays as a key without a value: it tells merge to remove that
                    // label from the kept ones, where a key left out would leave the kept label
                    // alone.
                    read.insert_or_assign(std::move(key), std::nullopt);
                } else if (member.value().is_string()) {
                    read.insert_or_assign(std::move(key), std::string(member.value().get_string()));
                } else {
                    return wrongType();
                }
            }
            out = std::move(read);
            return {};
        });
    }
    if (const auto* after = std::get_if<AfterMember>(&f.member)) {
        return visit(settings.*(*after), [&](std::optional<std::vector<AfterLink>>& out) -> platform::Result<void> {
            if (!v.is_array()) return wrongType();
            std::vector<AfterLink> links;
            for (const bj::value& item : v.get_array()) {
                // An item that is not an object leaves `job` null and so fails the same test as a
                // missing or non-text "job". An "on" of null is refused, unlike one left out;
                // other keys of the item are ignored.
                const bj::object* o = item.if_object();
                const bj::value* job = o ? o->if_contains("job") : nullptr;
                const bj::value* on = o ? o->if_contains("on") : nullptr;
                if (job == nullptr || !job->is_string() || (on != nullptr && !on->is_string())) return wrongType();
                // "on" left out: the job waits for a success.
                links.push_back(AfterLink{.Job = std::string(job->get_string()),
                                          .On = on ? std::string(on->get_string()) : std::string("success")});
            }
            out = std::move(links);
            return {};
        });
    }
    // The integer case comes last without a test of its own: the branches above return for the
    // other five member types. A type added to the variant without a branch would make this
    // std::get throw.
    return visit(settings.*std::get<IntMember>(f.member), [&](std::optional<std::int64_t>& out) -> platform::Result<void> {
        if (v.is_int64()) {
            out = v.get_int64();
        } else if (v.is_uint64()) {
            // Boost.JSON's parser turns to uint64 only for whole numbers above the int64 range:
            // 9223372036854775807 is taken above, 9223372036854775808 ends here.
            return platform::fail(invalid(f.key, fmt::format("{} is too large", shown(v))));
        } else if (v.is_double() && std::fabs(v.get_double()) < 0x1p62 && v.get_double() == std::trunc(v.get_double())) {
            // The bound of 2^62 is tested before the cast because casting a double outside the
            // int64 range is undefined. 1.5 fails the trunc test and 1e300 the bound; both get the
            // wrong-type answer.
            out = static_cast<std::int64_t>(v.get_double());  // 5.0 and 5e2 are whole numbers as JSON writes them
        } else {
            return wrongType();
        }
        return {};
    });
}

// Two spellings of one key, such as "Jitter" and "jitter", are separate members of the object but
// fill the same setting, so the one visited later replaces the other.
platform::Result<JobSettings> readObject(const bj::object& object) {
    JobSettings settings;
    for (const auto& member : object) {
        const Field* f = fieldOf(member.key());
        // A key without a row is skipped, so an unknown member does not stop the rest of the
        // object from being read.
        if (f == nullptr) continue;
        if (auto r = readField(settings, *f, member.value()); !r) return platform::fail(std::move(r.error()));
    }
    return settings;
}

// The first JSON value of `text`; nullopt when there is none.
std::optional<bj::value> firstValue(std::string_view text) {
    bj::parser p;
    bj::error_code ec;
    // write_some stops after the first complete value and leaves what follows unread, where write
    // would report extra characters as an error: `{"a":1} x` yields the object. Empty or cut-off
    // text sets `ec`, so release below is called only on a finished value.
    p.write_some(text.data(), text.size(), ec);
    if (ec) return std::nullopt;
    return p.release();
}

// A setting not given or cleared passes. `min` itself is allowed, and `minText` is its wording in
// the refusal: jitter "-5s" against a minimum of zero gives `Invalid jitter: "-5s" is under zero`.
platform::Result<void> checkDuration(std::string_view key, const Setting<std::string>& s, absl::Duration min,
                                     std::string_view minText) {
    if (!s.set()) return {};
    auto d = ParsedDuration(*s.value);
    if (!d) return platform::fail(invalid(key, d.error().text()));
    if (*d < min) {
        return platform::fail(invalid(key, fmt::format("{} is under {}", quoted(*s.value), minText)));
    }
    return {};
}

platform::Result<void> checkTime(std::string_view key, const Setting<std::string>& s) {
    if (!s.set()) return {};
    if (auto t = ParsedTime(*s.value); !t) return platform::fail(invalid(key, t.error().text()));
    return {};
}

// Takes 1 to `max`, both included; 0 is refused as not positive. A setting without a value passes.
platform::Result<void> checkPositive(std::string_view key, const Setting<std::int64_t>& s, std::int64_t max) {
    if (!s.set()) return {};
    if (*s.value < 1) return platform::fail(invalid(key, fmt::format("{} is not a positive whole number", *s.value)));
    if (*s.value > max) return platform::fail(invalid(key, fmt::format("{} is over the maximum of {}", *s.value, max)));
    return {};
}

// A given change wins over the kept setting even when it is null, and then `out` stays not given.
// With "1h" kept, a change of "2h" gives "2h", a null gives nothing, and no change gives "1h".
// `out` must start empty, since it is written only when there is a value.
template <class T>
void merge(Setting<T>& out, const Setting<T>& kept, const Setting<T>& change) {
    const Setting<T>& from = change.given ? change : kept;
    if (from.set()) out = Setting<T>{.given = true, .value = from.value};
}

// Labels merge key by key instead of being replaced as a whole; overload resolution prefers this
// function to the template. Kept {team: data, env: prod} with the change {env: null, tier: gold}
// gives {team: data, tier: gold}. A change of null for the whole setting drops every label.
void merge(Setting<LabelSet>& out, const Setting<LabelSet>& kept, const Setting<LabelSet>& change) {
    if (change.cleared()) return;
    LabelSet labels;
    if (kept.set()) labels = *kept.value;
    if (change.set()) {
        for (const auto& [key, value] : *change.value) {
            if (value) {
                labels.insert_or_assign(key, value);
            } else {
                labels.erase(key);
            }
        }
    }
    // The loop above erases what the change removes; this also drops valueless labels that came
    // with `kept`, so the result holds none.
    std::erase_if(labels, [](const auto& label) { return !label.second; });
    // Removing the last label leaves the setting not given, rather than given as an empty object.
    if (!labels.empty()) out = Setting<LabelSet>{.given = true, .value = std::move(labels)};
}

// Like the other overloads, writes nothing for a setting without a value and otherwise starts with
// a comma; JobSettingsJson relies on that first character.
void appendSetting(std::string& out, std::string_view key, const Setting<LabelSet>& s) {
    if (!s.set()) return;
    out.append(",\"").append(key).append("\":{");
    bool first = true;
    for (const auto& [name, value] : *s.value) {
        // Skipped labels are why the comma hangs on `first` and not on the position in the set.
        if (!value) continue;
        if (!first) out.push_back(',');
        first = false;
        platform::json::AppendJsonString(out, name);
        out.push_back(':');
        platform::json::AppendJsonString(out, *value);
    }
    out.push_back('}');
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A label name (or non-empty value); `what` names it in the reason.
std::optional<LabelProblem> nameProblem(std::string_view name, std::string_view what) {
    // Must come first: front(), back() and size() - 1 below need at least one character.
    if (name.empty()) return LabelProblem{0, fmt::format("a label {} is empty", what)};
    // Characters are checked before the ends and the length, and the position reported is that of
    // the first bad one: "a b" gives 1. "team-" passes this loop and is refused at its last
    // character, position 4.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!alnum(c) && c != '-' && c != '_' && c != '.') {
            return LabelProblem{i, fmt::format("a label {} takes only letters, digits, '-', '_' and '.'", what)};
        }
    }
    if (!alnum(name.front())) return LabelProblem{0, fmt::format("a label {} begins with a letter or digit", what)};
    if (!alnum(name.back())) {
        return LabelProblem{name.size() - 1, fmt::format("a label {} ends with a letter or digit", what)};
    }
    // Position 63 is the first character past the limit, counted from 0.
    if (name.size() > 63) return LabelProblem{63, fmt::format("a label {} is at most 63 characters", what)};
    return std::nullopt;
}

// Stricter than nameProblem on characters, with no capitals and no '_', but with a longer limit.
// The checks run in the same order, and the empty case again guards front() and back().
std::optional<LabelProblem> prefixProblem(std::string_view prefix) {
    const auto lowerAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (prefix.empty()) return LabelProblem{0, "a label key's prefix is empty"};
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = prefix[i];
        if (!lowerAlnum(c) && c != '-' && c != '.') {
            return LabelProblem{i, "a label key's prefix takes only lowercase letters, digits, '-' and '.'"};
        }
    }
    if (!lowerAlnum(prefix.front())) return LabelProblem{0, "a label key's prefix begins with a letter or digit"};
    if (!lowerAlnum(prefix.back())) {
        return LabelProblem{prefix.size() - 1, "a label key's prefix ends with a letter or digit"};
    }
    if (prefix.size() > 253) return LabelProblem{253, "a label key's prefix is at most 253 characters"};
    return std::nullopt;
}

void appendSetting(std::string& out, std::string_view key, const Setting<std::string>& s) {
    if (!s.set()) return;
    out.append(",\"").append(key).append("\":");
    platform::json::AppendJsonString(out, *s.value);
}
void appendSetting(std::string& out, std::string_view key, const Setting<bool>& s) {
    if (s.set()) out.append(",\"").append(key).append("\":").append(*s.value ? "true" : "false");
}
void appendSetting(std::string& out, std::string_view key, const Setting<std::int64_t>& s) {
    if (s.set()) out.append(",\"").append(key).append("\":").append(fmt::format("{}", *s.value));
}
void appendSetting(std::string& out, std::string_view key, const Setting<std::vector<std::string>>& s) {
    if (!s.set()) return;
    out.append(",\"").append(key).append("\":[");
    for (std::size_t i = 0; i < s.value->size(); ++i) {
        if (i > 0) out.push_back(',');
        platform::json::AppendJsonString(out, (*s.value)[i]);
    }
    out.push_back(']');
}

// Writes "on" for each link, so one read without it comes back as "on":"success".
void appendSetting(std::string& out, std::string_view key, const Setting<std::vector<AfterLink>>& s) {
    if (!s.set()) return;
    out.append(",\"").append(key).append("\":[");
    for (std::size_t i = 0; i < s.value->size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append("{\"job\":");
        platform::json::AppendJsonString(out, (*s.value)[i].Job);
        out.append(",\"on\":");
        platform::json::AppendJsonString(out, (*s.value)[i].On);
        out.push_back('}');
    }
    out.push_back(']');
}

platform::Result<void> checkAfter(const Setting<std::vector<AfterLink>>& s) {
    if (!s.set()) return {};
    const std::vector<AfterLink>& links = *s.value;
    // Tested before the loops, which compare each link with all earlier ones, so the number of
    // comparisons stays bounded by kMaxAfterLinks.
    if (links.size() > kMaxAfterLinks) {
        return platform::fail(invalid("after", fmt::format("{} jobs are over the maximum of {}", links.size(), kMaxAfterLinks)));
    }
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (links[i].Job.empty()) return platform::fail(invalid("after", "a job id is empty"));
        if (links[i].On != "success" && links[i].On != "failure" && links[i].On != "always") {
            return platform::fail(invalid(
                "after", fmt::format("on {} for job {} is not one of success, failure, always", quoted(links[i].On),
                                     quoted(links[i].Job))));
        }
        // Looks back only, which is enough to meet each pair once. The same job twice is refused
        // even when the two "on" words differ.
        for (std::size_t j = 0; j < i; ++j) {
            if (links[j].Job == links[i].Job) {
                return platform::fail(invalid("after", fmt::format("job {} is named twice", quoted(links[i].Job))));
            }
        }
    }
    return {};
}

}  // namespace

// Splits at the first '/', so a second one falls into the name and is refused there as a character
// it does not take. A key without '/' is all name.
std::optional<LabelProblem> LabelKeyProblem(std::string_view key) {
    const std::size_t slash = key.find('/');
    if (slash == std::string_view::npos) return nameProblem(key, "key");
    if (auto p = prefixProblem(key.substr(0, slash))) return p;
    auto p = nameProblem(key.substr(slash + 1), "key");
    // nameProblem counts from the start of the name; this shifts the position to the whole key. In
    // "a.b/-x" the slash is at 3 and the problem at 0 of "-x", which becomes 4.
    if (p) p->at += slash + 1;
    return p;
}

std::optional<LabelProblem> LabelValueProblem(std::string_view value) {
    // An empty value is allowed, though nameProblem would refuse it.
    if (value.empty()) return std::nullopt;
    return nameProblem(value, "value");
}

// Gives one "key=value" text for each label with a value, such as "team=data"; an empty value
// gives "team=". Labels marked for removal are left out.
std::vector<std::string> LabelTerms(const JobSettings& settings) {
    std::vector<std::string> terms;
    if (!settings.Labels.set()) return terms;
    for (const auto& [key, value] : *settings.Labels.value) {
        if (value) terms.push_back(key + "=" + *value);
    }
    return terms;
}

// A setting given as null counts as not set here, so settings that only clear things also answer
// true.
bool JobSettings::NoneSet() const {
    for (const Field& f : kFields) {
        const bool set = std::visit([this](auto member) { return (this->*member).set(); }, f.member);
        if (set) return false;
    }
    return true;
}

// Matches with regard to case, unlike the keys: "Skip" is refused. The error does not name the
// setting; ValidateJobSettings adds the key.
platform::Result<Overlap> OverlapOf(std::string_view word) {
    for (const auto& [w, o] : kOverlapWords) {
        if (w == word) return o;
    }
    return platform::fail(
        platform::Error(fmt::format("{} is not {}", quoted(word), kFields[1].takes), platform::StatusCode::kInvalidArgument));
}

// Abseil also parses "inf" and "-inf", which are refused here. Zero and negative durations pass,
// so each caller sets its own lower limit.
platform::Result<absl::Duration> ParsedDuration(std::string_view text) {
    absl::Duration d;
    if (!absl::ParseDuration(absl::string_view(text.data(), text.size()), &d) || d == absl::InfiniteDuration() ||
        d == -absl::InfiniteDuration()) {
        return platform::fail(
            platform::Error(fmt::format("{} is not {}", quoted(text), kTakesDuration), platform::StatusCode::kInvalidArgument));
    }
    return d;
}

// Reads a count of runs, an age, or both in either order, each at most once. "50 runs, 720h"
// splits at the comma into "50 runs", which sets runs to 50, and " 720h", which is trimmed and
// sets the age to 720 hours. Anything malformed gives nullopt without a reason; the caller words
// the refusal.
std::optional<LogRetention> ParsedLogRetention(std::string_view text) {
    LogRetention r;
    bool runs = false;
    bool age = false;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        // Without a comma the whole text was the part, and emptying it ends the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.ends_with(" runs") || part.ends_with(" run")) {
            // Cuts at the last space, so "50 runs" leaves "50".
            const std::string_view count = part.substr(0, part.rfind(' '));
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
            // from_chars stops quietly at the first character that is not a digit, so `end` must
            // reach the end of the count: "5x runs" is refused. A second count is refused through
            // `runs`.
            if (runs || ec != std::errc() || end != count.data() + count.size() || n < 1) return std::nullopt;
            r.runs = n;
            runs = true;
        } else {
            // Every part that does not end in " run" or " runs" is tried as a duration, so an
            // empty part, as in "50 runs,,720h", fails here.
            auto d = ParsedDuration(part);
            if (age || !d || *d <= absl::ZeroDuration()) return std::nullopt;
            r.age = *d;
            age = true;
        }
        // Empty text would end the loop as if all were read, so "50 runs," has to be caught here.
        if (text.empty() && comma != std::string_view::npos) return std::nullopt;  // a trailing comma
    }
    // Only an empty text gets this far with neither, since each pass of the loop sets one or
    // returns.
    if (!runs && !age) return std::nullopt;
    return r;
}

platform::Result<absl::Time> ParsedTime(std::string_view text) {
    absl::Time t;
    std::string err;
    // Abseil's own reason in `err` is not passed on; the refusal shows an example of the form
    // instead.
    if (!absl::ParseTime(absl::RFC3339_full, absl::string_view(text.data(), text.size()), &t, &err)) {
        return platform::fail(
            platform::Error(fmt::format("{} is not {}", quoted(text), kTakesTime), platform::StatusCode::kInvalidArgument));
    }
    return t;
}

static_assert(kFields.size() == kSettingCount);

std::span<const std::string_view, kSettingCount> SettingKeys() {
    // Static, so the span returned stays valid after the call. Built from kFields, so position i
    // here is the position ReadSettingValues expects for that key.
    static constexpr auto kKeys = [] {
        std::array<std::string_view, kFields.size()> keys{};
        for (std::size_t i = 0; i < kFields.size(); ++i) keys[i] = kFields[i].key;
        return keys;
    }();
    return kKeys;
}

// values[i] belongs to the key at position i of SettingKeys. An empty optional means the key was
// not given, while a JSON null inside it clears the setting. Positions past the table are ignored,
// and a shorter span leaves the remaining settings not given.
platform::Result<JobSettings> ReadSettingValues(std::span<const std::optional<bj::value>> values) {
    JobSettings settings;
    for (std::size_t i = 0; i < values.size() && i < kFields.size(); ++i) {
        if (!values[i]) continue;
        if (auto r = readField(settings, kFields[i], *values[i]); !r) return platform::fail(std::move(r.error()));
    }
    return settings;
}

// Settings without a value pass, so a change that only clears things is valid. The checks run in a
// fixed order and the first failure is returned.
platform::Result<void> ValidateJobSettings(const JobSettings& s) {
    if (s.Timezone.set()) {
        absl::TimeZone tz;
        // Abseil also reads "localtime" (the machine's zone) and file paths;
        // the server reads IANA names only.
        const std::string& name = *s.Timezone.value;
        // The empty test has to stand before front(), which needs a character.
        if (name.empty() || name == "localtime" || name.front() == '/' || !absl::LoadTimeZone(name, &tz)) {
            return platform::fail(invalid(
                "timezone", fmt::format(R"({} is not a known IANA time zone such as "Europe/Berlin")", quoted(name))));
        }
    }
    if (s.Overlap.set()) {
        if (auto o = OverlapOf(*s.Overlap.value); !o) return platform::fail(invalid("overlap", o.error().text()));
    }
    if (auto r = checkDuration("catchup_window", s.CatchupWindow, kMinCatchupWindow, "the server's minimum of 10s"); !r) return r;
    if (auto r = checkDuration("jitter", s.Jitter, absl::ZeroDuration(), "zero"); !r) return r;
    if (auto r = checkTime("start_at", s.StartAt); !r) return r;
    if (auto r = checkTime("end_at", s.EndAt); !r) return r;
    // Reading both results without a test is sound only because the two checkTime calls above have
    // passed. The times compare as instants, not as text: an end of 13:00:00+02:00 is 11:00:00Z
    // and so is refused against a start of 12:00:00Z on the same day. Equal times are refused too.
    if (s.StartAt.set() && s.EndAt.set() && *ParsedTime(*s.EndAt.value) <= *ParsedTime(*s.StartAt.value)) {
        return platform::fail(invalid(
            "end_at", fmt::format("{} is not after start_at {}", quoted(*s.EndAt.value), quoted(*s.StartAt.value))));
    }
    // The int64 maximum means no upper limit for max_runs; retries below must fit an int32, so
    // 2147483648 is refused.
    if (auto r = checkPositive("max_runs", s.MaxRuns, std::numeric_limits<std::int64_t>::max()); !r) return r;
    if (auto r = checkDuration("timeout", s.Timeout, absl::Seconds(1), "the minimum of 1s"); !r) return r;
    if (auto r = checkPositive("retries", s.Retries, std::numeric_limits<std::int32_t>::max()); !r) return r;
    if (s.Notify.set()) {
        for (const std::string& name : *s.Notify.value) {
            if (name.empty()) return platform::fail(invalid("notify", "a target name is empty"));
        }
    }
    if (s.NotifyOn.set() && *s.NotifyOn.value != "failure" && *s.NotifyOn.value != "always" &&
        *s.NotifyOn.value != "change") {
        return platform::fail(invalid("notify_on", fmt::format("{} is not {}", quoted(*s.NotifyOn.value), kFields[11].takes)));
    }
    // Zero is a valid limit, so checkPositive does not fit here.
    if (s.LogLimit.set() && (*s.LogLimit.value < 0 || *s.LogLimit.value > kMaxLogLimit)) {
        return platform::fail(invalid("log_limit", fmt::format("{} is not {}", *s.LogLimit.value, kFields[12].takes)));
    }
    if (s.LogRetention.set() && !ParsedLogRetention(*s.LogRetention.value)) {
        return platform::fail(
            invalid("log_retention", fmt::format("{} is not {}", quoted(*s.LogRetention.value), kTakesRetention)));
    }
    if (auto r = checkDuration("late_after", s.LateAfter, absl::Seconds(1), "the minimum of 1s"); !r) return r;
    if (auto r = checkDuration("slow_after", s.SlowAfter, absl::Seconds(1), "the minimum of 1s"); !r) return r;
    if (s.Labels.set()) {
        for (const auto& [key, value] : *s.Labels.value) {
            if (auto p = LabelKeyProblem(key)) return platform::fail(invalid("labels", fmt::format("{}: {}", quoted(key), p->why)));
            // A label to be removed has no value to check, but its key has already been checked
            // above.
            if (!value) continue;
            if (auto p = LabelValueProblem(*value)) {
                return platform::fail(invalid("labels", fmt::format("{} of {}: {}", quoted(*value), quoted(key), p->why)));
            }
        }
    }
    return checkAfter(s.After);
}

// Applies the same member pointer to all three objects, so each setting is merged by the overload
// for its type. The result holds no cleared settings: each is either given with a value or not
// given.
JobSettings Merged(const JobSettings& kept, const JobSettings& change) {
    JobSettings out;
    for (const Field& f : kFields) {
        std::visit([&](auto member) { merge(out.*member, kept.*member, change.*member); }, f.member);
    }
    return out;
}

// Appends `,"key":value` for each setting with a value, in table order. The leading comma lets a
// caller add them after a member already written in an open object; the braces are the caller's.
void AppendJobSettings(std::string& out, const JobSettings& settings) {
    for (const Field& f : kFields) {
        std::visit([&](auto member) { appendSetting(out, f.key, settings.*member); }, f.member);
    }
}

std::string JobSettingsJson(const JobSettings& settings) {
    std::string out;
    AppendJobSettings(out, settings);
    if (out.empty()) return "{}";
    // Overwrites the leading comma with the opening brace: `,"retries":3` becomes `{"retries":3}`.
    // The empty case has returned above, so there is a first character.
    out[0] = '{';
    out.push_back('}');
    return out;
}

// Text that holds no JSON object is a data loss error, while a member of the wrong type keeps
// readField's invalid argument error. Ranges and words are not checked here; that is left to
// ValidateJobSettings.
platform::Result<JobSettings> ReadStoredJobSettings(std::string_view objectJson) {
    std::optional<bj::value> v = firstValue(objectJson);
    if (!v || !v->is_object()) return platform::DataLossError("stored settings are not a JSON object");
    return readObject(v->get_object());
}

}  // namespace drelk::api
