#include "platform/s3/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

// toml++ header-only, with the settings every user of it in the program
// shares (they share its inline functions).
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace platform::s3 {

namespace {

constexpr std::size_t kMaxFileSize = 64 << 10;

std::unexpected<Error> invalid(std::string_view origin, std::string_view what) {
    return std::unexpected(Error(fmt::format("{}: {}", origin, what), StatusCode::kInvalidArgument));
}

// A key or secret as S3 services issue them: printable ASCII, no space.
bool printable(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return !s.empty();
}

}  // namespace

Result<Credentials> ParseCredentials(std::string_view text, std::string_view origin) {
    // toml++ misbehaves on some characters outside ASCII between tokens; the
    // file has no use for them.
    int line = 1;
    for (unsigned char c : text) {
        if (c == '\n') ++line;
        if (c >= 0x80) return invalid(origin, fmt::format("line {}: a byte outside ASCII", line));
    }
    toml::parse_result parsed = toml::parse(text, origin);
    if (!parsed) {
        return invalid(origin, fmt::format("line {}: {}", parsed.error().source().begin.line,
                                           parsed.error().description()));
    }
    const toml::table& table = parsed.table();
    Credentials out;
    for (const auto& [key, node] : table) {
        const int at = static_cast<int>(node.source().begin.line);
        std::string* into = key.str() == "access_key_id"       ? &out.accessKeyId
                            : key.str() == "secret_access_key" ? &out.secretAccessKey
                                                               : nullptr;
        if (!into) {
            return invalid(origin, fmt::format("line {}: unknown key (known: access_key_id, secret_access_key)", at));
        }
        const auto* value = node.as_string();
        if (!value || !printable(value->get())) {
            return invalid(origin, fmt::format("line {}: {} must be a non-empty string of printable ASCII", at,
                                               key.str()));
        }
        *into = value->get();
    }
    if (out.accessKeyId.empty()) return invalid(origin, "access_key_id is missing");
    if (out.secretAccessKey.empty()) return invalid(origin, "secret_access_key is missing");
    return out;
}

Result<CredentialsFile> ReadCredentialsFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(Error(fmt::format("{}: {}", path, std::strerror(err)),
                                     err == ENOENT ? StatusCode::kNotFound : StatusCode::kInvalidArgument));
    }
    struct stat st {};
    std::string text;
    const bool statted = ::fstat(fd, &st) == 0;
    if (statted && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxFileSize) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    if (!statted || !S_ISREG(st.st_mode)) return invalid(path, "not a regular file");
    if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) return invalid(path, "larger than 64 KiB");
    auto credentials = ParseCredentials(text, path);
    if (!credentials) return std::unexpected(credentials.error());
    CredentialsFile out{.credentials = std::move(*credentials), .warning = {}};
    if (st.st_mode & (S_IRGRP | S_IROTH)) {
        out.warning = fmt::format("{}: readable by other users (mode {:o}); it holds a secret: chmod 600 it",
                                  path, st.st_mode & 0777);
    }
    return out;
}

}  // namespace platform::s3
