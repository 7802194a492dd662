/*
 * Builds the graph of `after` links from the listed jobs and refuses links that do not fit it.
 * CheckAfter goes from cheap to costly: CheckLinks looks at the links alone, then each upstream
 * must be a key of the graph, then pathTo searches a changed copy for a cycle. The first fault
 * ends the check, so this order also decides which message a caller gets.
 */
#include "temporal-service/chains/chain_graph.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/json/escape.h"

namespace drelk::chains {

namespace {

platform::Error invalid(std::string_view what) {
    return platform::Error(fmt::format("Invalid after: {}", what), platform::StatusCode::kInvalidArgument);
}

std::string quoted(std::string_view text) { return platform::json::JsonString(text); }

// A path of "waits for" links from `from` to `to` (both included), or empty
// when there is none. Depth first; each job visited once.
std::vector<std::string> pathTo(const Graph& graph, const std::string& from, std::string_view to) {
    std::vector<std::string> path{from};
    std::set<std::string, std::less<>> seen{from};
    // Each frame: the job and the index of its next link to follow.
    std::vector<std::size_t> next{0};
    // `path` and `next` grow and shrink together, so `path` is the route from `from` to the
    // current job and can be returned as it stands.
    while (!path.empty()) {
        if (path.back() == to) return path;
        // A link may name a job that is no key of the graph; it counts as a job without links.
        const auto it = graph.find(path.back());
        const std::vector<std::string>* links = it == graph.end() ? nullptr : &it->second;
        if (links == nullptr || next.back() >= links->size()) {
            path.pop_back();
            next.pop_back();
            continue;
        }
        const std::string& up = (*links)[next.back()++];
        // Jobs stay in `seen` after backtracking: one left behind has no way to `to`, and a cycle
        // already in the graph cannot trap the loop.
        if (!seen.insert(up).second) continue;
        path.push_back(up);
        next.push_back(0);
    }
    return {};
}

}  // namespace

platform::Result<On> OnOf(std::string_view word) {
    if (word == "success") return On::kSuccess;
    if (word == "failure") return On::kFailure;
    if (word == "always") return On::kAlways;
    return platform::fail(platform::Error(fmt::format("{} is not one of success, failure, always", quoted(word)),
                                          platform::StatusCode::kInvalidArgument));
}

bool Counts(On on, bool succeeded) {
    switch (on) {
        case On::kSuccess: return succeeded;
        case On::kFailure: return !succeeded;
        case On::kAlways: return true;
    }
    return false;
}

Graph GraphOf(const std::vector<api::JobStatus>& jobs) {
    Graph graph;
    for (const api::JobStatus& job : jobs) {
        // Creates the key before the links are looked at; CheckAfter takes a job without a key as
        // nonexistent.
        std::vector<std::string>& ups = graph[job.ID];
        if (!job.Settings.After.set()) continue;
        for (const api::AfterLink& link : *job.Settings.After.value) ups.push_back(link.Job);
    }
    return graph;
}

std::vector<std::string> WaitingFor(const Graph& graph, std::string_view job) {
    std::vector<std::string> out;
    for (const auto& [id, ups] : graph) {
        if (std::find(ups.begin(), ups.end(), job) != ups.end()) out.push_back(id);
    }
    return out;
}

platform::Result<void> CheckLinks(std::string_view job, const std::vector<api::AfterLink>& after) {
    for (const api::AfterLink& link : after) {
        if (auto on = OnOf(link.On); !on) {
            return platform::fail(invalid(fmt::format("on {} for job {} is not one of success, failure, always",
                                                      quoted(link.On), quoted(link.Job))));
        }
    }
    // A loop of its own, so that a bad word in a later link is reported before a self link in an
    // earlier one.
    for (const api::AfterLink& link : after) {
        if (link.Job == job) return platform::fail(invalid("a job cannot wait for itself"));
    }
    return {};
}

platform::Result<void> CheckAfter(std::string_view job, const std::vector<api::AfterLink>& after, const Graph& graph) {
    if (auto ok = CheckLinks(job, after); !ok) return ok;
    for (const api::AfterLink& link : after) {
        if (!graph.contains(link.Job)) return platform::fail(invalid(fmt::format("job {} does not exist", quoted(link.Job))));
    }
    // The graph as it would be: this job's links replaced by the new ones.
    Graph changed = graph;
    std::vector<std::string>& mine = changed[std::string(job)];
    mine.clear();
    for (const api::AfterLink& link : after) mine.push_back(link.Job);
    for (const api::AfterLink& link : after) {
        // A way from the upstream back to `job` plus the new link makes the loop. If transform is
        // to wait for load, the path load, transform is shown as "transform after load after
        // transform".
        const std::vector<std::string> path = pathTo(changed, link.Job, job);
        if (path.empty()) continue;
        std::string shown(job);
        for (const std::string& step : path) shown.append(" after ").append(step);
        return platform::fail(invalid(fmt::format("waiting for {} would close a cycle: {}", quoted(link.Job), shown)));
    }
    return {};
}

}  // namespace drelk::chains
