#include "platform/process/look_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ranges>

namespace platform::process {
namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    // Effective ids decide, as they do for exec itself.
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
    // Some sandboxes refuse the check itself (ENOSYS, or EPERM from seccomp);
    // then the mode bits are the best answer there is.
    return (errno == ENOSYS || errno == EPERM) && (st.st_mode & 0111) != 0;
}

Error lookupError(std::string_view name, std::string_view reason, StatusCode code) {
    std::string text = "exec: \"";
    text.append(name).append("\": ").append(reason);
    return Error(std::move(text), code);
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view pathValue) {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    if (!name.empty() && !pathValue.empty()) {
        for (auto entry : pathValue | std::views::split(':')) {
            std::string dir(entry.begin(), entry.end());
            if (dir.empty()) dir = ".";
            std::string candidate = dir.ends_with('/') ? dir : dir + '/';
            candidate.append(name);
            if (!isExecutableFile(candidate)) continue;
            if (!dir.starts_with('/')) {
                return fail(lookupError(name, "cannot run executable found relative to current directory", StatusCode::kPermissionDenied));
            }
            return candidate;
        }
    }
    return fail(lookupError(name, "executable file not found in $PATH", StatusCode::kNotFound));
}

}  // namespace platform::process
