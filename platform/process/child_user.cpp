#include "platform/process/child_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace platform::process {

Result<ChildUser> LookUpChildUser(std::string_view name) {
    const std::string text(name);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    int err = 0;
    while ((err = ::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        // A number names the user by uid, as chown(1) takes one.
        uid_t uid = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
            while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
                buffer.resize(buffer.size() * 2);
            }
        }
    }
    if (found == nullptr) {
        return NotFoundError(err != 0 ? fmt::format("user {:?}: {}", text, std::strerror(err))
                                      : fmt::format("no user {:?}", text));
    }
    ChildUser user{.uid = entry.pw_uid, .gid = entry.pw_gid, .groups = {}};
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) + 32);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    user.groups = std::move(groups);
    return user;
}

}  // namespace platform::process
