#include "temporal-service/chains/shared_graph.h"

namespace drelk::chains {

platform::Result<ListedGraph> SharedGraph::list() {
    api::ActionResult listed = jobs_.listSchedules(api::JobRequest{});  // no filter, no page: the whole listing
    if (!listed) return platform::fail(std::move(listed.error()));
    ListedGraph answer{.graph = GraphOf(listed->Jobs)};
    if (listed->Complete == false) answer.incomplete = listed->Message;
    return answer;
}

platform::Result<ListedGraph> SharedGraph::Read() {
    std::unique_lock lock(mu_);
    // The first listing to begin from now on; one running began before.
    const std::uint64_t need = started_ + 1;
    while (finished_ < need) {
        if (running_) {
            done_.wait(lock);
            continue;
        }
        running_ = true;
        const std::uint64_t mine = ++started_;
        lock.unlock();
        platform::Result<ListedGraph> answer = list();
        lock.lock();
        last_ = std::move(answer);
        finished_ = mine;
        running_ = false;
        done_.notify_all();
    }
    return last_;
}

}  // namespace drelk::chains
