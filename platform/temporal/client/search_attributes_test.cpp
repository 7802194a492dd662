// What registering a search attribute decides from the server's answers.
#include "platform/temporal/client/search_attributes.h"

#include <gtest/gtest.h>

#include "temporal/api/operatorservice/v1/request_response.pb.h"

namespace platform::temporal {
namespace {

namespace opv1 = ::temporal::api::operatorservice::v1;
constexpr auto kKeywordList = enumsv1::INDEXED_VALUE_TYPE_KEYWORD_LIST;

// Builds a listing that always holds one unrelated custom attribute and one system attribute, so a
// lookup that matched just anything would show up. "Labels" is present only when a type is given.
opv1::ListSearchAttributesResponse listing(std::optional<enumsv1::IndexedValueType> labels) {
    opv1::ListSearchAttributesResponse r;
    (*r.mutable_custom_attributes())["Other"] = enumsv1::INDEXED_VALUE_TYPE_KEYWORD;
    (*r.mutable_system_attributes())["WorkflowId"] = enumsv1::INDEXED_VALUE_TYPE_KEYWORD;
    if (labels) (*r.mutable_custom_attributes())["Labels"] = *labels;
    return r;
}

// Runs the listing decision on prepared answers, with no client or server. Each row asks for
// "Labels" as a keyword list.
TEST(SearchAttributeRegistration, TheListingDecides) {
    struct Case {
        std::string name;
        Result<opv1::ListSearchAttributesResponse> listed;
        std::optional<Registration> want;  // nullopt: add it
        // When true, the row expects a failure and `want` is not looked at.
        bool error = false;
    };
    const Case cases[] = {
        {"missing: add it", listing(std::nullopt), std::nullopt},
        {"there", listing(kKeywordList), Registration::kAlreadyThere},
        {"there as another type", listing(enumsv1::INDEXED_VALUE_TYPE_TEXT), std::nullopt, true},
        {"listing not allowed", PermissionDeniedError("no"), Registration::kNotAllowed},
        {"no operator service", UnimplementedError("no"), Registration::kNotAllowed},
        {"server down", fail(StatusCode::kUnavailable, "down"), std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decided = AfterListing(c.listed, "Labels", kKeywordList);
        // Must be an ASSERT: the dereference below needs a value whenever the row expects no
        // error.
        ASSERT_EQ(decided.has_value(), !c.error) << (decided ? "" : decided.error().text());
        if (c.error) continue;
        EXPECT_EQ(*decided, c.want);
    }
    // The table only checks that a clash fails; this pins the wording, which must name the
    // attribute, the registered type and the wanted type.
    auto clash = AfterListing(listing(enumsv1::INDEXED_VALUE_TYPE_TEXT), "Labels", kKeywordList);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message, "search attribute Labels is registered as INDEXED_VALUE_TYPE_TEXT, not "
                                     "INDEXED_VALUE_TYPE_KEYWORD_LIST");
}

TEST(SearchAttributeRegistration, TheAddsAnswerDecides) {
    // The empty braces are a successful `Result<void>`.
    EXPECT_EQ(AfterAdding({}), Registration::kRegistered);
    EXPECT_EQ(AfterAdding(AlreadyExistsError("raced")), Registration::kAlreadyThere);
    EXPECT_EQ(AfterAdding(PermissionDeniedError("operators only")), Registration::kNotAllowed);
    EXPECT_EQ(AfterAdding(UnimplementedError("hosted")), Registration::kNotAllowed);
    // A status outside the three handled ones has to stay an error.
    auto failed = AfterAdding(fail(StatusCode::kInvalidArgument, "too many attributes"));
    ASSERT_FALSE(failed);
    // Looks for a substring because the server's wording is wrapped in a longer message.
    EXPECT_NE(failed.error().text().find("too many attributes"), std::string::npos) << failed.error().text();
}

}  // namespace
}  // namespace platform::temporal
