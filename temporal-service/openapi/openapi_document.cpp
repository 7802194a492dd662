/*
 * Answers from text already in memory, so the request method alone decides between the document
 * and a fixed JSON refusal.
 */
#include "temporal-service/openapi/openapi_document.h"

#include "temporal-service/openapi/openapi_text.h"

namespace drelk::openapi {

std::string_view Document() { return detail::kOpenApiText; }

void handleDocument(const platform::http::Request& r, platform::http::ResponseWriter& w) {
    // Set ahead of the method check because both answers carry JSON.
    w.SetHeader("Content-Type", "application/json");
    if (r.Method() != "GET" && r.Method() != "HEAD") {
        w.SetHeader("Allow", "GET, HEAD");
        w.SetStatus(405);
        w.Write("{\"success\":false,\"message\":\"Method not allowed\"}\n");
        return;
    }
    w.SetStatus(200);
    w.Write(Document());
}

}  // namespace drelk::openapi
