// The notification-target reader: any bytes either parse into targets or fail
// with an error that names the origin and a line; every parsed target has a
// name, an http(s) URL and a signing key, and names are unique.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "temporal-service/notify/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto targets = drelk::notify::Targets::Parse(text, "fuzz.toml");
    if (!targets) {
        if (targets.error().text().rfind("fuzz.toml: line ", 0) != 0) std::abort();
        return 0;
    }
    std::set<std::string> names;
    for (const auto& t : targets->All()) {
        if (t.name.empty() || t.key.empty() || !names.insert(t.name).second) std::abort();
        std::string head = t.url.substr(0, 8);
        for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (head.rfind("http://", 0) != 0 && head.rfind("https://", 0) != 0) std::abort();
        if (targets->Find(t.name) == nullptr) std::abort();
    }
    return 0;
}
