// The HTTP request reader: bytes from a client through Beast's parser, our
// framing check, the body read a buffer at a time as the connection reads
// it (kept, or dropped unkept as after a refusal), target splitting, and the
// mux's default answers and screens.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/framing.h"
#include "platform/http/mux.h"
#include "platform/http/path.h"

namespace {

namespace bhttp = boost::beast::http;
using platform::http::Request;
using platform::http::ResponseWriter;

const platform::http::Mux& mux() {
    static const platform::http::Mux routes = [] {
        platform::http::Mux m;
        m.HandleInline("/health", [](const Request&, ResponseWriter& w) { w.Write("{}"); });
        m.HandleScreened("/jobs", [](const Request& r, ResponseWriter& w) -> platform::http::Deferred {
            auto body = r.Body();
            if (body && body->starts_with('{')) {
                return [read = std::string(*body)](const Request&, ResponseWriter& answer) { answer.Write(read); };
            }
            w.Write(body ? *body : body.error().text());
            return nullptr;
        });
        m.HandleScreened("/gated", platform::http::HeaderScreen([](const Request& r, ResponseWriter& w)
                                                                    -> platform::http::BodyScreen {
            if (r.Header("X-Key").empty()) {
                platform::http::WriteError(w, "no key", 401);
                return nullptr;
            }
            return [](const Request& r2, ResponseWriter& w2) -> platform::http::Deferred {
                w2.Write(r2.Body().value_or("-"));
                return nullptr;
            };
        }));
        return m;
    }();
    return routes;
}

// Drops the body as the connection does after a refusal, `step` bytes at a time.
void discardBody(bhttp::request_parser<bhttp::string_body>& parser, std::string_view bytes, std::size_t step) {
    platform::http::DiscardParser discard(std::move(parser));
    discard.body_limit(256 << 10);
    boost::beast::flat_buffer buffer;
    char scratch[512];
    auto feed = platform::http::DiscardBody(discard, buffer, boost::asio::buffer(scratch));
    while (feed == platform::http::BodyFeed::NeedMore && !bytes.empty()) {
        std::size_t offered = std::min(bytes.size(), step);
        std::memcpy(buffer.prepare(offered).data(), bytes.data(), offered);
        buffer.commit(offered);
        bytes.remove_prefix(offered);
        feed = platform::http::DiscardBody(discard, buffer, boost::asio::buffer(scratch));
    }
}

// Feeds `bytes` to a fresh parser in pieces of `step` bytes, as a socket would;
// with `discard`, the body is dropped unkept.
void readRequest(std::string_view bytes, std::size_t step, bool discard) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    while (!bytes.empty() && !parser.is_header_done()) {
        std::size_t offered = std::min(bytes.size(), step);
        std::size_t used = parser.put(boost::asio::buffer(bytes.data(), offered), ec);
        if (ec == bhttp::error::need_more) {
            if (offered == bytes.size()) return;
            step *= 2;  // as a buffer grows when a parser asks for more
            ec = {};
            continue;
        }
        if (ec) return;
        bytes.remove_prefix(used);
    }
    if (!parser.is_header_done()) return;
    const auto& message = parser.get();
    if (!platform::http::FramingFault(message.base(), message.version()).empty()) return;
    if (discard) return discardBody(parser, bytes, step);
    boost::beast::flat_buffer buffer;
    auto feed = platform::http::FeedBody(parser, buffer);
    while (feed == platform::http::BodyFeed::NeedMore && !bytes.empty()) {
        std::size_t offered = std::min(bytes.size(), step);
        std::memcpy(buffer.prepare(offered).data(), bytes.data(), offered);
        buffer.commit(offered);
        bytes.remove_prefix(offered);
        feed = platform::http::FeedBody(parser, buffer);
    }
    std::string storage;
    if (!platform::http::SplitTarget(message.method_string(), message.target(), storage)) return;
    auto request = Request::Make(std::string(message.method_string()), std::string(message.target()),
                                 message.base(), parser.is_done() ? message.body() : std::string(), message.version());
    if (!request) return;
    ResponseWriter response;
    mux()(*request, response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t step = 1 + data[0] % 64;
    const bool discard = (data[0] & 0x80) != 0;
    readRequest(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), step, discard);
    return 0;
}
