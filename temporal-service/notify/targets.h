// Notification targets: where the service posts word of a run's final
// outcome, kept by the operator in the TOML file DRELK_NOTIFY_FILE:
//
//   [[target]]
//   name = "ops"
//   url = "https://hooks.example.com/drelk"   # http:// only for loopback hosts
//   secret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"   # base64 after whsec_
//   style = "json"                             # json (default) | slack
//   headers = { "X-Team" = "ops" }             # optional
//
// URLs and secrets (a Slack webhook URL is itself a secret) live only here:
// jobs, workflows and their histories carry target names only, and no error
// text made here or by delivery quotes a URL or a secret.
//
//   auto targets = Targets::Load("/etc/drelk/notify.toml");
//   if (const Target* t = targets->Find("ops")) ...
//
// Thread safety: a `Targets` is immutable once made; `TargetsHolder` swaps
// the targets in force atomically (SIGHUP reloads).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/reloadable.h"

namespace drelk::notify {

// How the event is posted: the event's JSON as it is, or {"text": ...} as
// Slack, Mattermost and Rocket.Chat incoming webhooks take it.
enum class Style { Json, Slack };

struct Target {
    std::string name;
    std::string url;
    std::string key;  // the signing key: the secret's bytes (base64-decoded)
    Style style = Style::Json;
    std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
};

class Targets {
public:
    // Errors name the origin and the line: "notify.toml: line 4: ...", never a
    // secret's or a URL's text.
    [[nodiscard]] static platform::Result<Targets> Parse(std::string_view text, std::string_view origin);
    [[nodiscard]] static platform::Result<Targets> Load(const std::string& path);

    const Target* Find(std::string_view name) const;
    const std::vector<Target>& All() const { return targets_; }

private:
    std::vector<Target> targets_;
};

// The targets in force, read from the file and swapped whole on reload
// (platform/base/reloadable.h); null when no file was read (notifications off).
class TargetsHolder : public platform::Reloadable<const Targets> {
public:
    // No file: no targets.
    TargetsHolder() = default;
    // The targets of `path`, once Reload has read it; empty: no file.
    explicit TargetsHolder(std::string path);
};

// The signing key of a Standard Webhooks secret ("whsec_" + base64); nullopt
// when it is not one or holds no bytes.
std::optional<std::string> SecretKey(std::string_view secret);

}  // namespace drelk::notify
