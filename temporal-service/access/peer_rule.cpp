/*
 * Turns the two start settings into one fixed mode and answers from it: who is served, the 403 for
 * the rest, and the text logged at start and on SIGHUP. A guarded request passes through Admit,
 * which asks Admits and writes the refusal itself. Nothing here checks credentials; kCredentials
 * lets each peer through to be judged elsewhere.
 */
#include "temporal-service/access/peer_rule.h"

#include <fmt/format.h>

namespace drelk::access {

// The access file wins: For(true, true) gives kCredentials, so `open` counts only without a file.
PeerRule PeerRule::For(bool hasAccessFile, bool open) {
    if (hasAccessFile) return PeerRule(Mode::kCredentials);
    return PeerRule(open ? Mode::kOpen : Mode::kLoopbackOnly);
}

bool PeerRule::Admits(const boost::asio::ip::address& peer) const {
    return mode_ != Mode::kLoopbackOnly || platform::http::IsLoopback(peer);
}

bool PeerRule::Admit(const platform::http::Request& r, platform::http::ResponseWriter& w) const {
    // On false the response is already complete, so the caller must write nothing more.
    if (Admits(r.PeerAddress())) return true;
    w.SetHeader("Content-Type", "application/json");
    w.SetStatus(403);
    // kRefusal goes in unescaped, so it must stay free of quotes, backslashes and control
    // characters.
    w.Write(fmt::format("{{\"success\":false,\"message\":\"{}\"}}\n", kRefusal));
    return false;
}

platform::http::Handler PeerRule::Guard(platform::http::Handler handler) const {
    // The mode is fixed, so the unguarded handler can be returned as it is.
    if (mode_ != Mode::kLoopbackOnly) return handler;
    // The rule is captured by copy, so the returned handler may outlive this object.
    return [rule = *this, handler = std::move(handler)](const platform::http::Request& r,
                                                        platform::http::ResponseWriter& w) {
        if (rule.Admit(r, w)) handler(r, w);
    };
}

std::string PeerRule::StartLine(std::string_view port) const {
    switch (mode_) {
        case Mode::kCredentials:
            return "";  // the access file's own lines say enough
        case Mode::kLoopbackOnly:
            return fmt::format(
                "Protected mode: no DRELK_ACCESS_FILE, so port {} answers this machine only (loopback peers); set "
                "DRELK_ACCESS_FILE to admit others by their credentials, or DRELK_OPEN=1 to serve everyone",
                port);
        case Mode::kOpen:
            break;
    }
    return fmt::format("Warning: no DRELK_ACCESS_FILE: the jobs API is open to anyone who can reach port {}", port);
}

std::string PeerRule::ReloadLine() const {
    switch (mode_) {
        case Mode::kCredentials:
            return "";
        case Mode::kLoopbackOnly:
            return "Received SIGHUP: no DRELK_ACCESS_FILE to read again; the API still answers this machine only";
        case Mode::kOpen:
            break;
    }
    return "Received SIGHUP: no DRELK_ACCESS_FILE to read again; the jobs API stays open";
}

}  // namespace drelk::access
