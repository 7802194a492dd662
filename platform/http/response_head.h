// The header of an answer as Beast's serializer writes it (status line, each
// field as "Name: value", a blank line), written straight into one string.
// Beast's serializer hands out a chain of buffer views that costs more to
// walk than a header this small costs to copy.
//
// Threads: a pure function over the caller's message and string.
#pragma once

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace platform::http {

// Appends the header of `res` (its version, status, reason and fields, in
// order) to `out`, byte for byte as Beast's response serializer would.
void AppendResponseHead(std::string& out,
                        const boost::beast::http::response<boost::beast::http::string_body>& res);

}  // namespace platform::http
