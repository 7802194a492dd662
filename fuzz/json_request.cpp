// The JSON request reader: request bodies into the job request's text
// fields, and single JSON texts; what is read back and written again must
// read back the same.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/escape.h"
#include "platform/json/text_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string action, jobID, cron, recipePath;
    const std::array<platform::json::TextField, 4> fields{{{"action", &action},
                                                           {"job_id", &jobID},
                                                           {"cron", &cron},
                                                           {"recipe_path", &recipePath}}};
    if (platform::json::ReadTextFields(body, fields, "JobRequest")) {
        // Decoded texts are valid UTF-8, so they survive a round trip unchanged.
        for (const std::string* text : {&action, &jobID, &cron, &recipePath}) {
            auto again = platform::json::DecodeJsonText(platform::json::JsonString(*text));
            if (!again || *again != *text) std::abort();
        }
    }
    (void)platform::json::DecodeJsonText(body);
    return 0;
}
