/*
 * Picks the store for run output from the settings, an S3 location before a directory, and starts
 * a sweeper on it. A failure to open the store returns before the sweeper exists; with neither
 * setting the result has no store and no sweeper.
 */
#include "temporal-service/runlog/run_output.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "temporal-service/runlog/local_store.h"
#include "temporal-service/runlog/s3_store.h"

namespace drelk::runlog {

platform::Result<std::unique_ptr<RunOutput>> OpenRunOutput(const RunOutputSettings& settings) {
    auto output = std::make_unique<RunOutput>();
    if (!settings.s3Location.empty()) {
        std::string warning;
        auto shared = OpenS3Store({.location = settings.s3Location, .credentialsFile = settings.s3Credentials}, warning);
        if (!shared) return platform::InvalidArgumentError(fmt::format("Invalid setting {}", shared.error().text()));
        if (!warning.empty()) output->warnings.push_back(fmt::format("Warning: DRELK_LOG_STORE_CREDENTIALS {}", warning));
        output->where = (*shared)->Describe();
        output->store = std::move(*shared);
    } else if (!settings.dir.empty()) {
        std::error_code ec;
        // A directory that already exists sets no error.
        std::filesystem::create_directories(settings.dir, ec);
        if (ec) {
            return platform::InvalidArgumentError(
                fmt::format("Invalid setting DRELK_LOG_DIR: {}: {}", settings.dir, ec.message()));
        }
        output->store = std::make_unique<LocalStore>(settings.dir);
        output->where = "directory " + settings.dir;
    }
    if (output->store) {
        // Built in place, as a Sweeper can be neither copied nor moved. It refers to the store,
        // which RunOutput declares first and so destroys last, after the thread has been joined.
        // The interval is rounded up to whole seconds, at least one: 1500 ms gives 2 s, 0 gives 1
        // s.
        output->sweeper.emplace(*output->store,
                                SweepSettings{.retention = {},
                                              .maxBytes = settings.s3Location.empty() ? settings.dirMaxBytes : 0,
                                              .every = std::max(std::chrono::seconds(1),
                                                                std::chrono::ceil<std::chrono::seconds>(settings.sweepEvery)),
                                              .retentionOf = {}});
        output->sweeper->Start();
    }
    return output;
}

}  // namespace drelk::runlog
