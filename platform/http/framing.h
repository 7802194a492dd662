// Request framing that two readers of the same bytes could take differently
// (RFC 9112 section 6.3), which the server refuses with 400 and a close.
//
// Beast reads a Transfer-Encoding without a final "chunked" as "no body" and
// "gzip, chunked" as chunked, and takes a repeated or listed Content-Length
// when the values agree; a proxy in front may read each of them otherwise
// and see a second request where we see a body, or the reverse.
#pragma once

#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace platform::http {

// What is ambiguous about the framing of a request with these header fields
// and this version (10 or 11), or an empty text when nothing is.
std::string_view FramingFault(const boost::beast::http::fields& fields, unsigned version);

}  // namespace platform::http
