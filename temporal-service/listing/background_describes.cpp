/*
 * Describes queued schedules in batches on one worker thread and hands each outcome, failed or
 * not, to a callback. Add puts an id in both queue_ and queued_; the worker takes it off queue_ at
 * once but leaves it in queued_ until its whole batch is applied, which keeps an id in flight from
 * being queued twice. The lock is not held during the describes or the callback.
 */
#include "temporal-service/listing/background_describes.h"

#include <chrono>
#include <utility>
#include <vector>

#include "temporal/api/workflowservice/v1/request_response.pb.h"

namespace drelk::listing {

namespace {
// Each batch's deadline: the describes of a busy server may wait for slots.
constexpr std::chrono::seconds kBatchDeadline{30};
}  // namespace

// A batch of 0 becomes 1, since with 0 the worker would take no ids and loop without end once
// something was queued.
BackgroundDescribes::BackgroundDescribes(DescribePool& pool, Apply apply, std::size_t batch)
    : pool_(pool), apply_(std::move(apply)), batch_(batch == 0 ? 1 : batch) {}

BackgroundDescribes::~BackgroundDescribes() { Stop(); }

void BackgroundDescribes::Add(const std::string& scheduleId) {
    std::lock_guard lock(mu_);
    if (stopping_ || !queued_.insert(scheduleId).second) return;
    queue_.push_back(scheduleId);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
}

void BackgroundDescribes::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        queue_.clear();
        // Moving the thread out lets the join happen without the lock, which the worker needs in
        // order to finish.
        thread = std::move(thread_);
        cv_.notify_all();
    }
    if (thread.joinable()) thread.join();
}

std::size_t BackgroundDescribes::Waiting() {
    std::lock_guard lock(mu_);
    return queued_.size();
}

void BackgroundDescribes::run() {
    for (;;) {
        std::vector<std::string> ids;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            while (!queue_.empty() && ids.size() < batch_) {
                ids.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        DescribePool::Session session(pool_, platform::temporal::Clock::now() + kBatchDeadline);
        std::vector<DescribePool::Handle> handles;
        handles.reserve(ids.size());
        // The whole batch is requested before the first Await, so its describes can overlap and
        // share one deadline.
        for (const std::string& id : ids) handles.push_back(session.Request(id));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto answer = session.Await(handles[i]);
            apply_(ids[i], *answer);
        }
        std::lock_guard lock(mu_);
        for (const std::string& id : ids) queued_.erase(id);
    }
}

}  // namespace drelk::listing
