/*
 * Turns a request's Authorization header and certificate name into the credentials the rules
 * judge, and a refusing verdict into the JSON response.
 */
#include "temporal-service/access/http_access.h"

#include <string>

#include "platform/json/escape.h"

namespace drelk::access {

Credentials CredentialsOf(const platform::http::Request& r, std::optional<std::string_view> clientCertCN) {
    const auto& headers = r.Headers();
    const auto field = headers.find(boost::beast::http::field::authorization);
    std::optional<std::string_view> authorization;
    // A view into the header held by `r`, not a copy.
    if (field != headers.end()) authorization = std::string_view(field->value().data(), field->value().size());
    return Credentials::FromRequest(authorization, clientCertCN);
}

void WriteRefusal(platform::http::ResponseWriter& w, const Verdict& v) {
    w.SetHeader("Content-Type", "application/json");
    if (!v.Challenge().empty()) w.SetHeader("WWW-Authenticate", v.Challenge());
    w.SetStatus(v.HttpStatus());
    std::string body = "{\"success\":false,\"message\":";
    // The message can quote the caller's job id, hence the escaping.
    platform::json::AppendJsonString(body, v.Message());
    body += "}\n";
    w.Write(body);
}

}  // namespace drelk::access
