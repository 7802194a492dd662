// An attempt's output on its way to the store: the process runner's sink
// for one attempt, and the attempt's end.
//
//   Capture capture(store, meta, logger, metrics);   // the log starts (store may be null)
//   command.onOutput = capture.Sink();
//   auto outcome = proc::Run(command, cancel);
//   capture.Finish(EndOf(*outcome, now));
//
// A store that fails is logged once and counted; the attempt runs on, and
// its log stays as it was (incomplete). The attempt's result never depends
// on its log.
//
// Threads: a Capture belongs to the thread running its attempt (the sink is
// called on it, by the runner).
#pragma once

#include <memory>
#include <string>

#include "platform/log/log.h"
#include "platform/process/run.h"
#include "temporal-service/metrics/metrics.h"
#include "temporal-service/runlog/store.h"

namespace drelk::runlog {

// How an executor's run ended, as its log keeps it.
AttemptEnd EndOf(const platform::process::Outcome& outcome, SystemTime end);

class Capture {
public:
    // `metrics` counts the output and the store's writes; it outlives the capture.
    Capture(LogStore* store, AttemptMeta meta, const platform::log::Logger& log, metrics::Metrics& metrics);
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // For Command::onOutput; valid while this Capture lives.
    platform::process::OutputSink Sink();
    // Records the end; later calls do nothing.
    void Finish(const AttemptEnd& end);

private:
    bool write(Stream stream, std::string_view bytes);
    void failed(const platform::Error& e);

    const platform::log::Logger& log_;
    metrics::Metrics& metrics_;
    AttemptMeta meta_;
    std::unique_ptr<AttemptWriter> writer_;  // null: no store, or it failed
    std::uint64_t written_ = 0;
    bool finished_ = false;
};

}  // namespace drelk::runlog
