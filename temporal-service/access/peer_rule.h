// Who may reach the API at all, before any credential: safe by default, as
// Redis's protected mode is. With no access file the service has no way to
// tell callers apart, so it answers only its own machine (loopback peers)
// until the operator names the principals (DRELK_ACCESS_FILE) or opens the
// door on purpose (DRELK_OPEN=1).
//
//   PeerRule rule = PeerRule::For(/*hasAccessFile=*/false, /*open=*/false);
//   if (!rule.Admit(request, writer)) return;   // 403 written
//
// Threads: a PeerRule is immutable; Admit from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/route.h"

namespace drelk::access {

class PeerRule {
public:
    enum class Mode {
        kCredentials,   // an access file decides who is who: every peer may ask
        kLoopbackOnly,  // no access file: loopback peers only
        kOpen,          // DRELK_OPEN=1 without an access file: everyone, no credential
    };

    static PeerRule For(bool hasAccessFile, bool open);
    Mode mode() const { return mode_; }

    // Whether `peer` may be served.
    bool Admits(const boost::asio::ip::address& peer) const;
    // Whether `r`'s peer may be served; when not, answers it 403 with a JSON
    // body that says how to open the door.
    bool Admit(const platform::http::Request& r, platform::http::ResponseWriter& w) const;
    // `handler` behind the rule.
    platform::http::Handler Guard(platform::http::Handler handler) const;

    // The start line that says which mode is in force (API on `port`); empty
    // when an access file decides.
    std::string StartLine(std::string_view port) const;

    // What a SIGHUP says of the mode when there is no access file to read
    // again; empty when there is one.
    std::string ReloadLine() const;

    static constexpr std::string_view kRefusal =
        "Forbidden: without DRELK_ACCESS_FILE this service answers only its own machine (loopback peers); set "
        "DRELK_ACCESS_FILE to admit callers by their credentials, or DRELK_OPEN=1 to serve everyone without them";

private:
    explicit PeerRule(Mode mode) : mode_(mode) {}
    Mode mode_;
};

}  // namespace drelk::access
