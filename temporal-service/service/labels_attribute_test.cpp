// The start's line about the labels' search attribute, for each outcome.
#include "temporal-service/service/labels_attribute.h"

#include <gtest/gtest.h>

namespace drelk {
namespace {

using platform::temporal::Registration;

// Needs no server: each outcome is built by hand and given straight to LabelsAttributeNote. The
// expected lines spell out DrelkLabels, so changing schedule::kLabelsAttribute fails this test
// too.
TEST(LabelsAttribute, EachOutcomeHasItsLine) {
    struct Case {
        std::string name;
        platform::Result<Registration> outcome;
        // nullopt expects no line at all; an empty string would not compare equal to it.
        std::optional<std::string> line;
    };
    // The "not allowed" line carries the whole command, so this case also covers
    // LabelsAttributeCommand and its use of the namespace.
    const Case cases[] = {
        {"registered", Registration::kRegistered, "Registered search attribute DrelkLabels (KeywordList) in namespace ops"},
        {"already there", Registration::kAlreadyThere, std::nullopt},
        {"not allowed", Registration::kNotAllowed,
         "Search attribute DrelkLabels is not registered and the server does not let this service add it; label "
         "filters run over the pages until an operator runs: temporal operator search-attribute create --namespace ops "
         "--name DrelkLabels --type KeywordList"},
        {"failed", platform::fail(platform::StatusCode::kUnavailable, "server down"),
         "Search attribute DrelkLabels not registered (server down); label filters run over the pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LabelsAttributeNote(c.outcome, "ops"), c.line);
    }
}

}  // namespace
}  // namespace drelk
