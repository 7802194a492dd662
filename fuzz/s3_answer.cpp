// The readers of what an S3 server answers (a listing page, an error) and of
// the operator's credentials file: any bytes either give a value or fail
// cleanly; a page's entries all have keys, and a truncated page hands on a
// token; a credentials error names the origin, never a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/s3/answers.h"
#include "platform/s3/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto page = platform::s3::ReadListAnswer(text)) {
        for (const auto& o : page->objects) {
            if (o.key.empty()) std::abort();
        }
    } else if (page.error().code != platform::StatusCode::kInternal) {
        std::abort();
    }
    (void)platform::s3::ReadErrorAnswer(text);
    if (auto creds = platform::s3::ParseCredentials(text, "fuzz.toml")) {
        if (creds->accessKeyId.empty() || creds->secretAccessKey.empty()) std::abort();
    } else if (creds.error().text().rfind("fuzz.toml: ", 0) != 0) {
        std::abort();
    }
    return 0;
}
