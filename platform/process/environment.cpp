#include "platform/process/environment.h"

#include <unistd.h>

#include <string_view>
#include <unordered_set>

namespace platform::process {

std::vector<std::string> Environ() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

Result<std::vector<std::string>> DedupEnv(std::span<const std::string> entries) {
    // Walk backwards so the first sighting of a key is its last entry.
    std::vector<bool> keep(entries.size(), false);
    std::unordered_set<std::string_view> seen;
    for (std::size_t n = entries.size(); n-- > 0;) {
        const std::string_view entry = entries[n];
        if (entry.find('\0') != std::string_view::npos) {
            return InvalidArgumentError("exec: environment variable contains NUL");
        }
        std::size_t eq = entry.find('=');
        if (eq == 0) {
            // A leading "=" belongs to the key ("=C:=C:\\" on some systems).
            const std::size_t next = entry.find('=', 1);
            eq = next == std::string_view::npos ? 0 : next;
        }
        if (eq == std::string_view::npos) {
            keep[n] = !entry.empty();
            continue;
        }
        keep[n] = seen.insert(entry.substr(0, eq)).second;
    }
    std::vector<std::string> result;
    result.reserve(seen.size());
    for (std::size_t n = 0; n < entries.size(); ++n) {
        if (keep[n]) result.push_back(entries[n]);
    }
    return result;
}

}  // namespace platform::process
