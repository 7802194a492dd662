// The workflow and activity functions a worker offers, by bare type name.
//
//   registry.RegisterWorkflow("Greet", Greet);          // Workflow<std::string>(WorkflowContext&, std::string, std::string)
//   registry.RegisterActivity("Hello", Hello);          // Result<std::string>(ActivityContext&, std::string)
//
// A function takes either a fixed number of texts (the arity is taken from its
// signature) or one `std::vector<std::string>` (then give the arity). Inputs are
// fitted to the arity: missing arguments are empty texts, extra ones are dropped.
// Registration happens before the worker starts; afterwards the registry is
// only read, from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/log.h"
#include "platform/temporal/runtime/workflow.h"

namespace platform::temporal {

// Facts about the activity attempt being run.
struct ActivityInfo {
    std::string activityId;
    std::string activityType;
    int attempt = 1;
    std::string workflowType;
    std::string workflowId;
    std::string runId;
    std::string taskQueue;
    // When the server handed the attempt out (its clock); the epoch when unknown.
    std::chrono::system_clock::time_point startedTime{};
};

// Why an attempt was told to stop.
enum class StopReason {
    None,          // it was not
    PastDeadline,  // its deadline passed
    WorkerStop,    // the worker is stopping
    Gone,          // the server no longer holds it: a heartbeat answered NotFound,
                   // or none got through for the whole heartbeat timeout
    Cancelled,     // its workflow asked to cancel it (a heartbeat answer said so)
};

// An attempt's stop token and why it fired; the first reason given wins, and
// it is recorded before the token fires. Thread safe.
class AttemptStop {
public:
    // true when this call fired the token.
    bool Request(StopReason why) {
        StopReason none = StopReason::None;
        reason_.compare_exchange_strong(none, why);
        return source_.request_stop();
    }
    std::stop_token Token() const { return source_.get_token(); }
    StopReason Reason() const { return reason_.load(); }

private:
    std::atomic<StopReason> reason_{StopReason::None};
    std::stop_source source_;
};

// What an activity function gets besides its arguments.
class ActivityContext {
public:
    using Clock = std::chrono::system_clock;

    // A context whose stop carries no reason (WhyStopped stays None).
    ActivityContext(ActivityInfo info, log::Logger logger, std::stop_token stop, Clock::time_point deadline)
        : info_(std::move(info)), logger_(std::move(logger)), stop_(std::move(stop)), deadline_(deadline) {}
    ActivityContext(ActivityInfo info, log::Logger logger, std::shared_ptr<const AttemptStop> stop,
                    Clock::time_point deadline)
        : info_(std::move(info)),
          logger_(std::move(logger)),
          stop_(stop->Token()),
          why_(std::move(stop)),
          deadline_(deadline) {}

    const ActivityInfo& Info() const { return info_; }
    // Worker and attempt context pairs.
    const log::Logger& Logger() const { return logger_; }
    // Fires at the attempt's deadline, when the worker stops, when the
    // server has given the attempt up, or when its cancellation was requested.
    const std::stop_token& StopToken() const { return stop_; }
    // Which of those it was, once StopToken has fired.
    StopReason WhyStopped() const { return why_ ? why_->Reason() : StopReason::None; }
    // started time + start-to-close (server times); max() when unbounded.
    Clock::time_point Deadline() const { return deadline_; }

private:
    ActivityInfo info_;
    log::Logger logger_;
    std::stop_token stop_;
    std::shared_ptr<const AttemptStop> why_;  // null: no reasons kept
    Clock::time_point deadline_;
};

using WorkflowFunction = std::function<Workflow<std::string>(WorkflowContext&, std::vector<std::string>)>;
using ActivityFunction = std::function<Result<std::string>(ActivityContext&, std::vector<std::string>)>;

class Registry {
public:
    struct WorkflowEntry {
        WorkflowFunction fn;
        std::size_t arity;
    };
    struct ActivityEntry {
        ActivityFunction fn;
        std::size_t arity;
    };

    void RegisterWorkflow(std::string name, WorkflowFunction fn, std::size_t arity) {
        workflows_[std::move(name)] = {std::move(fn), arity};
    }
    void RegisterActivity(std::string name, ActivityFunction fn, std::size_t arity) {
        activities_[std::move(name)] = {std::move(fn), arity};
    }

    // A function of N texts: Workflow<std::string>(WorkflowContext&, std::string...).
    template <class... Args>
    void RegisterWorkflow(std::string name, Workflow<std::string> (*fn)(WorkflowContext&, Args...)) {
        RegisterWorkflow(
            std::move(name),
            [fn](WorkflowContext& ctx, std::vector<std::string> args) {
                return call<sizeof...(Args)>(fn, ctx, args);
            },
            sizeof...(Args));
    }
    template <class... Args>
    void RegisterActivity(std::string name, Result<std::string> (*fn)(ActivityContext&, Args...)) {
        RegisterActivity(
            std::move(name),
            [fn](ActivityContext& ctx, std::vector<std::string> args) {
                return call<sizeof...(Args)>(fn, ctx, args);
            },
            sizeof...(Args));
    }

    const WorkflowEntry* FindWorkflow(std::string_view name) const {
        auto it = workflows_.find(name);
        return it == workflows_.end() ? nullptr : &it->second;
    }
    const ActivityEntry* FindActivity(std::string_view name) const {
        auto it = activities_.find(name);
        return it == activities_.end() ? nullptr : &it->second;
    }

private:
    // Spreads the (already fitted) argument vector over a function of N texts.
    template <std::size_t N, class F, class Ctx>
    static auto call(F fn, Ctx& ctx, std::vector<std::string>& args) {
        args.resize(N);
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return fn(ctx, std::move(args[I])...);
        }(std::make_index_sequence<N>{});
    }

    std::map<std::string, WorkflowEntry, std::less<>> workflows_;
    std::map<std::string, ActivityEntry, std::less<>> activities_;
};

}  // namespace platform::temporal
