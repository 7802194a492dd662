/*
 * Turns a run event into JSON text and back, and into a one-line chat message. EventJson writes
 * the members in a fixed order and leaves out optional ones that are unset; ReadEvent looks up the
 * same keys, so a key changed in one must change in the other. SlackJson puts one sentence into a
 * single text member. Both writers build on member() for escaping and on cut() to shorten the
 * failure text.
 */
#include "temporal-service/notify/event.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/json/escape.h"

namespace drelk::notify {

namespace {

namespace bj = boost::json;

void member(std::string& out, std::string_view key, std::string_view value) {
    // A size of 1 means that out holds just the opening brace, so no comma is due; callers must
    // therefore start with "{". The key is not escaped.
    out.append(out.size() > 1 ? ",\"" : "\"").append(key).append("\":");
    platform::json::AppendJsonString(out, value);
}

std::string cut(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[end] is the first byte to go. While it is a UTF-8 continuation byte the cut moves back,
    // so no character is split: with a limit of 1024 and a character in bytes 1022 to 1024, 1022
    // bytes remain.
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

std::string text(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(bj::string_view(key.data(), key.size()));
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string EventJson(const RunEvent& e) {
    std::string out = "{";
    member(out, "type", e.type);
    member(out, "job_id", e.jobId);
    member(out, "workflow_id", e.workflowId);
    member(out, "run_id", e.runId);
    member(out, "kind", e.kind);
    member(out, "started_at", e.startedAt);
    if (!e.closedAt.empty()) member(out, "closed_at", e.closedAt);
    if (e.scheduledAt) member(out, "scheduled_at", *e.scheduledAt);
    if (e.noticedAt) member(out, "noticed_at", *e.noticedAt);
    // Written without member(), which would quote the number; the comma is right because type
    // always precedes it.
    out.append(fmt::format(",\"attempts\":{}", e.attempts));
    if (e.sessionId) member(out, "session_id", *e.sessionId);
    if (e.failure) member(out, "failure", cut(*e.failure, kMaxEventFailureBytes));
    out.push_back('}');
    return out;
}

platform::Result<RunEvent> ReadEvent(std::string_view json) {
    bj::error_code ec;
    bj::value v = bj::parse(bj::string_view(json.data(), json.size()), ec);
    if (ec || !v.is_object()) return platform::DataLossError("notification event is not a JSON object");
    const bj::object& o = v.get_object();
    RunEvent e{.type = text(o, "type"),
               .jobId = text(o, "job_id"),
               .workflowId = text(o, "workflow_id"),
               .runId = text(o, "run_id"),
               .kind = text(o, "kind"),
               .startedAt = text(o, "started_at"),
               .closedAt = text(o, "closed_at")};
    // A missing or non-integer count leaves the default of RunEvent.
    if (const bj::value* a = o.if_contains("attempts"); a != nullptr && a->is_int64()) e.attempts = a->get_int64();
    // Presence is tested apart from the value: an absent key leaves the field unset, while one
    // that is not a string sets it to empty text.
    if (o.contains("scheduled_at")) e.scheduledAt = text(o, "scheduled_at");
    if (o.contains("noticed_at")) e.noticedAt = text(o, "noticed_at");
    if (o.contains("session_id")) e.sessionId = text(o, "session_id");
    if (o.contains("failure")) e.failure = text(o, "failure");
    return e;
}

std::string SlackJson(const RunEvent& e) {
    std::string what;
    if (e.type == "run.completed") {
        what = "completed";
    } else if (e.type == "run.recovered") {
        what = "completed again after a failure";
    } else if (e.type == "run.canceled") {
        what = "was canceled";
    } else if (e.type == "run.timed_out") {
        what = "timed out";
    } else if (e.type == kRunLate) {
        what = "is late: its first attempt has not started";
    } else if (e.type == kRunSlow) {
        what = "is slow: still running";
    } else {
        // Every type not named above reads as failed, so a new type needs its own branch.
        what = "failed";
    }
    std::string line = fmt::format("Drelk job {} {} ({} run {}, {} attempt{})", e.jobId, what, e.kind, e.runId,
                                   e.attempts, e.attempts == 1 ? "" : "s");
    // The limit applies before escaping, so the JSON can be longer.
    if (e.failure) line.append(": ").append(cut(*e.failure, 1024));
    std::string out = "{";
    member(out, "text", line);
    out.push_back('}');
    return out;
}

}  // namespace drelk::notify
