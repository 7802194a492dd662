/*
 * Makes sure a namespace has a custom search attribute of a given type, adding it when the listing
 * lacks it. The work is one listing call and, at most, one add call, each followed by a pure
 * function that turns the answer into a decision without touching the client. An empty optional
 * from the first decision is what lets control reach the add. Both calls get the same deadline and
 * are retried.
 */
#include "platform/temporal/client/search_attributes.h"

#include <fmt/format.h>

#include "platform/temporal/client/call.h"
#include "temporal/api/operatorservice/v1/request_response.pb.h"

namespace platform::temporal {

namespace opv1 = ::temporal::api::operatorservice::v1;

namespace {

// Either status, from the listing or from the add, becomes an ordinary outcome rather than an
// error.
bool notAllowed(const Error& e) { return e.Is(StatusCode::kPermissionDenied) || e.Is(StatusCode::kUnimplemented); }

}  // namespace

Result<std::optional<Registration>> AfterListing(const Result<opv1::ListSearchAttributesResponse>& listed,
                                                 std::string_view name, enumsv1::IndexedValueType type) {
    if (!listed) {
        if (notAllowed(listed.error())) return std::optional<Registration>(Registration::kNotAllowed);
        return fail(Error::wrap("cannot list the search attributes", listed.error()));
    }
    // Only the custom attributes are searched; a system attribute of the same name does not count
    // as found.
    const auto& custom = listed->custom_attributes();
    const auto it = custom.find(std::string(name));
    if (it == custom.end()) return std::optional<Registration>();
    // A name held by another type must not pass as already there, since the caller asked for this
    // type.
    if (it->second != type) {
        return fail(Error(fmt::format("search attribute {} is registered as {}, not {}", name,
                                      enumsv1::IndexedValueType_Name(it->second), enumsv1::IndexedValueType_Name(type))));
    }
    return std::optional<Registration>(Registration::kAlreadyThere);
}

Result<Registration> AfterAdding(const Result<void>& added) {
    if (added) return Registration::kRegistered;
    if (added.error().Is(StatusCode::kAlreadyExists)) return Registration::kAlreadyThere;
    if (notAllowed(added.error())) return Registration::kNotAllowed;
    return fail(Error::wrap("cannot add the search attribute", added.error()));
}

Result<Registration> EnsureSearchAttribute(Client& client, std::string_view name, enumsv1::IndexedValueType type,
                                           Deadline deadline) {
    opv1::ListSearchAttributesRequest list;
    list.set_namespace_(client.Namespace());
    auto decided = AfterListing(client.Call(&OperatorStub::AsyncListSearchAttributes, list,
                                            {.deadline = deadline, .retry = true, .stop = {}}),
                                name, type);
    if (!decided) return fail(std::move(decided.error()));
    // The outer test asks whether the listing settled the matter; an empty optional falls through
    // to the add.
    if (*decided) return **decided;
    opv1::AddSearchAttributesRequest add;
    add.set_namespace_(client.Namespace());
    (*add.mutable_search_attributes())[std::string(name)] = type;
    auto added = client.Call(&OperatorStub::AsyncAddSearchAttributes, add, {.deadline = deadline, .retry = true, .stop = {}});
    // Drops the response body, as only success or the error matters to the decision.
    return AfterAdding(added ? Result<void>() : Result<void>(std::unexpected(std::move(added.error()))));
}

}  // namespace platform::temporal
