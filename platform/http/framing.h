// Request framing that two readers of the same bytes could take differently
// (RFC 9112 section 6.3), which the server refuses with 400 and a close; and
// the reading of a body by its framing, a buffer at a time, kept or dropped.
//
// Beast reads a Transfer-Encoding without a final "chunked" as "no body" and
// "gzip, chunked" as chunked, and takes a repeated or listed Content-Length
// when the values agree; a proxy in front may read each of them otherwise
// and see a second request where we see a body, or the reverse.
//
// Threads: pure functions over the caller's parser and buffer; safe from any
// thread on objects no other thread touches.
#pragma once

#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace platform::http {

// What is ambiguous about the framing of a request with these header fields
// and this version (10 or 11), or an empty text when nothing is.
std::string_view FramingFault(const boost::beast::http::fields& fields, unsigned version);

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

enum class BodyFeed {
    Done,      // the body is complete
    NeedMore,  // every byte was used; the body goes on
    TooLarge,  // past the parser's body limit, or a chunk header or trailer without end
    Malformed, // bad chunked framing
};

// Feeds the bytes in `buffer` to the body of the message in `parser` (its
// header parsed, its body limit set) and drops the bytes it used. Bytes past
// the end of the body (the next request) stay in `buffer`.
BodyFeed FeedBody(RequestParser& parser, boost::beast::flat_buffer& buffer);

// A parser that keeps none of the body: made from a RequestParser whose
// header is parsed and whose body was not begun.
using DiscardParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// As FeedBody, but every byte of the body goes through `scratch` and is
// dropped: past the body limit (`TooLarge`), nothing more is read.
BodyFeed DiscardBody(DiscardParser& parser, boost::beast::flat_buffer& buffer, boost::asio::mutable_buffer scratch);

}  // namespace platform::http
