// The labels' search attribute (schedule::kLabelsAttribute, a keyword list),
// registered at start when the server lets the service (the dev server does),
// so that `list` filters by label on the server.
//
//   if (auto note = LabelsAttributeNote(RegisterLabelsAttribute(*client), ns)) log.print(*note);
//
// Where the server does not let it (a cluster that keeps search attributes to
// its operators), the filter runs over the pages until an operator runs the
// one command the note names (LabelsAttributeCommand).
//
// Thread safety: any thread; RegisterLabelsAttribute blocks its caller (at
// most 10 s).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/temporal/client/client.h"
#include "platform/temporal/client/search_attributes.h"

namespace drelk {

[[nodiscard]] platform::Result<platform::temporal::Registration> RegisterLabelsAttribute(platform::temporal::Client& client);

// The Temporal CLI command that registers the attribute in namespace `ns`.
std::string LabelsAttributeCommand(std::string_view ns);

// The process-log line for the start's outcome: one for a registration, one
// with the command for a server that does not let the service, one for a
// failure; none when the attribute was there.
std::optional<std::string> LabelsAttributeNote(const platform::Result<platform::temporal::Registration>& outcome,
                                               std::string_view ns);

}  // namespace drelk
