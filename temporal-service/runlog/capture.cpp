/*
 * Passes the output of one attempt to the log store and counts it, while a store failure is logged
 * and not passed on to the caller. The constructor opens a writer, the callback from Sink feeds
 * it, and Finish closes it. A null writer_ means that nothing is being stored: there was no store,
 * a call failed, or Finish has run. Output is still counted then.
 */
#include "temporal-service/runlog/capture.h"

#include <chrono>

#include "temporal-service/metrics/metrics.h"

namespace drelk::runlog {
namespace {

using Clock = std::chrono::steady_clock;

// Runs one store call and counts it.
template <class F>
platform::Result<> timed(metrics::Metrics& metrics, F&& call) {
    const auto start = Clock::now();
    platform::Result<> r = call();
    metrics.LogStoreWrite(Clock::now() - start, r.has_value());
    return r;
}

}  // namespace

AttemptEnd EndOf(const platform::process::Outcome& outcome, SystemTime end) {
    return AttemptEnd{.end = end,
                      .exitCode = outcome.exitCode,
                      .signal = outcome.signal,
                      .userCpuMicros = outcome.userCpuMicros,
                      .systemCpuMicros = outcome.systemCpuMicros,
                      .peakMemoryKiB = outcome.peakMemoryKiB,
                      .failure = ""};
}

Capture::Capture(LogStore* store, AttemptMeta meta, const platform::log::Logger& log, metrics::Metrics& metrics)
    : log_(log), metrics_(metrics), meta_(std::move(meta)) {
    if (!store) return;
    // Timed by hand because `timed` handles only calls that answer a bare Result, and Create
    // answers a writer.
    platform::Result<std::unique_ptr<AttemptWriter>> writer = [&]() -> platform::Result<std::unique_ptr<AttemptWriter>> {
        const auto start = Clock::now();
        auto w = store->Create(meta_);
        metrics_.LogStoreWrite(Clock::now() - start, w.has_value());
        return w;
    }();
    if (!writer) {
        failed(writer.error());
        return;
    }
    writer_ = std::move(*writer);
}

platform::process::OutputSink Capture::Sink() {
    // The callback holds `this`, so the Capture must stay in place and outlive it.
    return [this](platform::process::OutputStream s, std::string_view bytes) {
        return write(s == platform::process::OutputStream::Stderr ? Stream::kStderr : Stream::kStdout, bytes);
    };
}

// Answers whether the writer still holds bytes after the call; without a writer there is nothing
// left to flush, hence false.
bool Capture::write(Stream stream, std::string_view bytes) {
    written_ += bytes.size();
    if (!writer_) return false;
    // An empty call is the runner's reminder of what the writer holds.
    auto ok = timed(metrics_, [&] { return bytes.empty() ? writer_->Flush() : writer_->Append(stream, bytes); });
    if (!ok) {
        failed(ok.error());
        return false;
    }
    return writer_->Holding();
}

void Capture::Finish(const AttemptEnd& end) {
    if (finished_) return;
    finished_ = true;
    // With keepHead 100 and keepTail 50, 400 bytes written count as 150 kept and 250 dropped, and
    // 120 bytes as 120 and 0.
    const std::uint64_t kept = std::min(written_, meta_.keepHead + meta_.keepTail);
    metrics_.RunOutput(kept, written_ - kept);
    if (!writer_) return;
    if (auto ok = timed(metrics_, [&] { return writer_->Finish(end); }); !ok) failed(ok.error());
    writer_.reset();
}

// Dropping the writer makes later calls skip the store, so a Capture logs at most one such error.
void Capture::failed(const platform::Error& e) {
    writer_.reset();
    log_.error("Run output not kept", {{"workflowID", meta_.key.workflowId},
                                       {"attempt", static_cast<std::int64_t>(meta_.key.attempt)},
                                       {"error", e.text()}});
}

}  // namespace drelk::runlog
