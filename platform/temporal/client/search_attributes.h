// A namespace's custom search attribute, registered when the server lets the
// caller (the dev server does; a cluster may keep this to its operators).
//
//   auto r = EnsureSearchAttribute(client, "TeamLabels", enumsv1::INDEXED_VALUE_TYPE_KEYWORD_LIST, deadline);
//   if (r && *r == Registration::kNotAllowed) ... tell the operator the one command ...
//
// ListSearchAttributes first: an attribute of that name already there is
// kAlreadyThere (of another type: an error naming both); otherwise
// AddSearchAttributes. A server that refuses either as not allowed
// (PERMISSION_DENIED, UNIMPLEMENTED, as a hosted cluster answers a namespace
// key) is kNotAllowed; ALREADY_EXISTS from the add (another process won the
// race) is kAlreadyThere. Other failures are errors.
//
// Thread safety: any thread; blocks its caller.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/error.h"
#include "platform/temporal/client/client.h"
#include "temporal/api/enums/v1/common.pb.h"

namespace temporal::api::operatorservice::v1 {
class ListSearchAttributesResponse;
}

namespace platform::temporal {

enum class Registration { kRegistered, kAlreadyThere, kNotAllowed };

[[nodiscard]] Result<Registration> EnsureSearchAttribute(Client& client, std::string_view name,
                                                         enumsv1::IndexedValueType type, Deadline deadline);

// The steps of EnsureSearchAttribute, for tests: what a listing decides
// (nullopt: add it), and what the add's answer means.
[[nodiscard]] Result<std::optional<Registration>> AfterListing(
    const Result<::temporal::api::operatorservice::v1::ListSearchAttributesResponse>& listed, std::string_view name,
    enumsv1::IndexedValueType type);
[[nodiscard]] Result<Registration> AfterAdding(const Result<void>& added);

}  // namespace platform::temporal
