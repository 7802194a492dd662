// Who a child process runs as, when not as this process: a user's ids and
// groups, looked up once by name (at start, from a setting).
//
//   auto user = LookUpChildUser("drelk-exec");   // uid, gid, its groups
//   Command cmd{...}; cmd.user = *user;          // run.h
//
// Thread safety: LookUpChildUser reads the user database (NSS) and may block
// on it; call it at start. A ChildUser is a plain value.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::process {

struct ChildUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, the user's own
    friend bool operator==(const ChildUser&, const ChildUser&) = default;
};

// The user named `name` (or a numeric uid) with its primary group and its
// supplementary groups, as login would give them (getgrouplist). Fails,
// naming the user, when there is no such user.
[[nodiscard]] Result<ChildUser> LookUpChildUser(std::string_view name);

}  // namespace platform::process
