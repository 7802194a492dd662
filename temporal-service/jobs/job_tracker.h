// What job execution needs of the service: marking a job as running while its
// recipe runs.
#pragma once

#include <string_view>

namespace drelk::jobs {

class JobTracker {
public:
    virtual void markJobAsRunning(std::string_view jobID) = 0;
    virtual void markJobAsNotRunning(std::string_view jobID) = 0;

protected:
    ~JobTracker() = default;
};

}  // namespace drelk::jobs
