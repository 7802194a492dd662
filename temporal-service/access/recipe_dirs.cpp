#include "temporal-service/access/recipe_dirs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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
        std::error_code ec;
        if (!std::filesystem::is_directory(*real, ec)) {
            return platform::fail(invalid(fmt::format("DRELK_RECIPE_DIRS: {} is not a directory", entry)));
        }
        out.dirs.push_back(std::move(*real));
    }
    return out;
}

platform::Result<std::filesystem::path> CheckRecipePath(std::string_view path, const RecipeDirs& dirs) {
    if (!dirs.Restricted()) return std::filesystem::path(path);
    const std::string text(path);
    if (text.empty()) return platform::fail(invalid("recipe path is empty"));
    auto real = resolve(text);
    if (!real) return platform::fail(invalid(fmt::format("recipe path {}: {}", text, real.error().text())));
    for (const std::filesystem::path& dir : dirs.dirs) {
        if (inside(*real, dir)) return std::move(*real);
    }
    return platform::fail(
        invalid(fmt::format("recipe path {} is outside the recipe directories (DRELK_RECIPE_DIRS)", text)));
}

}  // namespace drelk::access
