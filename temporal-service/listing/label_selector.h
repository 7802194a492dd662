// A label selector of the list action, in Kubernetes' syntax: requirements
// joined by ',', each one of
//
//   key=value  key==value  key!=value   key in (v1,v2)  key notin (v1)   key  !key
//
// (`!=` and `notin` also admit a job without the key). Keys and values follow
// the label rules of job_settings.h; blanks around words are allowed.
//
//   auto selector = ParseSelector("team=data,tier in (web,api)");
//   if (!selector) return Failed(selector.error().text());  // "Invalid selector: ... at character 6"
//   selector->Matches(labels);
//   selector->ServerQuery();   // DrelkLabels = "team=data" AND DrelkLabels IN ("tier=web","tier=api")
//                              // (a negation also admits a job with no labels: `OR DrelkLabels IS NULL`)
//
// The server keeps a job's labels as the keyword list
// schedule::kLabelsAttribute of "key=value" terms, so it can apply every requirement but `key` and `!key`;
// those are applied to the pages (Matches checks them all).
//
// Pure values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "temporal-service/api/job_settings.h"

namespace drelk::listing {

struct LabelRequirement {
    enum class Op { kExists, kNotExists, kEquals, kNotEquals, kIn, kNotIn };
    std::string key;
    Op op = Op::kExists;
    std::vector<std::string> values;  // one for kEquals / kNotEquals
    friend bool operator==(const LabelRequirement&, const LabelRequirement&) = default;
};

struct LabelSelector {
    std::vector<LabelRequirement> requirements;  // all must hold; none: every job

    bool Matches(const api::LabelSet& labels) const;
    // The visibility query of the requirements the server can apply, joined
    // by AND; empty when there are none.
    std::string ServerQuery() const;
};

// Refuses a text that is not a selector with what is wrong and the (1-based)
// character at fault: Invalid selector: expected a label key at character 7
[[nodiscard]] platform::Result<LabelSelector> ParseSelector(std::string_view text);

}  // namespace drelk::listing
