// The graph of `after` links as a listing that began after the caller asked
// reads it, shared by the callers that ask at once: the last steps of many
// runs ending together (a hundred chains), or deletes at once, need one or two
// listings, not one each, and never an answer older than their question.
//
//   chains::SharedGraph graph(service);          // the listing behind
//   auto links = graph.Read();                   // a ListedGraph, or why not
//
// At most one listing runs at a time; a caller that finds one running waits
// for it and takes the next one, which the first of the waiters starts.
//
// Threads: any number of callers at once; each blocks for at most two
// listings. No thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "temporal-service/api/job_actions.h"
#include "temporal-service/chains/chain_graph.h"

namespace drelk::chains {

// What a listing gave: the graph of the jobs it read and, when it could not
// read every page, why (a job that waits could hide in what it missed).
struct ListedGraph {
    Graph graph{};
    std::optional<std::string> incomplete{};
};

class SharedGraph {
public:
    // `jobs` must outlive the graph.
    explicit SharedGraph(api::JobActions& jobs) : jobs_(jobs) {}

    // The graph of the whole listing; a failed listing fails.
    [[nodiscard]] platform::Result<ListedGraph> Read();

private:
    platform::Result<ListedGraph> list();

    api::JobActions& jobs_;
    std::mutex mu_;  // guards started_, finished_, running_, last_
    std::condition_variable done_;
    std::uint64_t started_ = 0;   // listings begun
    std::uint64_t finished_ = 0;  // listings answered (the last one's answer in last_)
    bool running_ = false;
    platform::Result<ListedGraph> last_ = ListedGraph{};
};

}  // namespace drelk::chains
