// The OpenAPI 3.1 description of the service's HTTP API (openapi.json beside
// this file, compiled into the program) and its route, GET /openapi.json.
//
//   mux.HandleInline("/openapi.json", drelk::openapi::handleDocument);
//
// The route is open like /health: it never blocks nor reads the body, so it
// may run on the I/O thread.
#pragma once

#include <string_view>

#include "platform/http/request.h"

namespace drelk::openapi {

// openapi.json, byte for byte.
[[nodiscard]] std::string_view Document();

// GET and HEAD: 200 with the document as application/json. Any other method:
// 405 with "Allow: GET, HEAD" and a JSON failure body.
void handleDocument(const platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace drelk::openapi
