// The access rules at the HTTP edge: a request's credentials, and the answer
// to a request they refuse.
//
//   const Verdict v = rules.Decide(CredentialsOf(request, verifiedCN), req.Action, req.JobID);
//   if (!v.Allowed()) return WriteRefusal(response, v);
//
// The refusal is JSON like every /jobs answer ({"success":false,"message":...}),
// 401 with WWW-Authenticate or 403; it never carries the presented token.
//
// Threads: pure functions of the request; the I/O or handler thread that holds it.
#pragma once

#include <optional>
#include <string_view>

#include "platform/http/request.h"
#include "temporal-service/access/access_rules.h"

namespace drelk::access {

// The Authorization header of `r` (when present, even empty) and the subject
// CN of the client certificate that TLS verified for its connection, if any.
[[nodiscard]] Credentials CredentialsOf(const platform::http::Request& r, std::optional<std::string_view> clientCertCN);

// Answers a refused request: status 401 or 403, Content-Type
// application/json, WWW-Authenticate for a 401, and the verdict's message.
void WriteRefusal(platform::http::ResponseWriter& w, const Verdict& v);

}  // namespace drelk::access
