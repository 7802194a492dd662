// The operator's files the settings name: the access rules, the
// notification targets and the HTTPS credentials, read at start (a file that
// cannot be used ends the start, naming its setting) and again on each
// SIGHUP, in the order of `reloadable`: the certificate (what SIGHUP is most
// often for), the targets, the rules.
//
//   auto files = LoadOperatorFiles(config);
//   if (!files) log.fatal(files.error().text());
//
// Threads: loaded at start; the holders are safe to read from any thread.
#pragma once

#include <memory>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/reloadable.h"
#include "platform/http/tls.h"
#include "temporal-service/access/access_rules.h"
#include "temporal-service/config/config.h"
#include "temporal-service/notify/targets.h"

namespace drelk::config {

struct OperatorFiles {
    explicit OperatorFiles(const Config& config) : accessRules(config.accessFile), notifyTargets(config.notifyFile) {}
    access::RulesHolder accessRules;      // none: no access file
    notify::TargetsHolder notifyTargets;  // none: no targets
    std::shared_ptr<platform::http::TlsCredentials> tls;  // null: plain HTTP
    std::vector<platform::ReloadableFile*> reloadable;     // what SIGHUP reads again, in order
};

[[nodiscard]] platform::Result<std::unique_ptr<OperatorFiles>> LoadOperatorFiles(const Config& config);

}  // namespace drelk::config
