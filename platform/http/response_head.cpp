/*
 * Builds the status line from the message's numeric version and code, then copies the reason and
 * the fields in their stored order, appending throughout so that what the caller's string already
 * holds stays in front.
 */
#include "platform/http/response_head.h"

namespace platform::http {

void AppendResponseHead(std::string& out,
                        const boost::beast::http::response<boost::beast::http::string_body>& res) {
    const unsigned version = res.version();
    const unsigned code = res.result_int();
    // Each digit is computed by itself, which holds for codes up to 999: 404 gives 4, 0 and 4, and
    // version 11 gives "1.1".
    const char line[] = {'H',
                         'T',
                         'T',
                         'P',
                         '/',
                         static_cast<char>('0' + version / 10),
                         '.',
                         static_cast<char>('0' + version % 10),
                         ' ',
                         static_cast<char>('0' + code / 100),
                         static_cast<char>('0' + code / 10 % 10),
                         static_cast<char>('0' + code % 10),
                         ' '};
    out.append(line, sizeof line);
    const auto reason = res.reason();
    out.append(reason.data(), reason.size()).append("\r\n");
    for (const auto& field : res.base()) {
        const auto name = field.name_string();
        const auto value = field.value();
        out.append(name.data(), name.size()).append(": ").append(value.data(), value.size()).append("\r\n");
    }
    out.append("\r\n");
}

}  // namespace platform::http
