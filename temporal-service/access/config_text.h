// Reading an operator's small TOML file (the access file, the notification
// targets): at most 1 MiB, ASCII only.
//
//   auto text = ReadConfigText(path);           // "path: No such file or directory"
//   if (auto ok = CheckAsciiConfig(*text, path); !ok) ...   // "path: line 3: a byte outside ASCII: ..."
//
// toml++ 3.3.0 (Debian's) reaches an unreachable point (__builtin_unreachable:
// undefined behaviour) when it classifies some non-ASCII characters between
// tokens as white space or not (U+00A1 to U+0499, found by
// fuzz/access_file.cpp); ASCII never gets there. Other characters are written
// as \uXXXX escapes in quoted strings.
//
// Errors carry kInvalidArgument. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace drelk::access {

inline constexpr std::size_t kMaxConfigFileSize = 1 << 20;

// The whole file; an error names the path and the system's reason.
[[nodiscard]] platform::Result<std::string> ReadConfigText(const std::string& path);

// Fails at the first byte outside ASCII: "<origin>: line N: a byte outside ASCII: ...".
[[nodiscard]] platform::Result<void> CheckAsciiConfig(std::string_view text, std::string_view origin);

// The error of one line of such a file: "<origin>: line N: <what>", kInvalidArgument.
[[nodiscard]] std::unexpected<platform::Error> ConfigLineError(std::string_view origin, int line,
                                                               std::string_view what);

}  // namespace drelk::access
