/*
 * Posts one event body to one target with libcurl and turns the result into delivered, gone or
 * worth retrying. The caller first makes the body with `BodyFor`, then hands it to `Post`, which
 * signs and sends those same bytes. The curl handle and the header list have owners that free them
 * on each return path. A stop request reaches a running transfer through curl's progress callback,
 * which aborts it.
 */
#include "temporal-service/notify/delivery.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "temporal-service/notify/event.h"
#include "temporal-service/notify/signature.h"

namespace drelk::notify {

namespace {

// libcurl's global setup has to come before the first handle is made, and call_once keeps
// simultaneous first deliveries from running it twice.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer's body is not read: drop it as it comes.
std::size_t dropBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A nonzero return makes curl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which `Post`
// reports as "stopped". curl also calls this while no data moves, so a silent receiver does not
// block a stop.
int progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// For the chat style the event is parsed back from its JSON. Text that does not read as an event
// is sent unchanged.
std::string BodyFor(Style style, std::string_view eventJson) {
    if (style == Style::Json) return std::string(eventJson);
    auto event = ReadEvent(eventJson);
    return event ? SlackJson(*event) : std::string(eventJson);
}

DeliveryAttempt Post(const Target& target, std::string_view webhookId, std::string_view body, std::int64_t timestamp,
                     const DeliveryLimits& limits, std::stop_token stop) {
    globalInit();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return {.error = "cannot make an HTTP client handle"};
    curl_slist* raw = nullptr;
    // curl_slist_append copies the line, so the temporary string may go. It returns null on
    // failure and leaves the list as it was; keeping the old head then means the earlier lines are
    // still freed.
    const auto add = [&raw](const std::string& line) {
        if (curl_slist* next = curl_slist_append(raw, line.c_str())) raw = next;
    };
    add("Content-Type: application/json");
    add(fmt::format("webhook-id: {}", webhookId));
    add(fmt::format("webhook-timestamp: {}", timestamp));
    // The signature covers the id, the timestamp and the body, so these must be the very values
    // sent in the headers and the body, or the receiver's check fails.
    add(fmt::format("webhook-signature: {}", Signature(target.key, webhookId, timestamp, body)));
    for (const auto& [name, value] : target.headers) add(fmt::format("{}: {}", name, value));
    add("Expect:");  // no 100-continue round trip
    // curl keeps a pointer to this list and does not copy it, so it must live until the transfer
    // ends.
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its time limits, which would not work in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy the body either. A string_view need not end in a null byte, so the size
    // is set explicitly.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "drelk-scheduler-notify/1");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.answer.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, dropBody);
    // curl calls the progress function only while NOPROGRESS is off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // curl_easy_strerror names the kind of failure only; the error buffer
        // would name the host.
        if (rc == CURLE_ABORTED_BY_CALLBACK) return {.error = "stopped"};
        return {.error = curl_easy_strerror(rc)};
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // With redirects not followed, a 302 arrives here as the final status and falls through to
    // Retry.
    if (status >= 200 && status < 300) return {.outcome = Outcome::Delivered, .status = status};
    const std::string error = fmt::format("answered HTTP {}", status);
    if (status == 410) return {.outcome = Outcome::Gone, .status = status, .error = error};
    return {.outcome = Outcome::Retry, .status = status, .error = error};
}

}  // namespace drelk::notify
