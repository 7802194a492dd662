/*
 * Judges a request's body framing from its header fields, then moves body bytes from a buffer into
 * a Beast parser. `FeedBody` and `DiscardBody` share one loop: put, consume what was used, turn
 * the error code into a `BodyFeed`; the first keeps the body, the second overwrites it in a
 * scratch. Progress lives in the parser and the buffer, so after `NeedMore` the caller appends to
 * the same buffer and calls again.
 */
#include "platform/http/framing.h"

#include <iterator>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace platform::http {

namespace bhttp = boost::beast::http;

// The texts returned are literals, so the view stays valid after `fields` is gone.
std::string_view FramingFault(const bhttp::fields& fields, unsigned version) {
    auto encodings = fields.equal_range(bhttp::field::transfer_encoding);
    auto lengths = fields.equal_range(bhttp::field::content_length);
    const bool hasLength = lengths.first != lengths.second;
    if (encodings.first != encodings.second) {
        if (std::next(encodings.first) != encodings.second) return "repeated Transfer-Encoding";
        // The whole value must be this one word, in any letter case: "Chunked" passes, "gzip,
        // chunked" does not.
        if (!boost::beast::iequals(encodings.first->value(), "chunked")) return "unsupported Transfer-Encoding";
        if (hasLength) return "Transfer-Encoding beside Content-Length";
        if (version < 11) return "Transfer-Encoding in HTTP/1.0";
    }
    if (hasLength) {
        if (std::next(lengths.first) != lengths.second) return "repeated Content-Length";
        std::string_view length = lengths.first->value();
        // A sign, a space or a list such as "5, 5" fails here; the number's size is not judged.
        if (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos) {
            return "malformed Content-Length";
        }
    }
    return {};
}

namespace {

// Longest run of bytes the parser may hold back waiting for a line's end:
// a chunk header, or the trailer fields after the last chunk.
constexpr std::size_t kMaxPending = 16 << 10;

}  // namespace

BodyFeed FeedBody(RequestParser& parser, boost::beast::flat_buffer& buffer) {
    parser.eager(true);
    while (!parser.is_done()) {
        if (buffer.size() == 0) return BodyFeed::NeedMore;
        boost::system::error_code ec;
        std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more || (!ec && used == 0)) {
            // An unfinished line stays in the buffer, to be offered again with more bytes: 16384
            // left over still waits, 16385 is refused.
            return buffer.size() > kMaxPending ? BodyFeed::TooLarge : BodyFeed::NeedMore;
        }
        if (ec == bhttp::error::body_limit) return BodyFeed::TooLarge;
        if (ec) return BodyFeed::Malformed;
    }
    return BodyFeed::Done;
}

BodyFeed DiscardBody(DiscardParser& parser, boost::beast::flat_buffer& buffer, boost::asio::mutable_buffer scratch) {
    parser.eager(true);
    while (!parser.is_done()) {
        if (buffer.size() == 0) return BodyFeed::NeedMore;
        auto& body = parser.get().body();
        // The parser advances `data` and shrinks `size` as it copies, so both are set anew each
        // round: 10000 buffered body bytes pass a 4096-byte scratch as 4096, 4096 and 1808.
        body.data = scratch.data();
        body.size = scratch.size();
        boost::system::error_code ec;
        std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_buffer) continue;  // the scratch is full: dropped, filled again
        if (ec == bhttp::error::need_more || (!ec && used == 0)) {
            return buffer.size() > kMaxPending ? BodyFeed::TooLarge : BodyFeed::NeedMore;
        }
        if (ec == bhttp::error::body_limit) return BodyFeed::TooLarge;
        if (ec) return BodyFeed::Malformed;
    }
    return BodyFeed::Done;
}

}  // namespace platform::http
