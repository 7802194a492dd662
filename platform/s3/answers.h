// The XML bodies S3 answers with, read into values: a ListObjectsV2 page and
// an error's code and message. Internal to the client; separate so that tests
// and fuzzing reach the readers of outside bytes directly.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/s3/client.h"

namespace platform::s3 {

struct ErrorAnswer {
    std::string code;     // "NoSuchKey", "" when the body had none
    std::string message;
};

// A ListBucketResult; a body that is not one fails (kInternal: the server is at fault).
[[nodiscard]] Result<ListPage> ReadListAnswer(std::string_view xml);

// Best effort: an answer that is no S3 error document gives empty fields.
[[nodiscard]] ErrorAnswer ReadErrorAnswer(std::string_view xml);

}  // namespace platform::s3
