// The actions that are functions over a client (cancel, update, backfill), against the
// fake frontend: what each asks the server, how it retries, what it answers.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "platform/temporal/testing/fake_server.h"
#include "temporal-service/service/backfill_action.h"
#include "temporal-service/service/cancel_action.h"
#include "temporal-service/service/recent_starts.h"
#include "temporal-service/service/update_action.h"
#include "temporal-service/schedule/schedule_settings.h"
#include "temporal-service/schedule/scheduled_job.h"

namespace drelk {
namespace {

namespace tc = platform::temporal;
using namespace std::chrono_literals;

// Derives the run id from the workflow id, "manual-j-1" giving "run-of-manual-j-1", so that a
// handler can check the pair without a table of its own.
tc::commonv1::WorkflowExecution execution(const std::string& workflowId) {
    tc::commonv1::WorkflowExecution e;
    e.set_workflow_id(workflowId);
    e.set_run_id("run-of-" + workflowId);
    return e;
}

// An action's result as its answer says it.
struct Said {
    bool Success = false;
    std::string Message;
    std::optional<api::ActionData> Data;
};
// Flattens the expected into one struct, so a test can compare success, message and data without
// first asking which side it holds. The error side has no data, hence the nullopt.
Said said(const api::ActionResult& r) {
    if (!r) return Said{.Success = false, .Message = r.error().text(), .Data = std::nullopt};
    return Said{.Success = true, .Message = r->Message, .Data = r->Data};
}

// Returns a reference into the answer, so the answer must outlive its use. The empty list is
// static for the same reason: a local one would be gone on return. If the data is of another
// action, std::get throws and the test fails.
const std::vector<std::string>& cancelled(const Said& answer) {
    static const std::vector<std::string> none;
    if (!answer.Data) return none;
    return std::get<api::CancelResponse>(*answer.Data).WorkflowIDs;
}

TEST(CancelRuns, FindsRunsVisibilityDoesNotShowYet) {
    // Each case turns the three sources of runs on or off: visibility, the schedule's running
    // workflows, and the starts remembered from run_now. Only runningHere makes a further
    // visibility read worthwhile, since then a run is known to exist that the list does not show
    // yet.
    struct Case {
        const char* name;
        bool runningHere;      // an attempt of the job runs in this process
        int visibleFromRead;   // the visibility read (from 0) that first shows the run; INT_MAX: none
        bool scheduleNamesIt;  // the schedule's running workflows name a run
        bool runNowStartedIt;  // run_now's memory holds a run
        std::vector<std::string> answered;
        int minReads, maxReads;  // visibility reads
        std::chrono::milliseconds wait = 10s;  // CancelPorts::visibilityWait
    };
    const Case cases[] = {
        {"visible at once", true, 0, false, false, {"manual-j-1"}, 1, 1},
        {"running here: read again until visible", true, 2, false, false, {"manual-j-1"}, 3, 3},
        {"not running here: read once", false, 2, false, false, {}, 1, 1},
        // Reads again while the wait lasts (how often depends on the machine's
        // speed: the first read may outlast a short wait), then answers.
        {"running here but never visible: read until the wait ends", true, INT_MAX, false, false, {}, 1, 1000, 600ms},
        {"the schedule names it", false, INT_MAX, true, false, {"workflow-j-1"}, 1, 1},
        {"run_now started it", false, INT_MAX, false, true, {"manual-j-7"}, 1, 1},
        {"each source once, visibility first", false, 0, true, true, {"manual-j-1", "workflow-j-1", "manual-j-7"}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tc::fake::ServerFixture f;
        // A gRPC server may run its handlers on threads other than the test's, so the counter is
        // atomic and the list further down has a mutex.
        std::atomic<int> reads{0};
        f.service.listWorkflowExecutions.Answer(
            [&](const tc::wsv1::ListWorkflowExecutionsRequest& req, tc::wsv1::ListWorkflowExecutionsResponse& resp) {
                // EXPECT and not ASSERT: a failing ASSERT returns nothing, which does not compile
                // in a lambda that must return a grpc::Status.
                EXPECT_NE(req.query().find(R"(ExecutionStatus = "Running")"), std::string::npos) << req.query();
                // Compares the old count, then adds one. With visibleFromRead 2, the reads
                // numbered 0 and 1 stay empty and the third shows the run, hence exactly 3 reads
                // in that case.
                if (reads++ >= c.visibleFromRead) {
                    auto* info = resp.add_executions();
                    *info->mutable_execution() = execution("manual-j-1");
                    info->set_status(tc::enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING);
                }
                return grpc::Status::OK;
            });
        f.service.describeSchedule.Answer(
            [&](const tc::wsv1::DescribeScheduleRequest& req, tc::wsv1::DescribeScheduleResponse& resp) {
                EXPECT_EQ(req.schedule_id(), "drelk-job-j");
                // A schedule that does not exist is no failure for a cancel: runs may still come
                // from the other two sources, and these cases expect success.
                if (!c.scheduleNamesIt) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no schedule");
                *resp.mutable_info()->add_running_workflows() = execution("workflow-j-1");
                return grpc::Status::OK;
            });
        // Echoes the execution it was asked about and calls it running, so every run looked up
        // here counts as open.
        f.service.describeWorkflowExecution.Answer([](const tc::wsv1::DescribeWorkflowExecutionRequest& req,
                                                      tc::wsv1::DescribeWorkflowExecutionResponse& resp) {
            *resp.mutable_workflow_execution_info()->mutable_execution() = req.execution();
            resp.mutable_workflow_execution_info()->set_status(tc::enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING);
            return grpc::Status::OK;
        });
        std::mutex mu;  // guards asked
        std::vector<std::string> asked;
        f.service.requestCancelWorkflowExecution.Answer(
            [&](const tc::wsv1::RequestCancelWorkflowExecutionRequest& req,
                tc::wsv1::RequestCancelWorkflowExecutionResponse&) {
                std::lock_guard lock(mu);
                asked.push_back(req.workflow_execution().workflow_id());
                // The request must name the run id too. With the workflow id alone the server
                // would cancel whichever run is current under that id, possibly a later one.
                EXPECT_EQ(req.workflow_execution().run_id(), "run-of-" + req.workflow_execution().workflow_id());
                return grpc::Status::OK;
            });
        // Lives on the test's stack and is handed over by pointer below, so it has to outlast the
        // CancelRuns call.
        RecentStarts recent(30s);
        if (c.runNowStartedIt) recent.Remember("j", "manual-j-7", "run-of-manual-j-7");

        const Said answer =
            said(CancelRuns(*f.client, api::JobRequest{.Action = "cancel", .JobID = "j"},
                       {.isRunning = [&](const std::string& job) { return job == "j" && c.runningHere; },
                        .recent = &recent,
                        .visibilityWait = c.wait}));
        // This holds even where no run is found: the answer is then a success with an empty list.
        EXPECT_TRUE(answer.Success) << answer.Message;
        EXPECT_EQ(answer.Message, "Cancellation requested");
        // The comparison includes the order: visibility's run first, then the schedule's, then
        // run_now's.
        EXPECT_EQ(cancelled(answer), c.answered);
        // The bounds are equal except where the run never becomes visible. There the 600ms wait
        // ends the reading, and the number of reads depends on the machine.
        EXPECT_GE(reads.load(), c.minReads);
        EXPECT_LE(reads.load(), c.maxReads);
        std::lock_guard lock(mu);
        // The same list as the answer, so each run reported got one cancel request, in the same
        // order, and no other run was touched.
        EXPECT_EQ(asked, c.answered);
    }
}

TEST(CancelRuns, FailuresAnswerWithTheServersWords) {
    tc::fake::ServerFixture f;
    // A refusal other than NOT_FOUND must not be taken for a missing schedule. It ends the cancel
    // with an error.
    f.service.describeSchedule.AnswerAlways(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours"));
    RecentStarts recent(30s);
    const CancelPorts ports{.isRunning = [](const std::string&) { return false; }, .recent = &recent};
    Said answer = said(CancelRuns(*f.client, api::JobRequest{.Action = "cancel", .JobID = "j"}, ports));
    EXPECT_FALSE(answer.Success);
    EXPECT_EQ(answer.Message, "Failed to request cancellation: rpc error: code = PermissionDenied desc = not yours");

    // One run named: the run itself is asked, and must be an open run of the job.
    f.service.describeWorkflowExecution.Answer([](const tc::wsv1::DescribeWorkflowExecutionRequest& req,
                                                  tc::wsv1::DescribeWorkflowExecutionResponse& resp) {
        *resp.mutable_workflow_execution_info()->mutable_execution() = req.execution();
        resp.mutable_workflow_execution_info()->set_status(tc::enumsv1::WORKFLOW_EXECUTION_STATUS_RUNNING);
        return grpc::Status::OK;
    });
    // The handler above reports any run as open, so this refusal can only come from the id:
    // manual-k-1 does not belong to job j.
    answer = said(CancelRuns(*f.client, api::JobRequest{.Action = "cancel", .JobID = "j", .WorkflowID = "manual-k-1"}, ports));
    EXPECT_FALSE(answer.Success);
    EXPECT_EQ(answer.Message, "Workflow 'manual-k-1' is not an open run of job 'j'");
    // Describing the schedule is still refused at this point, yet the cancel succeeds: with a run
    // named, the schedule's answer does not decide the outcome.
    answer = said(CancelRuns(*f.client, api::JobRequest{.Action = "cancel", .JobID = "j", .WorkflowID = "manual-j-1"}, ports));
    EXPECT_TRUE(answer.Success) << answer.Message;
    EXPECT_EQ(cancelled(answer), std::vector<std::string>{"manual-j-1"});
}

TEST(UpdateJob, RetriesOnceOnAConflictingChange) {
    // The length of updates is also the number of calls expected, so one entry means no retry. A
    // conflict (FAILED_PRECONDITION) is tried once more, while NOT_FOUND is final at once.
    struct Case {
        const char* name;
        std::vector<grpc::StatusCode> updates;  // how each UpdateSchedule is answered
        bool success;
        std::string message;
    };
    const Case cases[] = {
        {"accepted at once", {grpc::StatusCode::OK}, true, "Schedule updated successfully"},
        {"changed meanwhile, accepted the second time",
         {grpc::StatusCode::FAILED_PRECONDITION, grpc::StatusCode::OK},
         true,
         "Schedule updated successfully"},
        {"changed meanwhile twice",
         {grpc::StatusCode::FAILED_PRECONDITION, grpc::StatusCode::FAILED_PRECONDITION},
         false,
         "Failed to update schedule: rpc error: code = FailedPrecondition desc = conflict"},
        {"gone meanwhile", {grpc::StatusCode::NOT_FOUND}, false, "Job 'j' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tc::fake::ServerFixture f;
        std::atomic<int> describes{0}, updates{0};
        f.service.describeSchedule.Answer(
            [&](const tc::wsv1::DescribeScheduleRequest&, tc::wsv1::DescribeScheduleResponse& resp) {
                // Each describe sees the schedule as the last change left it.
                const int n = describes++;
                // The token carries the describe's number. After a conflict on token-0 the second
                // update must bring token-1, which proves that the schedule was read afresh and
                // the old copy was not sent again.
                resp.set_conflict_token("token-" + std::to_string(n));
                resp.mutable_schedule()->mutable_state()->set_paused(true);
                // The old cron, which the request replaces with "5 4 * * *". This schedule keeps
                // no job definition in either place, and the update has to work all the same.
                resp.mutable_schedule()->mutable_spec()->add_cron_string("0 0 * * *");
                return grpc::Status::OK;
            });
        f.service.updateSchedule.Answer(
            [&](const tc::wsv1::UpdateScheduleRequest& req, tc::wsv1::UpdateScheduleResponse&) {
                const int n = updates++;
                // Sent as described just before, with that describe's token.
                EXPECT_EQ(req.conflict_token(), "token-" + std::to_string(n));
                EXPECT_EQ(req.schedule().spec().cron_string(0), "5 4 * * *");
                // The pause came from the describe and the request says nothing of it, so it must
                // be sent back: an update replaces the schedule, and leaving it out would unpause
                // the job.
                EXPECT_TRUE(req.schedule().state().paused());
                // at() throws when there are more updates than the case lists, where operator[]
                // would read past the end.
                const grpc::StatusCode code = c.updates.at(static_cast<std::size_t>(n));
                return code == grpc::StatusCode::OK ? grpc::Status::OK : grpc::Status(code, "conflict");
            });
        std::vector<UpdatedJob> told;
        const Said answer =
            said(UpdateJob(*f.client, api::JobRequest{.Action = "update", .JobID = "j", .CronExpr = "5 4 * * *"},
                      [&](const UpdatedJob& job) { told.push_back(job); }, [](tc::Deadline) { return false; }));
        EXPECT_EQ(answer.Success, c.success);
        EXPECT_EQ(answer.Message, c.message);
        EXPECT_EQ(updates.load(), static_cast<int>(c.updates.size()));
        // One describe for each update: none is saved on the retry and none is spent after the
        // last answer.
        EXPECT_EQ(describes.load(), static_cast<int>(c.updates.size()));
        // The callback hears of a change only once the server has accepted it, and once even after
        // a retry. ASSERT, because told[0] is read next.
        ASSERT_EQ(told.size(), c.success ? 1u : 0u);
        if (c.success) {
            EXPECT_TRUE(told[0].paused);
        }
    }
}


// Settings alone are an update: merged with what the schedule keeps (a null
// clears one), checked merged, written with the definition; the pause stays. A
// refused change sends no update.
TEST(UpdateJob, MergesTheSettingsWithTheKeptOnes) {
    // The setting's type follows from the argument, which is why the calls spell out std::string
    // and std::int64_t{5}: a bare 5 would make a Setting<int>.
    const auto setting = [](auto value) {
        api::Setting<std::decay_t<decltype(value)>> s;
        s.given = true;
        s.value = value;
        return s;
    };
    api::JobSettings created;
    created.Timezone = setting(std::string("Europe/Berlin"));
    created.StartAt = setting(std::string("2030-01-02T00:00:00Z"));
    created.MaxRuns = setting(std::int64_t{5});
    const schedule::JobDefinition kept{.Cron = "0 3 * * *", .RecipePath = "/r.yaml", .Settings = created};

    api::JobSettings change;
    change.Overlap = setting(std::string("allow_all"));
    change.MaxRuns.given = true;  // null: cleared
    // The expected merge: the kept settings plus the new overlap, with max_runs back to not given.
    // A cleared setting is stored as absent, not as a null.
    api::JobSettings after = created;
    after.Overlap = change.Overlap;
    after.MaxRuns = {};
    // A valid time by itself. It is refused only because the kept start_at is in 2030, so the
    // check has to run on the merged settings and not on the request alone.
    api::JobSettings badEnd;
    badEnd.EndAt = setting(std::string("2029-01-01T00:00:00Z"));

    struct Case {
        const char* name;
        api::JobSettings change;
        bool success;
        std::string message;
    };
    const Case cases[] = {
        {"a subset", change, true, "Schedule updated successfully"},
        {"an end before the kept start", badEnd, false,
         R"(Invalid end_at: "2029-01-01T00:00:00Z" is not after start_at "2030-01-02T00:00:00Z")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tc::fake::ServerFixture f;
        std::mutex mu;  // guards sent
        std::vector<tc::schedulev1::Schedule> sent;
        f.service.describeSchedule.Answer(
            [&](const tc::wsv1::DescribeScheduleRequest&, tc::wsv1::DescribeScheduleResponse& resp) {
                auto* schedule = resp.mutable_schedule();
                schedule->mutable_spec()->add_cron_string("0 3 * * *");
                // Sets the schedule up as a created job has it: the settings in its own fields,
                // and the same definition in both the action input and the memo.
                schedule::ApplyJobSettings(created, *schedule);
                schedule::SetDefinitionInput(kept, *schedule);
                schedule::SetDefinitionMemo(kept, *resp.mutable_memo());
                schedule->mutable_state()->set_paused(true);
                schedule->mutable_state()->set_notes("Paused via API");
                return grpc::Status::OK;
            });
        f.service.updateSchedule.Answer(
            [&](const tc::wsv1::UpdateScheduleRequest& req, tc::wsv1::UpdateScheduleResponse&) {
                std::lock_guard lock(mu);
                sent.push_back(req.schedule());
                return grpc::Status::OK;
            });
        std::vector<UpdatedJob> told;
        // The request gives neither cron nor recipe path, so both must come from the kept
        // definition.
        const Said answer =
            said(UpdateJob(*f.client, api::JobRequest{.Action = "update", .JobID = "j", .Settings = c.change},
                      [&](const UpdatedJob& job) { told.push_back(job); }, [](tc::Deadline) { return false; }));
        EXPECT_EQ(answer.Success, c.success);
        EXPECT_EQ(answer.Message, c.message);
        std::lock_guard lock(mu);
        // A refused change must not reach the server at all, so nothing may have been sent. ASSERT
        // guards sent[0] below.
        ASSERT_EQ(sent.size(), c.success ? 1u : 0u);
        if (!c.success) continue;
        const tc::schedulev1::Schedule& s = sent[0];
        EXPECT_TRUE(s.state().paused());
        EXPECT_EQ(s.state().notes(), "Paused via API");
        EXPECT_EQ(s.spec().timezone_name(), "Europe/Berlin");
        EXPECT_EQ(s.policies().overlap_policy(), temporal::api::enums::v1::SCHEDULE_OVERLAP_POLICY_ALLOW_ALL);
        // The kept max_runs of 5 had limited the schedule's actions. Clearing it must lift that
        // limit in the schedule itself, not just drop the number from the record.
        EXPECT_FALSE(s.state().limited_actions());
        const schedule::JobDefinition now{.Cron = "0 3 * * *", .RecipePath = "/r.yaml", .Settings = after};
        // An empty memo is passed so that the definition can only come from the fourth input, the
        // place an update writes to.
        EXPECT_EQ(schedule::DefinitionOf(s, {}).value(), now);
        ASSERT_EQ(told.size(), 1u);
        // The callback gets the merged settings and the kept cron and path, not just the part that
        // the request changed.
        EXPECT_EQ((std::tuple{told[0].paused, told[0].cron, told[0].recipePath, told[0].settings}),
                  (std::tuple{true, std::string("0 3 * * *"), std::string("/r.yaml"), after}));
    }
}

// A backfill asks the server for the range's firings first and patches only
// when there are some; a bad range is refused before any call.
TEST(BackfillJob, RefusesBadRangesAndRangesWithoutFiringsAndPatchesTheRest) {
    using google::protobuf::util::TimeUtil;
    // The defaults describe a backfill that goes through: one listing, one patch, buffer_all. In
    // the table {} for the status is the enum's zero, which is OK, and the refused cases set the
    // call counts themselves.
    struct Case {
        const char* name;
        api::JobRequest req;
        grpc::StatusCode listed = grpc::StatusCode::OK;  // how ListScheduleMatchingTimes answers
        std::vector<std::string> firings{};               // and with which times
        std::string message{};
        int lists = 1, patches = 1;
        tc::enumsv1::ScheduleOverlapPolicy overlap = tc::enumsv1::SCHEDULE_OVERLAP_POLICY_BUFFER_ALL;
    };
    const auto req = [](std::string from, std::string to, std::optional<std::string> overlap = std::nullopt) {
        api::JobRequest r{.Action = "backfill", .JobID = "j", .From = std::move(from), .To = std::move(to)};
        // The overlap is set only when a case gives one. Otherwise it stays not given, and the
        // action's own default has to show up in the patch.
        if (overlap) r.Settings.Overlap = {.given = true, .value = *overlap};
        return r;
    };
    // The end has an offset on purpose: midnight at +01:00 is 2026-03-02T23:00:00Z, the value both
    // handlers expect. In the "empty range" case 01:00+01:00 is the same instant as from, so the
    // texts differ while the range is empty, and equal ends are refused.
    const std::string from = "2026-03-01T00:00:00Z", to = "2026-03-03T00:00:00+01:00";
    const Case cases[] = {
        {"no job id", api::JobRequest{.Action = "backfill", .From = from, .To = to}, {}, {}, "Missing job_id", 0, 0},
        {"no from", req("", to), {}, {}, "Missing required fields: from, to", 0, 0},
        {"no to", req(from, ""), {}, {}, "Missing required fields: from, to", 0, 0},
        {"from unreadable", req("yesterday", to), {}, {},
         R"(Invalid from: "yesterday" is not an RFC 3339 time such as "2026-01-02T15:04:05Z")", 0, 0},
        {"to unreadable", req(from, "2026-13-01T00:00:00Z"), {}, {},
         R"(Invalid to: "2026-13-01T00:00:00Z" is not an RFC 3339 time such as "2026-01-02T15:04:05Z")", 0, 0},
        {"to before from", req(to, from), {}, {},
         R"(Invalid range: from "2026-03-03T00:00:00+01:00" is not before to "2026-03-01T00:00:00Z")", 0, 0},
        {"empty range", req(from, "2026-03-01T01:00:00+01:00"), {}, {},
         R"(Invalid range: from "2026-03-01T00:00:00Z" is not before to "2026-03-01T01:00:00+01:00")", 0, 0},
        {"to in the future", req(from, "2999-01-01T00:00:00Z"), {}, {},
         R"(Invalid range: to "2999-01-01T00:00:00Z" is in the future; backfill runs past firings only)", 0, 0},
        {"no such job", req(from, to), grpc::StatusCode::NOT_FOUND, {}, "Job 'j' not found", 1, 0},
        {"server refuses", req(from, to), grpc::StatusCode::INVALID_ARGUMENT, {},
         "Failed to backfill schedule: rpc error: code = InvalidArgument desc = fake", 1, 0},
        {"no firings", req(from, to), {}, {}, "No firings of job 'j' from " + from + " to " + to, 1, 0},
        {"firings, buffer_all by default", req(from, to), {}, {"2026-03-01T00:00:00Z", "2026-03-02T00:00:07Z"},
         "Backfill requested"},
        {"firings, overlap given", req(from, to, "allow_all"), {}, {"2026-03-02T00:00:00Z"}, "Backfill requested", 1,
         1, tc::enumsv1::SCHEDULE_OVERLAP_POLICY_ALLOW_ALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tc::fake::ServerFixture f;
        f.service.listScheduleMatchingTimes.Answer([&](const tc::wsv1::ListScheduleMatchingTimesRequest& r,
                                                      tc::wsv1::ListScheduleMatchingTimesResponse& resp) {
            EXPECT_EQ(r.schedule_id(), "drelk-job-j");
            // From just before `from`: the server lists firings after its start.
            EXPECT_EQ(TimeUtil::ToString(r.start_time()), "2026-02-28T23:59:59.999Z");
            // The end goes to the server as it is, converted to UTC. Only the start is moved, by
            // one millisecond.
            EXPECT_EQ(TimeUtil::ToString(r.end_time()), "2026-03-02T23:00:00Z");
            for (const std::string& t : c.firings) TimeUtil::FromString(t, resp.add_start_time());
            return c.listed == grpc::StatusCode::OK ? grpc::Status::OK : tc::fake::status(c.listed);
        });
        f.service.patchSchedule.Answer([&](const tc::wsv1::PatchScheduleRequest& r, tc::wsv1::PatchScheduleResponse&) {
            EXPECT_EQ(r.schedule_id(), "drelk-job-j");
            // A schedule patch can also pause or unpause. Both must stay empty so that a backfill
            // leaves the job's pause alone.
            EXPECT_TRUE(r.patch().pause().empty() && r.patch().unpause().empty());
            EXPECT_EQ(r.patch().backfill_request_size(), 1);
            const auto& b = r.patch().backfill_request(0);
            // The patch starts at from itself, not at the millisecond before it that the listing
            // used.
            EXPECT_EQ((std::tuple{TimeUtil::ToString(b.start_time()), TimeUtil::ToString(b.end_time()), b.overlap_policy()}),
                      (std::tuple{std::string("2026-03-01T00:00:00Z"), std::string("2026-03-02T23:00:00Z"), c.overlap}));
            return grpc::Status::OK;
        });
        const Said answer = said(BackfillJob(*f.client, c.req));
        EXPECT_EQ(answer.Message, c.message);
        EXPECT_EQ(answer.Success, c.patches == 1);
        // The counts show where each refusal happens: 0 and 0 for a request refused before any
        // call, 1 and 0 when the listing failed or found nothing, 1 and 1 when the backfill was
        // asked for.
        EXPECT_EQ((std::pair{f.service.listScheduleMatchingTimes.Calls(), f.service.patchSchedule.Calls()}),
                  (std::pair{c.lists, c.patches}));
        if (answer.Success) {
            ASSERT_TRUE(answer.Data.has_value());
            // The answer repeats the listed times in order and in the same text form, so 00:00:07
            // keeps its seconds.
            EXPECT_EQ(std::get<api::BackfillResponse>(*answer.Data).FiringTimes, c.firings);
        } else {
            // A refusal carries its reason in the message alone.
            EXPECT_FALSE(answer.Data.has_value());
        }
    }
}

}  // namespace
}  // namespace drelk
