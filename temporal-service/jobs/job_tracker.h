// What job execution needs of the service: marking a job as running while its
// recipe runs.
//
// Threads: implementations are safe for concurrent use; the recipe activity
// calls them from its activity threads, one mark and one unmark per attempt.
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
