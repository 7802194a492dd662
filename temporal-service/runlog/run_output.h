// The run-output store the settings name, opened and checked at start, with
// the sweep that keeps it within its retention:
//
//   auto output = OpenRunOutput({.dir = config.logDir, ...});   // an error ends the start
//   RegisterRecipeActivity(..., {.store = output->store.get(), ...});
//
// A shared S3 store when `s3Location` is set (its prefix listed now, so that
// a wrong bucket or identity ends the start), else the directory (made now),
// else none.
//
// Threads: open at start; the sweeper runs on a thread of its own until the
// RunOutput is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "temporal-service/runlog/retention.h"
#include "temporal-service/runlog/store.h"

namespace drelk::runlog {

struct RunOutputSettings {
    std::string dir;              // DRELK_LOG_DIR; empty: nothing kept (unless s3Location)
    std::string s3Location;       // DRELK_LOG_STORE
    std::string s3Credentials;    // DRELK_LOG_STORE_CREDENTIALS
    std::uint64_t dirMaxBytes = 0;  // DRELK_LOG_DIR_MAX: a directory's bound (a bucket is the operator's to size)
    std::chrono::milliseconds sweepEvery{60'000};  // DRELK_LOG_SWEEP_INTERVAL
};

struct RunOutput {
    std::unique_ptr<LogStore> store;    // null: output is not kept
    std::string where;                  // "directory /x", or the bucket as its store describes it
    std::vector<std::string> warnings;  // lines for the process log
    std::optional<Sweeper> sweeper;     // running when there is a store
};

// The store and its running sweeper; an error names the setting.
[[nodiscard]] platform::Result<std::unique_ptr<RunOutput>> OpenRunOutput(const RunOutputSettings& settings);

}  // namespace drelk::runlog
