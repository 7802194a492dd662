/*
 * Registers the labels' search attribute through the Temporal client and words the outcome for the
 * process log. The Result of RegisterLabelsAttribute goes unchanged into LabelsAttributeNote,
 * which quotes LabelsAttributeCommand when the server does not allow the registration. A failure
 * becomes a line of text, not an error to handle.
 */
#include "temporal-service/service/labels_attribute.h"

#include <chrono>

#include <fmt/format.h>

#include "temporal-service/schedule/scheduled_job.h"

namespace drelk {

namespace tc = platform::temporal;

platform::Result<tc::Registration> RegisterLabelsAttribute(tc::Client& client) {
    using namespace std::chrono_literals;
    return tc::EnsureSearchAttribute(client, schedule::kLabelsAttribute, tc::enumsv1::INDEXED_VALUE_TYPE_KEYWORD_LIST,
                                     tc::Clock::now() + 10s);
}

std::string LabelsAttributeCommand(std::string_view ns) {
    // The name and type have to match what RegisterLabelsAttribute asks for; `ns` goes in
    // unquoted.
    return fmt::format("temporal operator search-attribute create --namespace {} --name {} --type KeywordList", ns,
                       schedule::kLabelsAttribute);
}

std::optional<std::string> LabelsAttributeNote(const platform::Result<tc::Registration>& outcome, std::string_view ns) {
    if (!outcome) {
        return fmt::format("Search attribute {} not registered ({}); label filters run over the pages",
                           schedule::kLabelsAttribute, outcome.error().text());
    }
    // The outcome is dereferenced only here, after the error branch above has returned.
    switch (*outcome) {
        case tc::Registration::kRegistered:
            return fmt::format("Registered search attribute {} (KeywordList) in namespace {}", schedule::kLabelsAttribute, ns);
        case tc::Registration::kAlreadyThere:
            return std::nullopt;
        case tc::Registration::kNotAllowed:
            return fmt::format("Search attribute {} is not registered and the server does not let this service add it; "
                               "label filters run over the pages until an operator runs: {}",
                               schedule::kLabelsAttribute, LabelsAttributeCommand(ns));
    }
    // Reached only by a value without a case above; like kAlreadyThere, it gives no line.
    return std::nullopt;
}

}  // namespace drelk
