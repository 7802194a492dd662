/*
 * Loads the configured files one after another and stops at the first failure, with an error that
 * says which setting is wrong. Each file loaded goes to the front of the reload list, which
 * therefore runs opposite to the loading order.
 */
#include "temporal-service/config/operator_files.h"

#include <fmt/format.h>

namespace drelk::config {

platform::Result<std::unique_ptr<OperatorFiles>> LoadOperatorFiles(const Config& config) {
    // On the heap from the start: `reloadable` points into this object, so it must not move.
    auto files = std::make_unique<OperatorFiles>(config);
    for (auto [file, setting] : {std::pair<platform::ReloadableFile*, const char*>{&files->accessRules, "DRELK_ACCESS_FILE"},
                                 {&files->notifyTargets, "DRELK_NOTIFY_FILE"}}) {
        // An unset path is neither read nor reloaded later.
        if (file->Origin().empty()) continue;
        if (auto r = file->Reload(); !r) {
            return platform::InvalidArgumentError(fmt::format("Invalid setting {}: {}", setting, r.error().text()));
        }
        files->reloadable.insert(files->reloadable.begin(), file);
    }
    if (config.https) {
        auto loaded = platform::http::TlsCredentials::Load(*config.https);
        if (!loaded) return platform::InvalidArgumentError(fmt::format("Invalid TLS setting: {}", loaded.error().text()));
        files->tls = std::move(*loaded);
        files->reloadable.insert(files->reloadable.begin(), files->tls.get());
    }
    return files;
}

}  // namespace drelk::config
