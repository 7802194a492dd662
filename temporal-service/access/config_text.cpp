/*
 * Reads a configuration file whole into memory, checks that a text is pure ASCII, and words the
 * errors for both, each starting with the path or origin and carrying the invalid-argument code.
 */
#include "temporal-service/access/config_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace drelk::access {

namespace {

std::unexpected<platform::Error> invalid(std::string text) {
    return platform::fail(platform::Error(std::move(text), platform::StatusCode::kInvalidArgument));
}

}  // namespace

platform::Result<std::string> ReadConfigText(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return invalid(fmt::format("{}: {}", path, std::strerror(errno)));
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, so the cause of the failed read is kept first.
            const int saved = errno;
            ::close(fd);
            return invalid(fmt::format("{}: {}", path, std::strerror(saved)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Checked after each chunk, so an endless input is cut off at most one buffer past the
        // limit. A file of exactly the limit passes.
        if (text.size() > kMaxConfigFileSize) {
            ::close(fd);
            return invalid(fmt::format("{}: larger than 1 MiB", path));
        }
    }
    ::close(fd);
    return text;
}

platform::Result<void> CheckAsciiConfig(std::string_view text, std::string_view origin) {
    int line = 1;
    for (char c : text) {
        if (c == '\n') ++line;
        // Where char is signed, bytes from 0x80 up are negative, and without the cast this would
        // never hold.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return ConfigLineError(
                origin, line, "a byte outside ASCII: write other characters as \\uXXXX escapes in a quoted string");
        }
    }
    return {};
}

std::unexpected<platform::Error> ConfigLineError(std::string_view origin, int line, std::string_view what) {
    return invalid(fmt::format("{}: line {}: {}", origin, line, what));
}

}  // namespace drelk::access
