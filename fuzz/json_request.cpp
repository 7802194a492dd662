// The JSON request reader: request bodies into the job request's text
// fields and a value field, and single JSON texts; what is read back and
// written again must read back the same.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "platform/json/escape.h"
#include "platform/json/text_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string action, jobID, cron, recipePath;
    std::optional<boost::json::value> kept;
    const std::array<platform::json::TextField, 5> fields{{{"action", &action},
                                                           {"job_id", &jobID},
                                                           {"cron", &cron},
                                                           {"recipe_path", &recipePath},
                                                           {"timezone", nullptr, nullptr, &kept}}};
    if (platform::json::ReadTextFields(body, fields, "JobRequest")) {
        // A kept value is whole: written out, it reads back the same.
        if (kept) {
            boost::json::parse_options deep;
            deep.max_depth = 1000;  // the reader's own limit
            if (boost::json::parse(boost::json::serialize(*kept), {}, deep) != *kept) std::abort();
        }
        // Decoded texts are valid UTF-8, so they survive a round trip unchanged.
        for (const std::string* text : {&action, &jobID, &cron, &recipePath}) {
            auto again = platform::json::DecodeJsonText(platform::json::JsonString(*text));
            if (!again || *again != *text) std::abort();
        }
    }
    (void)platform::json::DecodeJsonText(body);
    return 0;
}
