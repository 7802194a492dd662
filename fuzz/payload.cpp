// Payload decoding: a payload (or a list of them) as the server sends it,
// and JSON data under the json/plain encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/temporal/runtime/payload.h"

namespace tp = platform::temporal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 3;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (mode) {
        case 0: {  // raw JSON data under json/plain
            tp::commonv1::Payload payload;
            (*payload.mutable_metadata())["encoding"] = "json/plain";
            payload.set_data(std::string(rest));
            (void)tp::DecodeText(payload);
            break;
        }
        case 1: {
            tp::commonv1::Payload payload;
            if (payload.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) (void)tp::DecodeText(payload);
            break;
        }
        default: {
            tp::commonv1::Payloads payloads;
            if (payloads.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) {
                (void)tp::DecodeTexts(payloads, 2);
            }
        }
    }
    return 0;
}
