#include "temporal-service/access/recipe_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace drelk::access {

namespace {

platform::Error invalid(std::string text) {
    platform::Error e(std::move(text), platform::StatusCode::kInvalidArgument);
    e.nonRetryable = true;
    return e;
}

// realpath(3): the kernel's view of the path with every link followed; an
// error carries errno's text.
platform::Result<std::filesystem::path> resolve(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return platform::fail(invalid(std::strerror(errno)));
    return std::filesystem::path(real.get());
}

// Whether every component of `dir` starts `path` (both resolved, absolute).
bool inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        // realpath leaves no trailing separator, except for "/" itself, whose
        // only component is the root every absolute path starts with.
        if (d->empty()) continue;
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

// Why `st`, the status of `name`, may not hold recipes or lie on the way to
// one: owned by another user (root aside), or writable by others than its
// owner. Nothing when it may. A directory below a recipe directory may be
// writable by others when it is sticky (`stickyWritable`, as /tmp is): others
// can add entries there but never rename or remove ours, and what they add is
// theirs, which the walk refuses.
std::optional<std::string> looseness(const struct stat& st, const std::string& name, bool stickyWritable = false) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return fmt::format("{} is owned by another user (uid {}); recipes and their directories must be owned by the "
                           "service's user or root",
                           name, st.st_uid);
    }
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(stickyWritable && sticky)) {
        return fmt::format("{} may be written by other users (mode {:04o}); recipes and their directories must be "
                           "writable by their owner only",
                           name, st.st_mode & 07777);
    }
    return std::nullopt;
}

// A descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// `real` (resolved, inside `dir`) walked from `dir` one component at a time,
// each opened without following a link (O_PATH | O_NOFOLLOW: a link is
// opened as itself and refused), each directory and the file checked for
// their owner and mode, the file for being a regular one. openat2's
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS would walk the same way, but it
// leaves the modes of the directories between unchecked, and Debian 12's
// glibc has no wrapper for it.
platform::Result<void> walkBeneath(const std::filesystem::path& dir, const std::filesystem::path& real,
                                   const std::string& given) {
    Fd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return platform::fail(invalid(fmt::format("recipe directory {}: {}", dir.string(), std::strerror(errno))));
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return platform::fail(invalid(fmt::format("recipe directory {}: {}", dir.string(), std::strerror(errno))));
    if (auto why = looseness(st, "recipe directory " + dir.string())) return platform::fail(invalid(*why));
    const std::filesystem::path rel = real.lexically_relative(dir);
    std::filesystem::path walked = dir;
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        walked /= *it;
        const bool last = std::next(it) == rel.end();
        Fd next(::openat(at.get(), it->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return platform::fail(invalid(fmt::format("recipe path {}: {}", given, std::strerror(errno))));
        if (::fstat(next.get(), &st) != 0) {
            return platform::fail(invalid(fmt::format("recipe path {}: {}", given, std::strerror(errno))));
        }
        if (S_ISLNK(st.st_mode)) {
            return platform::fail(invalid(fmt::format("recipe path {}: {} changed into a symbolic link", given,
                                                      walked.string())));
        }
        if (!last && !S_ISDIR(st.st_mode)) {
            return platform::fail(invalid(fmt::format("recipe path {}: {} is not a directory", given, walked.string())));
        }
        if (last && !S_ISREG(st.st_mode)) {
            return platform::fail(invalid(fmt::format("recipe path {} is not a regular file", given)));
        }
        if (auto why = looseness(st, (last ? "recipe " : "recipe directory ") + walked.string(), !last)) {
            return platform::fail(invalid(*why));
        }
        at = std::move(next);
    }
    return {};
}

std::filesystem::path lexicallyAbsolute(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : p).lexically_normal();
}

}  // namespace

platform::Result<RecipeDirs> ParseRecipeDirs(std::string_view setting) {
    RecipeDirs out;
    if (setting.empty()) return out;
    std::size_t start = 0;
    while (start <= setting.size()) {
        const std::size_t end = std::min(setting.find(':', start), setting.size());
        const std::string entry(setting.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) {
            return platform::fail(invalid("DRELK_RECIPE_DIRS has an empty entry (directories are separated by ':')"));
        }
        if (entry.front() != '/') {
            return platform::fail(invalid(fmt::format("DRELK_RECIPE_DIRS: {} is not an absolute path", entry)));
        }
        auto real = resolve(entry);
        if (!real) return platform::fail(invalid(fmt::format("DRELK_RECIPE_DIRS: {}: {}", entry, real.error().text())));
        struct stat st {};
        if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return platform::fail(invalid(fmt::format("DRELK_RECIPE_DIRS: {} is not a directory", entry)));
        }
        if (auto why = looseness(st, entry)) return platform::fail(invalid("DRELK_RECIPE_DIRS: " + *why));
        out.dirs.push_back(std::move(*real));
        out.given.push_back(std::filesystem::path(entry).lexically_normal());
    }
    return out;
}

platform::Result<std::filesystem::path> CheckRecipePath(std::string_view path, const RecipeDirs& dirs) {
    if (!dirs.Restricted()) return std::filesystem::path(path);
    const std::string text(path);
    if (text.empty()) return platform::fail(invalid("recipe path is empty"));
    const auto outside = [&] {
        return platform::fail(
            invalid(fmt::format("recipe path {} is outside the recipe directories (DRELK_RECIPE_DIRS)", text)));
    };
    auto real = resolve(text);
    if (!real) {
        // Said only of a path that names a place inside by its text: of any
        // other, whether its file exists is nobody's business.
        const std::filesystem::path lexical = lexicallyAbsolute(text);
        const auto under = [&](const std::filesystem::path& dir) { return inside(lexical, dir); };
        if (std::none_of(dirs.dirs.begin(), dirs.dirs.end(), under) &&
            std::none_of(dirs.given.begin(), dirs.given.end(), under)) {
            return outside();
        }
        return platform::fail(invalid(fmt::format("recipe path {}: {}", text, real.error().text())));
    }
    for (const std::filesystem::path& dir : dirs.dirs) {
        if (!inside(*real, dir)) continue;
        if (auto walked = walkBeneath(dir, *real, text); !walked) return platform::fail(std::move(walked.error()));
        return std::move(*real);
    }
    return outside();
}

}  // namespace drelk::access
