// Where a store's objects live, as an operator names it in one setting:
//
//   s3://BUCKET[/PREFIX][?endpoint=http://HOST:PORT&region=REGION]
//
//   auto where = ParseLocation("s3://logs/prod?endpoint=http://127.0.0.1:8333");
//   // where->bucket == "logs", where->prefix == "prod", where->region == "us-east-1"
//
// Requests go path-style to the endpoint (`ENDPOINT/BUCKET/KEY`), which is what
// S3-compatible servers (SeaweedFS, MinIO, Ceph) answer without DNS names per
// bucket. Without `endpoint`, the region's AWS endpoint is used
// (https://s3.REGION.amazonaws.com). The prefix never starts or ends with '/';
// keys under it are PREFIX/... . Errors carry kInvalidArgument and name the part
// that is wrong; the text never repeats the whole value (it may hold a userinfo
// part by mistake). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::s3 {

inline constexpr std::string_view kDefaultRegion = "us-east-1";

struct Location {
    std::string endpoint;  // scheme://host[:port], no trailing '/'
    std::string bucket;
    std::string prefix;    // "" or "a/b", no leading or trailing '/'
    std::string region;

    friend bool operator==(const Location&, const Location&) = default;
};

[[nodiscard]] Result<Location> ParseLocation(std::string_view text);

// The key under the location's prefix: "PREFIX/name", or "name" with none.
[[nodiscard]] std::string KeyUnder(const Location& where, std::string_view name);

}  // namespace platform::s3
