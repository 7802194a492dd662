/*
 * Checks the selector through two tables, one of texts that parse and one of texts that are
 * refused. An accepted text is followed through parsing, matching against three label sets and the
 * server query; a refused one is compared by its full message. A change to the syntax, the query's
 * spelling or the wording of an error therefore shows up as a failing row.
 */
#include "temporal-service/listing/label_selector.h"

#include <gtest/gtest.h>

namespace drelk::listing {
namespace {

using Op = LabelRequirement::Op;

// Every label made here has a value, even if it is "", so the key counts as present for Matches.
api::LabelSet labels(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    api::LabelSet out;
    for (const auto& [k, v] : pairs) out.emplace(k, v);
    return out;
}

TEST(LabelSelector, EachFormParsesMatchesAndBecomesItsServerQuery) {
    // The empty canary label tells "has the key" apart from "has a non-empty value": both "canary"
    // and "canary=" must match this set.
    const api::LabelSet dataProd = labels({{"team", "data"}, {"env", "prod"}, {"canary", ""}});
    // Has tier but no canary, the reverse of the set above, so the existence and list rows give
    // different answers for the two.
    const api::LabelSet webQa = labels({{"team", "web"}, {"env", "qa"}, {"tier", "api"}});
    // A job with no labels: the negated forms and "!canary" must admit it, and the positive ones
    // must not.
    const api::LabelSet none;
    struct Case {
        const char* text;
        std::vector<LabelRequirement> parsed;
        // The expected results of Matches for the three sets of the same names.
        bool dataProd, webQa, none;
        const char* query;
    };
    // "canary" and "!canary" expect an empty query although they match different sets, since only
    // Matches applies them. In "team=data,env!=prod" each set fails: the first on env, the other
    // two on team.
    const std::vector<Case> cases = {
        {"", {}, true, true, true, ""},
        {"  ", {}, true, true, true, ""},
        {"team=data", {{"team", Op::kEquals, {"data"}}}, true, false, false, R"(DrelkLabels = "team=data")"},
        {"team==data", {{"team", Op::kEquals, {"data"}}}, true, false, false, R"(DrelkLabels = "team=data")"},
        {"env!=prod", {{"env", Op::kNotEquals, {"prod"}}}, false, true, true,
         R"((DrelkLabels != "env=prod" OR DrelkLabels IS NULL))"},
        {"team=data,env!=prod",
         {{"team", Op::kEquals, {"data"}}, {"env", Op::kNotEquals, {"prod"}}},
         false, false, false, R"(DrelkLabels = "team=data" AND (DrelkLabels != "env=prod" OR DrelkLabels IS NULL))"},
        {" team = web , env != prod ",
         {{"team", Op::kEquals, {"web"}}, {"env", Op::kNotEquals, {"prod"}}},
         false, true, false, R"(DrelkLabels = "team=web" AND (DrelkLabels != "env=prod" OR DrelkLabels IS NULL))"},
        {"canary=", {{"canary", Op::kEquals, {""}}}, true, false, false, R"(DrelkLabels = "canary=")"},
        {"tier in (api,web)", {{"tier", Op::kIn, {"api", "web"}}}, false, true, false,
         R"(DrelkLabels IN ("tier=api","tier=web"))"},
        {"tier in( api , web )", {{"tier", Op::kIn, {"api", "web"}}}, false, true, false,
         R"(DrelkLabels IN ("tier=api","tier=web"))"},
        {"tier notin (api)", {{"tier", Op::kNotIn, {"api"}}}, true, false, true,
         R"((DrelkLabels NOT IN ("tier=api") OR DrelkLabels IS NULL))"},
        {"canary", {{"canary", Op::kExists, {}}}, true, false, false, ""},
        {"!canary", {{"canary", Op::kNotExists, {}}}, false, true, true, ""},
        {"! canary,team=web", {{"canary", Op::kNotExists, {}}, {"team", Op::kEquals, {"web"}}}, false, true, false,
         R"(DrelkLabels = "team=web")"},
        {"example.com/team=data", {{"example.com/team", Op::kEquals, {"data"}}}, false, false, false,
         R"(DrelkLabels = "example.com/team=data")"},
        {"a.b_c-d=V.1_x-Y", {{"a.b_c-d", Op::kEquals, {"V.1_x-Y"}}}, false, false, false,
         R"(DrelkLabels = "a.b_c-d=V.1_x-Y")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = ParseSelector(c.text);
        // An assertion rather than an expectation, because the lines below dereference the result;
        // a failure ends the test before the remaining rows.
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(s->requirements, c.parsed);
        EXPECT_EQ(s->Matches(dataProd), c.dataProd);
        EXPECT_EQ(s->Matches(webQa), c.webQa);
        EXPECT_EQ(s->Matches(none), c.none);
        // Compares the exact text, so spacing, parentheses and the order of clauses count too.
        EXPECT_EQ(s->ServerQuery(), c.query);
    }
}

TEST(LabelSelector, RefusesEachMistakeNamingTheCharacterAtFault) {
    // One character over the limit of 63. The fault is the 64th character of the word: character
    // 64 as a key, but 66 as a value behind "x=".
    const std::string longName(64, 'a');
    struct Case {
        // Owns its text, unlike the table above, because two rows are built by joining longName to
        // other text.
        std::string text;
        std::string message;
    };
    // Positions count from 1 in the whole text, not in the word: in "team=da*a" the '*' is third
    // in its value but character 8 overall. Where something is missing at the end, the position is
    // one past the last character, as for "!" at character 2. In "team=da=ta" the second '=' ends
    // the value, so it is refused as an unexpected character, not as part of a label.
    const std::vector<Case> cases = {
        {"team=data,", "Invalid selector: expected a label key at character 11"},
        {",team=data", "Invalid selector: expected a label key at character 1"},
        {"=data", "Invalid selector: expected a label key at character 1"},
        {"!", "Invalid selector: expected a label key at character 2"},
        {"team!data", "Invalid selector: expected '=' after '!' at character 6"},
        {"team data", "Invalid selector: expected '=', '==', '!=', 'in' or 'notin' at character 6"},
        {"tier in api", "Invalid selector: expected '(' at character 9"},
        {"tier in (a,b", "Invalid selector: expected ')' at character 13"},
        {"tier in (a b)", "Invalid selector: unexpected 'b' at character 12"},
        {"tier in ()", "Invalid selector: expected a label value at character 10"},
        {"tier in (a,)", "Invalid selector: expected a label value at character 12"},
        {"team=data)", "Invalid selector: unexpected ')' at character 10"},
        {"team=da=ta", "Invalid selector: unexpected '=' at character 8"},
        {"te$m=data", "Invalid selector: a label key takes only letters, digits, '-', '_' and '.' at character 3"},
        {"-team=data", "Invalid selector: a label key begins with a letter or digit at character 1"},
        {"team-=data", "Invalid selector: a label key ends with a letter or digit at character 5"},
        {"team=da*a", "Invalid selector: a label value takes only letters, digits, '-', '_' and '.' at character 8"},
        {"team=data.", "Invalid selector: a label value ends with a letter or digit at character 10"},
        {longName + "=x", "Invalid selector: a label key is at most 63 characters at character 64"},
        {"x=" + longName, "Invalid selector: a label value is at most 63 characters at character 66"},
        {"Example.com/team=x",
         "Invalid selector: a label key's prefix takes only lowercase letters, digits, '-' and '.' at character 1"},
        {"/team=x", "Invalid selector: a label key's prefix is empty at character 1"},
        {"example.com/=x", "Invalid selector: a label key is empty at character 13"},
        {"a/b/c=x", "Invalid selector: a label key takes only letters, digits, '-', '_' and '.' at character 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = ParseSelector(c.text);
        // Stops here if the text was accepted, since error() below may be read only on a failed
        // result.
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), c.message);
    }
}

}  // namespace
}  // namespace drelk::listing
