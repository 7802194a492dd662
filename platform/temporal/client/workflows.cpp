/*
 * Builds the requests for starting, signalling, cancelling and reading workflow runs, and sends
 * them through `Client::Call` or `ListCall`. The three ways to start a run share one request
 * builder and differ in how they treat an id already in use and in who picks the request id.
 * Reading many close events spreads single reads over a few short-lived threads that share an
 * atomic index and write to separate result slots. Apart from those threads, which end before the
 * call returns, nothing here keeps state between calls.
 */
#include "platform/temporal/client/workflows.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "platform/temporal/client/call.h"

namespace platform::temporal {

namespace {

// The options shared by the direct calls below: retry transient failures until the deadline, with
// an empty `stop`.
CallOptions within(Deadline deadline) { return {.deadline = deadline, .retry = true, .stop = {}}; }

// Taking the mutable pointer already marks the duration as present, so the request carries an
// explicit zero instead of leaving the field out.
void setZero(google::protobuf::Duration* d) {
    d->set_seconds(0);
    d->set_nanos(0);
}

}  // namespace

Result<wsv1::ListWorkflowExecutionsResponse> ListWorkflowsPage(Client& client, const std::string& query,
                                                                  int pageSize, const std::string& nextPageToken,
                                                                  Deadline deadline) {
    wsv1::ListWorkflowExecutionsRequest req;
    req.set_namespace_(client.Namespace());
    req.set_page_size(pageSize);
    req.set_next_page_token(nextPageToken);
    req.set_query(query);
    return ListCall(client, &Stub::AsyncListWorkflowExecutions, req, deadline);
}

Result<historyv1::HistoryEvent> CloseEvent(Client& client, const commonv1::WorkflowExecution& execution,
                                              Deadline deadline) {
    wsv1::GetWorkflowExecutionHistoryRequest req;
    req.set_namespace_(client.Namespace());
    *req.mutable_execution() = execution;
    req.set_history_event_filter_type(enumsv1::HISTORY_EVENT_FILTER_TYPE_CLOSE_EVENT);
    auto r = client.Call(&Stub::AsyncGetWorkflowExecutionHistory, req, within(deadline));
    if (!r) return std::unexpected(std::move(r.error()));
    const auto& events = r->history().events();
    // An answer without events is a successful call, so the failure is made here, with the same
    // status a missing run gives. Callers then have one case to handle.
    if (events.empty()) {
        return std::unexpected(RpcFailure(grpc::StatusCode::NOT_FOUND, "the run has no close event"));
    }
    // The last event is the closing one; the check above keeps this index from going below zero.
    return events[events.size() - 1];
}

// Reads page after page with one request object, changing only its token, until the server returns
// an empty token. The first pass sends no token, which asks for the first page. All pages share
// the one deadline, and a failure on a later page drops the events gathered so far, so a caller
// never gets a partial history.
Result<historyv1::History> RunHistory(Client& client, const commonv1::WorkflowExecution& execution,
                                      Deadline deadline) {
    historyv1::History out;
    wsv1::GetWorkflowExecutionHistoryRequest req;
    req.set_namespace_(client.Namespace());
    *req.mutable_execution() = execution;
    do {
        auto r = client.Call(&Stub::AsyncGetWorkflowExecutionHistory, req, within(deadline));
        if (!r) return std::unexpected(std::move(r.error()));
        // The page is discarded after this loop, so its events are moved out rather than copied.
        for (auto& e : *r->mutable_history()->mutable_events()) *out.add_events() = std::move(e);
        req.set_next_page_token(r->next_page_token());
    } while (!req.next_page_token().empty());
    return out;
}

std::vector<Result<historyv1::HistoryEvent>> CloseEvents(Client& client,
                                                            const std::vector<commonv1::WorkflowExecution>& executions,
                                                            std::size_t inFlight, Deadline deadline) {
    // Full size from the start: workers assign to existing slots and the vector never reallocates
    // under them. The placeholder error is there because a slot needs some value until its read
    // finishes.
    std::vector<Result<historyv1::HistoryEvent>> out(
        executions.size(), std::unexpected(RpcFailure(grpc::StatusCode::CANCELLED, "not read")));
    // Hands out indexes. Each `fetch_add` gives a different one, so no two workers touch the same
    // slot and no lock is needed. With three executions and two workers, indexes 0, 1 and 2 are
    // claimed once each; the workers then draw 3 and 4 and stop.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        std::size_t i = next.fetch_add(1);
        for (; i < executions.size(); i = next.fetch_add(1)) out[i] = CloseEvent(client, executions[i], deadline);
    };
    {
        std::vector<std::jthread> helpers;
        // The calling thread is one of the readers, so the loop starts at 1. With `inFlight` 8 and
        // three executions, `wanted` is 3 and two helpers start. With `inFlight` 0 or 1 there are
        // no helpers and the caller reads everything in turn.
        const std::size_t wanted = std::min(inFlight, executions.size());
        for (std::size_t n = 1; n < wanted; ++n) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer helpers: the calling thread still reads every event
            }
        }
        // Must stay inside this block: the helpers use `next`, `work` and `out` by reference, and
        // leaving the block joins them before `out` is returned.
        work();
    }  // joins the helpers
    return out;
}

Result<wsv1::DescribeWorkflowExecutionResponse> DescribeWorkflow(Client& client, std::string_view workflowId,
                                                                    std::string_view runId, Deadline deadline) {
    wsv1::DescribeWorkflowExecutionRequest req;
    req.set_namespace_(client.Namespace());
    req.mutable_execution()->set_workflow_id(std::string(workflowId));
    req.mutable_execution()->set_run_id(std::string(runId));
    return client.Call(&Stub::AsyncDescribeWorkflowExecution, req, within(deadline));
}

Result<wsv1::RequestCancelWorkflowExecutionResponse> RequestCancelWorkflow(Client& client,
                                                                              std::string_view workflowId,
                                                                              std::string_view runId,
                                                                              std::string_view reason,
                                                                              const CommandContext& command) {
    wsv1::RequestCancelWorkflowExecutionRequest req;
    req.set_namespace_(client.Namespace());
    req.mutable_workflow_execution()->set_workflow_id(std::string(workflowId));
    req.mutable_workflow_execution()->set_run_id(std::string(runId));
    req.set_identity(client.IdentityFor(command.identity));
    // Made once, before the call, so that retries inside `Client::Call` repeat the same id and
    // count as one cancel request.
    req.set_request_id(NewRequestId());
    req.set_reason(std::string(reason));
    return client.Call(&Stub::AsyncRequestCancelWorkflowExecution, req, within(command.deadline));
}

namespace {

// The common part of every start. The id reuse policy is left unset here, and a caller that needs
// one sets it on the result.
wsv1::StartWorkflowExecutionRequest startRequest(Client& client, const StartWorkflowAction& action,
                                                 const CommandContext& command) {
    wsv1::StartWorkflowExecutionRequest req;
    req.set_namespace_(client.Namespace());
    req.set_workflow_id(action.workflowId);
    req.mutable_workflow_type()->set_name(action.workflowType);
    req.mutable_task_queue()->set_name(action.taskQueue);
    req.mutable_task_queue()->set_kind(enumsv1::TASK_QUEUE_KIND_NORMAL);
    *req.mutable_input() = action.input;
    // An action without memo fields leaves the memo absent instead of sending an empty one.
    if (action.memo.fields_size() > 0) *req.mutable_memo() = action.memo;
    setZero(req.mutable_workflow_execution_timeout());
    setZero(req.mutable_workflow_run_timeout());
    setZero(req.mutable_workflow_task_timeout());
    req.set_identity(client.IdentityFor(command.identity));
    req.set_request_id(NewRequestId());  // a retry of this call is the same start
    // Called only for its effect: the header becomes present, though empty.
    req.mutable_header();
    return req;
}

}  // namespace

Result<std::string> StartWorkflow(Client& client, const StartWorkflowAction& action, const CommandContext& command) {
    auto r = client.Call(&Stub::AsyncStartWorkflowExecution, startRequest(client, action, command),
                         within(command.deadline));
    if (r) return r->run_id();
    // An empty string therefore means accepted without a known run id, so callers must not take it
    // for a failure or use it as an id.
    if (r.error().AlreadyExists()) return std::string();  // already running under this id: accepted
    return fail(r.error());
}

Result<std::string> StartWorkflowUnderNewId(Client& client, const StartWorkflowAction& action,
                                            const CommandContext& command) {
    wsv1::StartWorkflowExecutionRequest req = startRequest(client, action, command);
    // Closed runs block the id too under this policy. The AlreadyExists error is passed on below,
    // unlike in `StartWorkflow`, because the caller has to learn that the id is taken.
    req.set_workflow_id_reuse_policy(enumsv1::WORKFLOW_ID_REUSE_POLICY_REJECT_DUPLICATE);
    auto r = client.Call(&Stub::AsyncStartWorkflowExecution, req, within(command.deadline));
    if (r) return r->run_id();
    return fail(r.error());
}

Result<std::string> SignalWithStartWorkflow(Client& client, const StartWorkflowAction& action,
                                            std::string_view signalName, const commonv1::Payloads& signalInput,
                                            std::string_view requestId, const CommandContext& command) {
    // Built only as a source to copy from, so a signalled start gets the same type, queue, input
    // and zero timeouts as a direct one. It is never sent itself.
    const wsv1::StartWorkflowExecutionRequest start = startRequest(client, action, command);
    wsv1::SignalWithStartWorkflowExecutionRequest req;
    req.set_namespace_(start.namespace_());
    req.set_workflow_id(start.workflow_id());
    *req.mutable_workflow_type() = start.workflow_type();
    *req.mutable_task_queue() = start.task_queue();
    *req.mutable_input() = start.input();
    *req.mutable_workflow_execution_timeout() = start.workflow_execution_timeout();
    *req.mutable_workflow_run_timeout() = start.workflow_run_timeout();
    *req.mutable_workflow_task_timeout() = start.workflow_task_timeout();
    req.set_identity(start.identity());
    // The caller's id, not the fresh one in `start`: a new id on each attempt would make a
    // repeated call count as another signal.
    req.set_request_id(std::string(requestId));
    req.set_signal_name(std::string(signalName));
    *req.mutable_signal_input() = signalInput;
    req.mutable_header();
    auto r = client.Call(&Stub::AsyncSignalWithStartWorkflowExecution, req, within(command.deadline));
    if (r) return r->run_id();
    return fail(r.error());
}

}  // namespace platform::temporal
