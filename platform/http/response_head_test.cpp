/*
 * Checks AppendResponseHead against Beast's own serializer over a table of responses. Each case
 * builds one message that both writers read, so a difference in the status line, the field order
 * or the line ends fails the comparison.
 */
#include "platform/http/response_head.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>
#include <gtest/gtest.h>

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;
using Response = bhttp::response<bhttp::string_body>;

// The header as Beast's own serializer writes it.
std::string serialized(Response& res) {
    std::string out;
    bhttp::response_serializer<bhttp::string_body> serializer(res);
    // Split mode keeps the header apart from the body, so the loop can stop at is_header_done
    // without body bytes in the result.
    serializer.split(true);
    boost::system::error_code ec;
    while (!ec && !serializer.is_header_done()) {
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (boost::asio::const_buffer piece : boost::beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(piece.data()), piece.size());
                n += piece.size();
            }
            // The serializer offers the same bytes again until they are consumed, so exactly the
            // count just copied is released; without this the loop would not advance.
            serializer.consume(n);
        });
    }
    EXPECT_FALSE(ec) << ec.message();
    return out;
}

TEST(ResponseHead, WritesWhatBeastsSerializerWrites) {
    struct Case {
        unsigned status;
        unsigned version;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string reason;  // "" : Beast's own for the status
    };
    const Case cases[] = {
        {200, 11, {{"Content-Type", "application/json"}, {"Date", "Fri, 18 Dec 2026 02:00:00 GMT"}, {"Content-Length", "21"}}, ""},
        {404, 11, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, ""},
        {301, 10, {{"Location", "/health?a=1"}, {"Connection", "keep-alive"}}, ""},
        {503, 11, {{"Retry-After", "1"}, {"Connection", "close"}}, ""},
        {299, 11, {}, ""},  // a status without a name
        {999, 11, {{"x-lower", ""}}, ""},
        {200, 11, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "Fine"},
    };
    for (const Case& c : cases) {
        Response res;
        res.result(c.status);
        res.version(c.version);
        if (!c.reason.empty()) res.reason(c.reason);
        // insert keeps repeated names, so both Set-Cookie fields of the last case reach the
        // output; set would leave only "b=2".
        for (const auto& [name, value] : c.fields) res.insert(name, value);
        std::string head;
        AppendResponseHead(head, res);
        EXPECT_EQ(head, serialized(res)) << c.status;
    }
}

}  // namespace
}  // namespace platform::http
