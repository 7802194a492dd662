/*
 * These tests run `ListJobSchedules` without a server. `FakePages` serves scripted pages,
 * `FakeDescribes` stands in for the describe calls, and `FakeService` plays the registry, running
 * set and log behind the ports. Where a describe is meant to stay open, the walk runs through
 * `std::async` while the test thread waits for the sent describes and answers them by index. In
 * other tests a callback answers at once and the walk runs on the test's own thread. Each test
 * then compares the answer with what the walk stored, dropped, logged or put off.
 */
#include "temporal-service/listing/schedule_listing.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/testing/fake_pages.h"
#include "temporal-service/testing/fake_listing_calls.h"
#include "temporal-service/schedule/schedule_settings.h"
#include "temporal-service/schedule/scheduled_job.h"

namespace drelk::listing {
namespace {

namespace tc = platform::temporal;
using namespace std::chrono_literals;
using fakes::Described;
using fakes::FakeDescribes;
using fakes::Failed;

using tc::testing::FakePages;

// The registry, the running set and the process log, recording every access.
struct FakeService {
    // With `std::async` the walk reaches these fields from its own thread, and two walks share one
    // service in the concurrency test. The tests read the fields without the lock once `get()` has
    // returned, because the walk is over by then.
    std::mutex mu;  // guards everything below
    std::map<std::string, api::JobStatus> registry;
    std::map<std::string, JobKnowledge> knowledge;
    std::set<std::string> running;
    std::vector<std::string> later;  // background describes asked for
    std::vector<std::string> stored;  // job ids in the order stored
    std::vector<std::string> dropped;
    std::vector<std::string> log;

    // The lambdas capture `this`, so the service has to outlive the ports and the walk that uses
    // them. Each lambda takes the lock itself and `std::mutex` is not recursive, so one port must
    // not call another.
    ListingPorts ports() {
        // Hands out copies, so the walk decides on a snapshot that a later command cannot change
        // under it. A job nobody has heard of gives no record and default knowledge, whose version
        // is 0.
        return {.find = [this](const std::string& id) {
                    std::lock_guard lock(mu);
                    KnownJob known;
                    if (auto it = registry.find(id); it != registry.end()) known.record = it->second;
                    if (auto it = knowledge.find(id); it != knowledge.end()) known.knowledge = it->second;
                    return known;
                },
                .isRunning = [this](const std::string& id) {
                    std::lock_guard lock(mu);
                    return running.contains(id);
                },
                .store = [this](const std::string& id, const std::optional<api::JobStatus>& r, const JobKnowledge& k,
                                std::uint64_t seen) {
                    std::lock_guard lock(mu);
                    // `operator[]` makes a default entry for an unknown job, so a first store with
                    // `seen` 0 passes. If a command has moved the version since the walk looked,
                    // say from 0 to 7, neither the record nor the knowledge is written.
                    if (knowledge[id].version != seen) return;
                    // The comma operator keeps both actions under the `if`, so `stored` names a
                    // job only when a record came with the call. The knowledge on the next line is
                    // written either way.
                    if (r) registry.insert_or_assign(id, *r), stored.push_back(id);
                    knowledge[id] = k;
                },
                .drop = [this](const std::string& id, const std::optional<api::JobStatus>& seen) {
                    std::lock_guard lock(mu);
                    // Noted before the check below, so `dropped` lists the requests, including
                    // those for jobs that had no record to remove.
                    dropped.push_back(id);
                    // `CreatedAt` tells whether the registry still holds the record the walk
                    // found; a record made since then has another time and stays. With `seen`
                    // empty nothing is erased, as for job g in the first test, while d's record
                    // matches its own copy and goes.
                    if (auto it = registry.find(id); seen && it != registry.end() && it->second.CreatedAt == seen->CreatedAt) {
                        registry.erase(it);
                    }
                },
                .createdOrDeleted = [this] {
                    std::lock_guard lock(mu);
                    std::vector<std::string> ids;
                    for (const auto& [id, k] : knowledge) {
                        // Goes by the command alone and not by its age, so a test that wants a job
                        // looked for only has to set `kCreated` or `kDeleted`.
                        if (k.command == Command::kCreated || k.command == Command::kDeleted) ids.push_back(id);
                    }
                    return ids;
                },
                .unlisted = [this](const std::unordered_set<std::string>& listed) {
                    std::lock_guard lock(mu);
                    for (auto& [id, k] : knowledge) {
                        // A created job keeps its definition, since its schedule may simply not
                        // have reached the pages yet. Any other job missing from `listed` loses
                        // the flag but keeps its record.
                        if (!listed.contains(id) && k.command != Command::kCreated) k.knowsDefinition = false;
                    }
                },
                .background = [this](const std::string& id) {
                    std::lock_guard lock(mu);
                    // Only notes the request. No describe follows from it, so a test can tell a
                    // job put off from one described inline by comparing `later` with what the
                    // fake describes were sent.
                    later.push_back(id);
                },
                .log = [this](const std::string& line) {
                    std::lock_guard lock(mu);
                    log.push_back(line);
                }};
    }
    // Counts stored records and log lines together, under the lock because it is read while a walk
    // is still running. Drops and background requests are not counted.
    std::size_t touched() {
        std::lock_guard lock(mu);
        return stored.size() + log.size();
    }
};

// Keeps the order of the answer, which is what the tests on listing order compare.
std::vector<std::string> ids(const api::ActionAnswer& r) {
    std::vector<std::string> out;
    for (const auto& j : r.Jobs) out.push_back(j.ID);
    return out;
}

// Adds two runs a minute apart with the older one first, so a walk that took the first recent
// action as the last run would answer 60 seconds too early.
DescribeOutcome DescribedWithLastRun(std::int64_t seconds) {
    auto d = Described(false);
    d->mutable_info()->add_recent_actions()->mutable_actual_time()->set_seconds(seconds - 60);
    d->mutable_info()->add_recent_actions()->mutable_actual_time()->set_seconds(seconds);
    return d;
}

// Builds the expected log line from the full schedule id, prefix included, and the error as the
// walk prints it, such as "rpc error: code = NotFound desc = gone".
std::string warning(const std::string& scheduleId, const std::string& error) {
    return "Warning: Could not get detailed info for schedule " + scheduleId + ": " + error;
}

// Holds seven describes open and answers them in reverse, with the head of the listing last.
// Answer, registry and log must still come out in listing order, which shows that describes may
// overtake each other but finished records may not.
TEST(ListJobSchedules, DescribesFinishingOutOfOrderKeepListingOrderInAnswerRegistryAndLog) {
    // Of the nine entries only seven count as jobs. "other" lacks the prefix, and "DRELK-JOB-x"
    // has it in the wrong case. The bare "drelk-job-" does match and gives a job whose ID is the
    // empty string.
    FakePages pages{.pages = {{{"drelk-job-a", "other", "drelk-job-b", "drelk-job-c"}, "t1"},
                              {{"drelk-job-d", "DRELK-JOB-x", "drelk-job-e", "drelk-job-g", "drelk-job-"}, ""}},
                    .failAfter = {},
                    .asked = {}};
    FakeService svc;
    // b is recorded as paused while its page says it is not. Its describe will fail, so the answer
    // shows which of the two wins for the paused state. The cron text and last run have no other
    // source than this record.
    svc.registry["b"] = {.ID = "b", .CronExpr = "cb", .LastRun = "2026-01-01T00:00:00Z", .Paused = true};
    svc.registry["d"] = {.ID = "d", .CronExpr = "cd"};
    svc.running = {"c"};

    FakeDescribes fake;
    // Eight slots for seven jobs, so no describe waits for another one to end. With fewer slots
    // the wait for seven sent describes below could not be met, as nothing is answered before it.
    DescribePool pool(fake.fn(), 8);
    auto listing = pages.listing();
    DescribePool::Session session(pool, tc::Clock::now() + 10s);
    // The walk blocks on the first entry until the test answers it, so it needs a thread of its
    // own.
    auto answer = std::async(std::launch::async, [&] { return ListJobSchedules(listing, session, svc.ports()); });

    // All seven are in flight at once; answer them last to first.
    auto sent = fake.awaitSent(7);
    std::map<std::string, std::size_t> index;
    // The describes run concurrently and may be sent in any order, so each is looked up by its
    // key. Seven different keys among seven calls also show that no job was asked for twice.
    for (std::size_t i = 0; i < sent.size(); ++i) index[sent[i].key] = i;
    ASSERT_EQ(index.size(), 7u);
    const std::int64_t ran = 1'797'458'467;  // 2026-12-16T22:01:07Z
    std::vector<std::pair<std::string, DescribeOutcome>> answers = {
        {"drelk-job-", Described(false)},
        {"drelk-job-g", Failed(grpc::StatusCode::NOT_FOUND, "schedule not found")},
        {"drelk-job-e", Described(true)},
        {"drelk-job-d", Failed(grpc::StatusCode::NOT_FOUND, "gone")},
        {"drelk-job-c", DescribedWithLastRun(ran)},
        {"drelk-job-b", Failed(grpc::StatusCode::UNAVAILABLE, "down")},
    };
    for (auto& [id, outcome] : answers) fake.answer(index.at(id), std::move(outcome));
    // Gives a walk that finishes records out of order the time to store or log something. On a
    // slow machine the pause may be too short to catch such a mistake, but it cannot make a
    // correct walk fail.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(svc.touched(), 0u) << "nothing is stored or logged before the first entry is answered";
    // a heads the listing, so its answer releases the other six, whose outcomes are already
    // waiting.
    fake.answer(index.at("drelk-job-a"), Described(false));

    api::ActionAnswer r = answer.get().value();
    EXPECT_NE(r.Complete, false);
    EXPECT_EQ(r.Message, "");
    // b failed with UNAVAILABLE and is still answered, as its schedule may well exist. d and g
    // failed with NOT_FOUND and are left out.
    EXPECT_EQ(ids(r), (std::vector<std::string>{"a", "b", "c", "e", ""}));
    EXPECT_EQ(svc.stored, ids(r));
    // The failures came in as g, d, b, but the warnings stand as b, d, g because each is written
    // when its entry is finished.
    EXPECT_EQ(svc.log, (std::vector<std::string>{
                           warning("drelk-job-b", "rpc error: code = Unavailable desc = down"),
                           warning("drelk-job-d", "rpc error: code = NotFound desc = gone"),
                           warning("drelk-job-g", "rpc error: code = NotFound desc = schedule not found"),
                       }));
    EXPECT_EQ(pages.asked, (std::vector<std::string>{"", "t1"}));

    // A failed describe answers the job from its page (not paused there) and
    // the record's definition; a gone schedule is not stored, and the record the
    // registry held for it is dropped.
    const auto& b = r.Jobs[1];
    EXPECT_EQ(b.CronExpr, "cb");
    EXPECT_FALSE(b.Paused);
    EXPECT_EQ(b.LastRun, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(r.Jobs[2].CurrentlyRunning);
    EXPECT_EQ(r.Jobs[2].LastRun, "2026-12-16T22:01:07Z");
    EXPECT_TRUE(r.Jobs[3].Paused);
    EXPECT_FALSE(svc.registry.contains("g"));
    EXPECT_FALSE(svc.registry.contains("d"));
    EXPECT_EQ(svc.dropped, (std::vector<std::string>{"d", "g"}));
    EXPECT_EQ(svc.registry.size(), 5u);  // a, b, c, e and ""
}

// A description whose action starts `type` with `inputs` (JSON texts, each a
// json/plain payload unless it is null: then a binary/plain one).
tc::wsv1::DescribeScheduleResponse DescribedAction(std::string_view type, std::vector<const char*> inputs) {
    tc::wsv1::DescribeScheduleResponse d;
    auto* start = d.mutable_schedule()->mutable_action()->mutable_start_workflow();
    start->mutable_workflow_type()->set_name(std::string(type));
    // The position of an input carries its meaning: the tests put the recipe path given to the
    // runs second, after a filler text. The texts are copied into the payloads, so the pointers
    // need to live only as long as the call.
    for (const char* json : inputs) {
        auto* p = start->mutable_input()->add_payloads();
        (*p->mutable_metadata())["encoding"] = json ? "json/plain" : "binary/plain";
        p->set_data(json ? json : "raw");
    }
    return d;
}

// The describes here keep no definition, only the plain inputs of the action. The path in the
// second input then fills a record that has none, whether the job is new or recorded without a
// path, and leaves "/mine" alone.
TEST(ListJobSchedules, RecordsWithoutRecipePathTakeTheServersAndOthersKeepTheirs) {
    FakePages pages{.pages = {{{"drelk-job-new", "drelk-job-empty", "drelk-job-kept"}, ""}}, .failAfter = {}, .asked = {}};
    FakeService svc;
    svc.registry["empty"] = {.ID = "empty"};
    svc.registry["kept"] = {.ID = "kept", .CronExpr = "c", .RecipePath = "/mine"};
    // A callback that returns an outcome answers the describe at once, so the walk can run on this
    // thread. Returning `nullopt` would leave the describe open.
    FakeDescribes fake([](const std::string& id) -> std::optional<DescribeOutcome> {
        // The joined path is a temporary whose `c_str()` stays valid until the end of this full
        // expression, and by then `DescribedAction` has copied it.
        return DescribedAction("DrelkJobWorkflow", {"\"x\"", ("\"/server/" + id + "\"").c_str()});
    });
    DescribePool pool(fake.fn(), 4);
    auto listing = pages.listing();
    DescribePool::Session session(pool, tc::Clock::now() + 10s);
    api::ActionAnswer r = ListJobSchedules(listing, session, svc.ports()).value();

    ASSERT_EQ(ids(r), (std::vector<std::string>{"new", "empty", "kept"}));
    EXPECT_EQ(r.Jobs[0].RecipePath, "/server/drelk-job-new");
    EXPECT_EQ(r.Jobs[1].RecipePath, "/server/drelk-job-empty");
    EXPECT_EQ(r.Jobs[2].RecipePath, "/mine");
    EXPECT_EQ(r.Jobs[0].CronExpr, "") << "the server keeps no cron text";
    EXPECT_EQ(svc.registry.at("empty").RecipePath, "/server/drelk-job-empty");
}

// The cron text, recipe path and settings come from what the schedule keeps
// (the action's fourth input before the memo, which an update cannot change);
// a schedule that keeps none leaves the record's. A pause note is shown unless
// it is our own pause action's.
TEST(ListJobSchedules, RecordsTakeTheJobTheScheduleKeepsAndTheServersPauseNote) {
    FakePages pages{.pages = {{{"drelk-job-made", "drelk-job-updated", "drelk-job-old", "drelk-job-ours"}, ""}},
                    .failAfter = {},
                    .asked = {}};
    FakeService svc;
    svc.registry["old"] = {.ID = "old", .CronExpr = "c", .RecipePath = "/mine"};
    // Both values are wrong on purpose: they must give way to the schedule's own definition, in
    // the answer and in the registry.
    svc.registry["made"] = {.ID = "made", .CronExpr = "stale", .RecipePath = "/stale"};
    // `given` marks a setting as set, apart from its value. The run limit differs between the memo
    // (2) and the action's input (3), so the expected settings show which of the two was read.
    const auto kept = [](std::string cron, std::int64_t maxRuns) {
        api::JobSettings s;
        s.Timezone.given = true;
        s.Timezone.value = "Europe/Berlin";
        s.MaxRuns.given = true;
        s.MaxRuns.value = maxRuns;
        return schedule::JobDefinition{.Cron = std::move(cron), .RecipePath = "/r.yaml", .Settings = s};
    };
    FakeDescribes fake([&](const std::string& id) -> std::optional<DescribeOutcome> {
        tc::wsv1::DescribeScheduleResponse d;
        auto* start = d.mutable_schedule()->mutable_action()->mutable_start_workflow();
        start->mutable_workflow_type()->set_name("DrelkJobWorkflow");
        *start->mutable_input()->add_payloads() = tc::EncodeText("x");
        *start->mutable_input()->add_payloads() = tc::EncodeText("/server");
        // "old" keeps no definition and falls back on its record. "updated" gets both kinds, with
        // "0 1 * * *" in the memo and "0 2 * * *" in the input, and must answer the second.
        if (id != "drelk-job-old") schedule::SetDefinitionMemo(kept("0 1 * * *", 2), *d.mutable_memo());
        if (id == "drelk-job-updated") schedule::SetDefinitionInput(kept("0 2 * * *", 3), *d.mutable_schedule());
        auto* state = d.mutable_schedule()->mutable_state();
        // "made" is not paused but still carries a note, which must not be shown. A note counts
        // only while the schedule is paused.
        state->set_paused(id != "drelk-job-made");
        state->set_notes(id == "drelk-job-ours" ? "Paused via API" : "paused after a failure");
        return DescribeOutcome(std::move(d));
    });
    DescribePool pool(fake.fn(), 4);
    auto listing = pages.listing();
    DescribePool::Session session(pool, tc::Clock::now() + 10s);
    api::ActionAnswer r = ListJobSchedules(listing, session, svc.ports()).value();

    ASSERT_EQ(ids(r), (std::vector<std::string>{"made", "updated", "old", "ours"}));
    // `std::tie` gives references into `r.Jobs`, so the names below are the answered records
    // themselves and `r` must outlive them.
    const auto& [made, updated, old, ours] = std::tie(r.Jobs[0], r.Jobs[1], r.Jobs[2], r.Jobs[3]);
    // The cron argument of `kept` does not matter here, as only its settings are compared.
    EXPECT_EQ((std::tuple{made.CronExpr, made.RecipePath, made.Settings}), (std::tuple{"0 1 * * *", "/r.yaml", kept("", 2).Settings}));
    EXPECT_EQ(made.PausedNote, std::nullopt) << "not paused";
    EXPECT_EQ((std::tuple{updated.CronExpr, updated.Settings}), (std::tuple{"0 2 * * *", kept("", 3).Settings}));
    EXPECT_EQ(updated.PausedNote, "paused after a failure");
    EXPECT_EQ((std::tuple{old.CronExpr, old.RecipePath}), (std::tuple{"c", "/mine"}));
    EXPECT_TRUE(old.Settings.NoneSet());
    EXPECT_EQ(ours.PausedNote, std::nullopt) << "our own pause";
    EXPECT_EQ(svc.registry.at("made").CronExpr, "0 1 * * *");
}

// Jobs answered from their pages, and described only where a page cannot be
// trusted: one listing over every case.
TEST(ListJobSchedules, PagesAnswerAndDescribesOnlyWherePagesFallShort) {
    // Commands are aged on the steady clock, while the run times on a page are wall-clock seconds.
    // The test needs both.
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t wall =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The hour alone makes two specs differ, and with them their fingerprints. Hour 2 is what the
    // service below knows.
    const auto spec = [](int hour) {
        tc::schedulev1::ScheduleSpec sp;
        sp.add_cron_string(std::to_string(hour) + " * * *");
        return sp;
    };
    // The memo is optional because a schedule made elsewhere may carry none, and then its page
    // says nothing of cron or recipe path.
    const auto entry = [&](const std::string& id, bool paused, std::optional<schedule::JobDefinition> memo, int hour) {
        tc::schedulev1::ScheduleListEntry e;
        e.set_schedule_id(id);
        e.mutable_info()->set_paused(paused);
        *e.mutable_info()->mutable_spec() = spec(hour);
        if (memo) schedule::SetDefinitionMemo(*memo, *e.mutable_memo());
        return e;
    };
    FakePages pages{.pages = {{{"drelk-job-memo", "drelk-job-known", "drelk-job-changed", "drelk-job-elsewhere",
                                "drelk-job-pausing", "drelk-job-paused", "drelk-job-repausing", "drelk-job-deleted"},
                               ""}},
                    .failAfter = {},
                    .asked = {}};
    pages.entries["drelk-job-memo"] = entry("drelk-job-memo", false, schedule::JobDefinition{.Cron = "0 1", .RecipePath = "/m"}, 1);
    {
        auto& info = *pages.entries["drelk-job-memo"].mutable_info();
        auto* fired = info.add_recent_actions();
        fired->mutable_actual_time()->set_seconds(wall - 3600);
        fired->set_start_workflow_status(temporal::api::enums::v1::WORKFLOW_EXECUTION_STATUS_FAILED);
        info.add_future_action_times()->set_seconds(wall - 60);  // a page written before the last firing
        // The next run expected is this one. The time before it lies a minute in the past, so
        // taking the first entry unchecked would answer a run that is already over.
        info.add_future_action_times()->set_seconds(wall + 3600);
        info.set_notes("paused after a failure");
    }
    // These pages share hour 2 with the known fingerprint, so the spec gives no reason to describe
    // them. Their memo says "stale", which would turn up in the answer if a memo were taken over
    // what the process knows.
    for (const char* id : {"known", "changed", "pausing", "paused", "repausing", "deleted"}) {
        const std::string sid = std::string("drelk-job-") + id;
        const bool paused = std::string(id) == "paused" || std::string(id) == "repausing";
        pages.entries[sid] = entry(sid, paused, schedule::JobDefinition{.Cron = "stale"}, 2);
    }
    pages.entries["drelk-job-paused"].mutable_info()->set_notes(std::string(schedule::kApiPauseNote));
    // Still the server's own pause after a failure: older than our pause.
    pages.entries["drelk-job-repausing"].mutable_info()->set_notes("paused after a failure");
    // Replaces the entry made in the loop. Hour 3 against the known hour 2 gives another
    // fingerprint, which alone causes the describe.
    pages.entries["drelk-job-changed"] = entry("drelk-job-changed", false, schedule::JobDefinition{.Cron = "stale"}, 3);
    pages.entries["drelk-job-elsewhere"] = entry("drelk-job-elsewhere", false, std::nullopt, 2);

    FakeService svc;
    // Sets up a job as if this process had written it. The command is stamped with the present
    // time, so it is well inside `kCommandMemory` and counts as pending. Without a record, only
    // the knowledge of the command is left, as after a delete.
    const auto knew = [&](const std::string& id, Command command, bool withRecord = true) {
        if (withRecord) svc.registry[id] = {.ID = id, .CronExpr = "c-" + id, .RecipePath = "/" + id};
        svc.knowledge[id] = {.knowsDefinition = true, .specFingerprint = schedule::SpecFingerprint(spec(2)), .command = command, .commandAt = now, .version = 1};
    };
    for (const char* id : {"known", "changed"}) knew(id, Command::kNone);
    knew("pausing", Command::kPaused);   // the page still shows it running
    knew("paused", Command::kPaused);    // the page bears the command out
    knew("repausing", Command::kPaused);  // paused on the page, but not by us yet
    knew("deleted", Command::kDeleted, false);
    knew("created", Command::kCreated);  // on no page yet
    // The pages no longer show the job, which is what a delete leads to, so the command ends
    // without a describe. A created job that is missing is described instead, since its absence
    // may be mere lag.
    knew("gone", Command::kDeleted, false);  // on no page any more
    knew("vanished", Command::kNone);  // on no page: deleted elsewhere, maybe
    FakeDescribes fake([](const std::string& id) -> std::optional<DescribeOutcome> {
        if (id == "drelk-job-deleted") return Failed(grpc::StatusCode::NOT_FOUND, "gone");
        auto d = DescribedAction("DrelkJobWorkflow", {"\"x\"", ("\"/server/" + id + "\"").c_str()});
        // The describe already shows our pause where the page does not yet: "pausing" looks
        // unpaused there, and "repausing" still bears the note of the earlier pause.
        const bool ourPause = id == "drelk-job-pausing" || id == "drelk-job-repausing";
        d.mutable_schedule()->mutable_state()->set_paused(ourPause);
        if (ourPause) d.mutable_schedule()->mutable_state()->set_notes(std::string(schedule::kApiPauseNote));
        // The kept path "/n" differs from the path the runs are given,
        // "/server/drelk-job-changed". The first must end up in the record, the second in
        // `runRecipePath`.
        if (id == "drelk-job-changed") schedule::SetDefinitionInput({.Cron = "new", .RecipePath = "/n"}, *d.mutable_schedule());
        return DescribeOutcome(std::move(d));
    });
    DescribePool pool(fake.fn(), 4);
    auto listing = pages.listing();
    DescribePool::Session session(pool, tc::Clock::now() + 10s);
    // With no budget at all, a job known only from its memo cannot be learned inline, so "memo"
    // has to be answered from its page and put off. The describes that are required do not depend
    // on the budget.
    api::ActionAnswer r = ListJobSchedules(listing, session, svc.ports(), {.learnBudget = 0ms}).value();

    EXPECT_NE(r.Complete, false);
    EXPECT_EQ(r.Complete, true);
    // A set, because up to four describes run at once and the order in which they are sent is not
    // under test.
    std::set<std::string> sentIds;
    for (const auto& sent : fake.sent()) sentIds.insert(sent.key);
    EXPECT_EQ(sentIds, (std::set<std::string>{"drelk-job-changed", "drelk-job-elsewhere", "drelk-job-pausing",
                                              "drelk-job-repausing", "drelk-job-deleted", "drelk-job-created"}));
    // "deleted" is on the page but its describe says NOT_FOUND, so it is passed over. "vanished"
    // has a record but no page and no pending create, so it is not answered. "created" follows
    // after the listed jobs.
    ASSERT_EQ(ids(r), (std::vector<std::string>{"memo", "known", "changed", "elsewhere", "pausing", "paused",
                                                "repausing", "created"}));
    const auto& j = r.Jobs;
    // From the page: the memo's job, the list info's state; described later.
    EXPECT_EQ((std::tuple{j[0].CronExpr, j[0].RecipePath, j[0].Paused}), (std::tuple{"0 1", "/m", false}));
    EXPECT_EQ(j[0].LastRun, api::FormatUtcSeconds(std::chrono::sys_seconds(std::chrono::seconds(wall - 3600))));
    EXPECT_EQ(j[0].NextRun, api::FormatUtcSeconds(std::chrono::sys_seconds(std::chrono::seconds(wall + 3600))));
    EXPECT_EQ(j[0].PausedNote, std::nullopt) << "not paused";
    EXPECT_EQ(j[0].LastOutcome, "failed");
    EXPECT_EQ(j[1].LastOutcome, std::nullopt) << "no run has ended";
    EXPECT_EQ(svc.later, (std::vector<std::string>{"drelk-job-memo"}));
    // A definition taken from the memo does not count as known, since an update may have changed
    // the job without the memo showing it.
    EXPECT_FALSE(svc.knowledge.at("memo").knowsDefinition);
    // What this process knows beats a stale memo while the schedule spec is the same.
    EXPECT_EQ(j[1].CronExpr, "c-known");
    // A spec changed elsewhere, a job made elsewhere: described.
    EXPECT_EQ((std::tuple{j[2].CronExpr, j[2].RecipePath}), (std::tuple{"new", "/n"}));
    // The described schedule has an empty spec while the page has hour 3. Finding the empty one's
    // fingerprint shows that the describe's spec was stored and not the page's.
    EXPECT_EQ(svc.knowledge.at("changed").specFingerprint, schedule::SpecFingerprint(tc::schedulev1::ScheduleSpec()));
    EXPECT_EQ(j[3].RecipePath, "/server/drelk-job-elsewhere");
    EXPECT_TRUE(svc.knowledge.at("elsewhere").knowsDefinition);
    // Never older than our own command.
    EXPECT_TRUE(j[4].Paused) << "described: the page is older than the pause";
    EXPECT_EQ(svc.knowledge.at("pausing").command, Command::kPaused) << "held until a page bears it out";
    EXPECT_TRUE(j[5].Paused);
    EXPECT_EQ(svc.knowledge.at("paused").command, Command::kNone);
    EXPECT_TRUE(j[6].Paused);
    EXPECT_EQ(j[6].PausedNote, std::nullopt) << "described: the page still shows the server's earlier pause";
    EXPECT_EQ(svc.knowledge.at("repausing").command, Command::kPaused);
    EXPECT_EQ(svc.dropped, (std::vector<std::string>{"deleted"}));
    EXPECT_EQ(j[7].CronExpr, "c-created") << "created here, on no page yet: described, answered last";
    EXPECT_EQ(svc.knowledge.at("gone").command, Command::kNone);
    // A described job's runs' path is what run_now gives its runs; a job no
    // page showed is no longer taken as known (run_now asks the server).
    EXPECT_EQ(svc.knowledge.at("changed").runRecipePath, "/server/drelk-job-changed");
    EXPECT_FALSE(svc.knowledge.at("vanished").knowsDefinition);
    EXPECT_TRUE(svc.knowledge.at("created").knowsDefinition);
    EXPECT_TRUE(svc.knowledge.at("known").knowsDefinition);
}

// A schedule whose kept definition cannot be read is answered from what is
// known (its page, the record), with a warning that says why; it is not
// taken for a schedule that keeps none.
TEST(ListJobSchedules, ACorruptDefinitionIsWarnedOfAndAnsweredFromThePage) {
    FakePages pages{.pages = {{{"drelk-job-bad"}, ""}}, .failAfter = {}, .asked = {}};
    tc::schedulev1::ScheduleListEntry e;
    e.set_schedule_id("drelk-job-bad");
    // Only the page says paused; the describe leaves the state at its default, unpaused. The
    // answer therefore shows which of them was used once the definition turned out to be
    // unreadable.
    e.mutable_info()->set_paused(true);
    (*e.mutable_memo()->mutable_fields())[std::string(schedule::kJobMemoKey)] = tc::EncodeJsonObject("{\"cron\":1}");
    pages.entries["drelk-job-bad"] = e;
    FakeService svc;
    FakeDescribes fake([](const std::string& id) -> std::optional<DescribeOutcome> {
        auto d = DescribedAction("DrelkJobWorkflow", {"\"x\"", "\"/run\""});
        (*d.mutable_memo()->mutable_fields())[std::string(schedule::kJobMemoKey)] = tc::EncodeJsonObject("{\"cron\":1}");
        (void)id;
        return DescribeOutcome(std::move(d));
    });
    DescribePool pool(fake.fn(), 4);
    auto listing = pages.listing();
    DescribePool::Session session(pool, tc::Clock::now() + 10s);
    api::ActionAnswer r = ListJobSchedules(listing, session, svc.ports()).value();

    ASSERT_EQ(ids(r), (std::vector<std::string>{"bad"}));
    EXPECT_TRUE(r.Jobs[0].Paused) << "from its page";
    EXPECT_EQ(svc.log, (std::vector<std::string>{
                           "Warning: Could not get detailed info for schedule drelk-job-bad: the job kept in the "
                           "schedule's memo cannot be read: \"cron\" is not a string"}));
    // `at` throws for a missing key, so this also needs the walk to have stored knowledge for the
    // job, with the definition still marked as not known.
    EXPECT_FALSE(svc.knowledge.at("bad").knowsDefinition);
}

// A job known only from its memo is described while the listing's budget
// lasts; one whose describe has not come back by then is answered from its
// memo, without a warning, and described later.
TEST(ListJobSchedules, JobsKnownOnlyFromTheirMemoAreDescribedWithinTheBudget) {
    FakePages pages{.pages = {{{"drelk-job-quick", "drelk-job-slow"}, ""}}, .failAfter = {}, .asked = {}};
    for (const char* id : {"drelk-job-quick", "drelk-job-slow"}) {
        tc::schedulev1::ScheduleListEntry e;
        e.set_schedule_id(id);
        // The memo keeps the text from the job's creation and the describe returns the updated
        // one, so the cron in the answer tells whether a job was described in time.
        schedule::SetDefinitionMemo({.Cron = "created", .RecipePath = "/c"}, *e.mutable_memo());
        pages.entries[id] = e;
    }
    FakeService svc;
    FakeDescribes fake([](const std::string& id) -> std::optional<DescribeOutcome> {
        if (id == "drelk-job-slow") return std::nullopt;  // hangs past the budget
        auto d = DescribedAction("DrelkJobWorkflow", {"\"x\"", "\"/u\""});
        schedule::SetDefinitionInput({.Cron = "updated", .RecipePath = "/u"}, *d.mutable_schedule());
        return DescribeOutcome(std::move(d));
    });
    DescribePool pool(fake.fn(), 4);
    auto listing = pages.listing();
    DescribePool::Session session(pool, tc::Clock::now() + 10s);
    // The budget of 200 ms runs out long before the session's 10 seconds. It is thus the budget
    // that ends the wait for "slow", and that is why no warning is expected.
    api::ActionAnswer r = ListJobSchedules(listing, session, svc.ports(), {.learnBudget = 200ms}).value();

    ASSERT_EQ(ids(r), (std::vector<std::string>{"quick", "slow"}));
    EXPECT_EQ(r.Jobs[0].CronExpr, "updated");
    EXPECT_EQ(r.Jobs[1].CronExpr, "created");
    EXPECT_TRUE(svc.log.empty());
    EXPECT_EQ(svc.later, (std::vector<std::string>{"drelk-job-slow"}));
    EXPECT_TRUE(svc.knowledge.at("quick").knowsDefinition);
}

// A describe answered after a command of this process on the job is not stored.
TEST(ListJobSchedules, CommandDuringTheListingWins) {
    FakePages pages{.pages = {{{"drelk-job-a"}, ""}}, .failAfter = {}, .asked = {}};
    FakeService svc;
    svc.registry["a"] = {.ID = "a", .CronExpr = "mine"};
    FakeDescribes fake;
    DescribePool pool(fake.fn(), 1);
    auto listing = pages.listing();
    DescribePool::Session session(pool, tc::Clock::now() + 10s);
    auto answer = std::async(std::launch::async, [&] { return ListJobSchedules(listing, session, svc.ports()); });
    // Makes sure the walk has requested its describe before the command below is written. Without
    // this wait the walk might find the command at its first look, and nothing would be left to
    // conflict.
    fake.awaitSent(1);
    {
        std::lock_guard lock(svc.mu);
        // The walk looked when there was no knowledge of the job, which is version 0. Moving it to
        // 7 makes the later store a mismatch, so it is refused.
        svc.knowledge["a"] = {.knowsDefinition = true, .command = Command::kUpdated, .commandAt = std::chrono::steady_clock::now(), .version = 7};
    }
    auto d = DescribedAction("DrelkJobWorkflow", {"\"x\"", "\"/old\""});
    schedule::SetDefinitionInput({.Cron = "old"}, *d.mutable_schedule());
    fake.answer(0, DescribeOutcome(std::move(d)));
    api::ActionAnswer r = answer.get().value();
    ASSERT_EQ(ids(r), (std::vector<std::string>{"a"}));
    // Only the registry is compared. What this one listing answers for the job is left open, while
    // the stored record must be the command's.
    EXPECT_EQ(svc.registry.at("a").CronExpr, "mine");
    EXPECT_EQ(svc.knowledge.at("a").version, 7u);
}

TEST(ListJobSchedules, DeadlineRunningOutMidwayFailsEveryLaterDescribeOnceEach) {
    // One deadline serves both the describes and the page fetches, so once the hanging describe of
    // b has used it up, the next page cannot be read either.
    const tc::Deadline deadline = tc::Clock::now() + 300ms;
    FakePages pages{.pages = {{{"drelk-job-a", "drelk-job-b", "drelk-job-c", "drelk-job-d", "drelk-job-e"}, "t1"},
                              {{"drelk-job-never"}, ""}},
                    .failAfter = deadline,
                    .asked = {}};
    FakeService svc;
    // a answers at once; b hangs until the deadline, as a call to a stuck server does.
    FakeDescribes fake([](const std::string& id) -> std::optional<DescribeOutcome> {
        if (id == "drelk-job-a") return Described(true);
        return std::nullopt;
    });
    // With a single slot, b holds up everything behind it: c, d and e are still waiting when the
    // deadline passes, and must fail without being sent.
    DescribePool pool(fake.fn(), 1);
    auto listing = pages.listing();
    DescribePool::Session session(pool, deadline);
    api::ActionAnswer r = ListJobSchedules(listing, session, svc.ports()).value();

    // The second page could not be read: the answer says so.
    EXPECT_EQ(r.Complete, false);
    // The page failure and the describe failures word the same status differently, "context
    // deadline exceeded" here and "Deadline Exceeded" in the warnings below, so the two sources
    // can be told apart.
    EXPECT_EQ(r.Message,
              "Listing incomplete: could not read every page of the server's schedules: rpc error: code = "
              "DeadlineExceeded desc = context deadline exceeded");
    EXPECT_EQ(ids(r), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(r.Jobs[0].Paused);
    const std::string exceeded = "rpc error: code = DeadlineExceeded desc = Deadline Exceeded";
    // One warning for each job whose describe failed, then the page error last, as the second page
    // is asked for only when the entries of the first are used up.
    EXPECT_EQ(svc.log, (std::vector<std::string>{
                           warning("drelk-job-b", exceeded),
                           warning("drelk-job-c", exceeded),
                           warning("drelk-job-d", exceeded),
                           warning("drelk-job-e", exceeded),
                           "Error listing schedules: rpc error: code = DeadlineExceeded desc = context deadline exceeded",
                       }));
    // A plain vector is enough here, since one slot means the describes go out one after another.
    std::vector<std::string> sentIds;
    for (const auto& s : fake.sent()) sentIds.push_back(s.key);
    EXPECT_EQ(sentIds, (std::vector<std::string>{"drelk-job-a", "drelk-job-b"})) << "nothing is sent past the deadline";
    for (const auto& s : fake.sent()) EXPECT_EQ(s.deadline, deadline);
}

// A listing may use another's describe only if that was sent after the listing began, as an older
// one could miss a change made in between. Of the six requests made by two listings over three
// jobs, just one can be shared: c, which is still waiting for a slot when B joins.
TEST(ListJobSchedules, ConcurrentListingsShareDescribesSentAfterTheyBegan) {
    // Two slots: each listing requests all three ids before it awaits the first.
    FakePages pagesA{.pages = {{{"drelk-job-a", "drelk-job-b", "drelk-job-c"}, ""}}, .failAfter = {}, .asked = {}};
    FakeService svc;
    FakeDescribes fake;
    DescribePool pool(fake.fn(), 2);

    auto listingA = pagesA.listing();
    DescribePool::Session sessionA(pool, tc::Clock::now() + 10s);
    auto answerA = std::async(std::launch::async, [&] { return ListJobSchedules(listingA, sessionA, svc.ports()); });
    fake.awaitSent(2);  // A's describes of a and b are in flight; c waits for a slot

    // B's listing has a second, empty page: asking for it shows B has
    // requested a, b and c, so nothing is answered before B could join.
    std::promise<void> bRequestedAll;
    // Written by hand so that the test learns when the second page is asked for. The lambda is
    // `mutable` because it counts its own calls, and the token "t1" on the first page is what
    // makes the iterator ask again.
    tc::ScheduleListIterator listingB(
        [&, page = 0](const std::string&) mutable -> platform::Result<tc::wsv1::ListSchedulesResponse> {
            tc::wsv1::ListSchedulesResponse r;
            if (page++ == 0) {
                for (const char* id : {"drelk-job-a", "drelk-job-b", "drelk-job-c"}) r.add_schedules()->set_schedule_id(id);
                r.set_next_page_token("t1");
            } else {
                // A promise can be set only once. This page has no next token, so the listing ends
                // here and the call is not repeated.
                bRequestedAll.set_value();
            }
            return r;
        });
    DescribePool::Session sessionB(pool, tc::Clock::now() + 10s);
    auto answerB = std::async(std::launch::async, [&] { return ListJobSchedules(listingB, sessionB, svc.ports()); });
    ASSERT_EQ(bRequestedAll.get_future().wait_for(10s), std::future_status::ready);

    // A's a and b were sent before B began, so B sends its own; B joins A's c,
    // still waiting for a slot. A second describe of a answers paused.
    bool seenA = false;
    // Five describes are expected: A's a and b, B's own a and b, and the shared c. Two slots hold
    // at most two at a time, so each answer makes room for the next and the loop has to wait and
    // answer in turn.
    for (std::size_t n = 0; n < 5; ++n) {
        auto sent = fake.awaitSent(n + 1);
        bool isA = sent[n].key == "drelk-job-a";
        // A's describe of a is sent first and answers unpaused, as `seenA` is still false; the
        // second is B's and answers paused. The difference shows in the end which listing got
        // which describe.
        fake.answer(n, Described(isA && seenA));
        seenA = seenA || isA;
    }
    api::ActionAnswer a = answerA.get().value(), b = answerB.get().value();
    EXPECT_EQ(ids(a), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ids(b), ids(a));
    // A multiset keeps the repeats, which are the point here: a and b twice, c once.
    std::multiset<std::string> sentIds;
    for (const auto& s : fake.sent()) sentIds.insert(s.key);
    EXPECT_EQ(sentIds,
              (std::multiset<std::string>{"drelk-job-a", "drelk-job-a", "drelk-job-b", "drelk-job-b", "drelk-job-c"}));
    EXPECT_FALSE(a.Jobs[0].Paused);
    EXPECT_TRUE(b.Jobs[0].Paused) << "B's own describe of a";
    EXPECT_TRUE(svc.log.empty());
}

}  // namespace
}  // namespace drelk::listing

namespace drelk::listing {
namespace {

// The pages carry the labels as a search attribute. A job whose page disagrees with the known
// labels is described, and the filter then decides only what is answered.
TEST(ListJobSchedules, AFilteredPageAnswersWhatItAdmitsAndDescribesJobsRelabelledElsewhere) {
    const auto now = std::chrono::steady_clock::now();
    const auto labelled = [](const std::string& id, std::vector<std::string> terms) {
        tc::schedulev1::ScheduleListEntry e;
        e.set_schedule_id("drelk-job-" + id);
        e.mutable_info()->set_paused(id == "paused");
        // Writes the terms as a JSON list, so {"team=data"} becomes ["team=data"]. The list is
        // longer than its opening bracket from the second term on, which is when a comma is
        // needed. Terms go in unescaped and must not hold quotes or backslashes. Without terms the
        // attribute is left out altogether.
        if (!terms.empty()) {
            std::string list = "[";
            for (const auto& t : terms) list += (list.size() > 1 ? ",\"" : "\"") + t + "\"";
            (*e.mutable_search_attributes()->mutable_indexed_fields())[std::string(schedule::kLabelsAttribute)] =
                tc::EncodeJsonObject(list + "]");
        }
        return e;
    };
    FakePages pages{.pages = {{{"drelk-job-data", "drelk-job-paused", "drelk-job-relabelled", "drelk-job-web"}, ""}},
                    .failAfter = {},
                    .asked = {}};
    pages.entries["drelk-job-data"] = labelled("data", {"team=data"});
    pages.entries["drelk-job-paused"] = labelled("paused", {"team=data"});
    pages.entries["drelk-job-relabelled"] = labelled("relabelled", {"team=web"});  // changed by another process
    pages.entries["drelk-job-web"] = labelled("web", {"team=web"});
    // "relabelled" is in none of the expected answers, although its record says team=data: its
    // describe fails, and the page's team=web then counts. "created" can follow only on the last
    // page, and only if the filter admits it.
    struct Case {
        const char* what;
        api::JobRequest filters;
        bool lastPage;
        std::vector<std::string> answered;
    } cases[] = {
        {"a label, not the last page", {.Selector = "team=data"}, false, {"data", "paused"}},
        {"a label, the last page: a created job follows", {.Selector = "team=data"}, true, {"data", "paused", "created"}},
        {"paused", {.Paused = true}, false, {"paused"}},
        {"none of them", {.Selector = "team=ops"}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pages.asked.clear();
        FakeService svc;
        for (const char* id : {"data", "paused", "relabelled", "web", "created"}) {
            const bool web = std::string(id) == "web";
            svc.registry[id] = {.ID = id,
                                .CronExpr = "c",
                                .RecipePath = "/r",
                                .Settings = {.Labels = {.given = true, .value = api::LabelSet{{"team", web ? "web" : "data"}}}}};
            // No spec fingerprint is given, so the spec counts as not known yet and causes no
            // describe. That leaves the labels as the one difference that can.
            svc.knowledge[id] = {.knowsDefinition = true, .definitionAt = now, .version = 1};
        }
        svc.knowledge["created"].command = Command::kCreated;  // no page shows it yet
        svc.knowledge["created"].commandAt = now;

        FakeDescribes fake;
        DescribePool pool(fake.fn(), 8);
        auto listing = pages.listing();
        DescribePool::Session session(pool, tc::Clock::now() + 10s);
        // The options hold only a pointer to the filter, and the walk's thread uses both by
        // reference. They must stay alive until `get()` returns, which happens within this round
        // of the loop.
        const ListFilter filter = ReadListFilter(c.filters).value();
        const ListingOptions options{.filter = &filter, .lastPage = [&] { return c.lastPage; }, .labelsIndexed = true};
        auto answer = std::async(std::launch::async, [&] { return ListJobSchedules(listing, session, svc.ports(), options); });
        // Only the job whose page shows other labels than this process knows is
        // described (and the created one no page showed, on the last page).
        // (the created one once the pages are done), each answered from its page and record.
        EXPECT_EQ(fake.awaitSent(1).at(0).key, "drelk-job-relabelled");
        fake.answer(0, Failed(grpc::StatusCode::UNAVAILABLE, "down"));
        // The describe of the created job is sent after the pages are read, so it can be awaited
        // only once the first one is answered. It is sent for team=ops too, where the filter then
        // admits nothing.
        if (c.lastPage) {
            EXPECT_EQ(fake.awaitSent(2).at(1).key, "drelk-job-created");
            fake.answer(1, Failed(grpc::StatusCode::UNAVAILABLE, "down"));
        }
        api::ActionAnswer r = answer.get().value();
        EXPECT_EQ(ids(r), c.answered);
        // Every job read is stored, admitted or not.
        std::lock_guard lock(svc.mu);
        EXPECT_TRUE(svc.registry.contains("web"));
    }
}

}  // namespace
}  // namespace drelk::listing
