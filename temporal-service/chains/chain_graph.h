// Jobs that wait for others: the graph of `after` links and its checks.
//
//   const chains::Graph graph = chains::GraphOf(listed.Jobs);   // as the listing reads them
//   if (auto ok = chains::CheckAfter("load", settings.After, graph); !ok)
//       return Failed(ok.error().text());   // Invalid after: job "trnsform" does not exist
//
// The graph maps each job to the jobs it waits for. A job's links are checked
// against the whole graph with its own links replaced by the new ones, so that
// an update that closes a cycle is refused as a create would be.
//
// Pure functions; no shared state. Threads: any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "temporal-service/api/job_settings.h"
#include "temporal-service/api/records.h"

namespace drelk::chains {

// How an upstream run must finish to count for the job that waits for it.
enum class On { kSuccess, kFailure, kAlways };

// The word's way; refuses another word: "done" is not one of success, failure, always.
[[nodiscard]] platform::Result<On> OnOf(std::string_view word);

// Whether a run that ended `succeeded` (or not) counts for a link `on`.
bool Counts(On on, bool succeeded);

// Job id -> the ids of the jobs it waits for (every job listed, with or without links).
using Graph = std::map<std::string, std::vector<std::string>, std::less<>>;

// The graph of listed jobs (their `after` settings).
Graph GraphOf(const std::vector<api::JobStatus>& jobs);

// The jobs that wait for `job`, in id order.
std::vector<std::string> WaitingFor(const Graph& graph, std::string_view job);

// Refuses what needs no graph: an unknown "on" word, the job itself.
[[nodiscard]] platform::Result<void> CheckLinks(std::string_view job, const std::vector<api::AfterLink>& after);

// Refuses `after` for `job` with the first fault (CheckLinks' first), each text naming the field:
//   Invalid after: on "done" for job "extract" is not one of success, failure, always
//   Invalid after: a job cannot wait for itself
//   Invalid after: job "extarct" does not exist
//   Invalid after: waiting for "load" would close a cycle: extract after load after transform after extract
[[nodiscard]] platform::Result<void> CheckAfter(std::string_view job, const std::vector<api::AfterLink>& after,
                                                const Graph& graph);

}  // namespace drelk::chains
