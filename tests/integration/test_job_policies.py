"""How a job's schedule policies play out on a real server: overlap (executors
counted as they run), cancel_other and terminate_other killing the old
executor, max_runs, run_now with the job's limits, and backfill."""
import json
import time
from datetime import datetime, timedelta, timezone

import pytest

from conftest import alive, attrs, event_type, events, recipe_scheduled, wait_closed, wait_for

FAR_CRON = "0 0 1 1 *"
EVERY = "@every 1s"
KILL_BOUND_S = 15  # a termination reaches an attempt at its next heartbeat (at most 5 s apart with few running)

# Each executor writes its pid under the job's name and, for "block" recipes,
# runs until the test writes the job's release file.
EXECUTOR = r'''
echo $$ > "{marks}/pid-$1-$(date +%s%N)"
case "$2" in
  *block*) while [ ! -e "{marks}/release-$1" ]; do sleep 0.1; done ;;
esac
printf "session-%s\n" "$1"
'''


@pytest.fixture
def marks(executors):
    executors.use(EXECUTOR.replace("{marks}", str(executors.marks)))
    return executors.marks


def pids(marks, job):
    out = []
    for p in sorted(marks.glob(f"pid-{job}-*")):
        text = p.read_text().strip()
        if text:
            out.append(int(text))
    return out


def running(marks, job):
    return [p for p in pids(marks, job) if alive(p)]


def release(marks, job):
    (marks / f"release-{job}").write_text("")


def open_runs(temporal, job):
    query = f'TemporalScheduledById = "drelk-job-{job}" AND ExecutionStatus = "Running"'
    found = temporal.json("workflow", "list", "--query", query) or []
    return [w["execution"]["workflowId"] for w in found]


@pytest.fixture
def cleanup(temporal, executors):
    """Jobs whose schedules end with the test: deleted, released, their open runs terminated."""
    jobs = []
    yield jobs.append
    for job in jobs:
        temporal.delete_schedule(f"drelk-job-{job}")
        release(executors.marks, job)
        time.sleep(1)  # visibility shows runs within about a second
        for wid in open_runs(temporal, job):
            temporal.terminate(wid)


def make_job(svc, executors, job, cron, recipe="quick.yaml", **settings):
    answer = svc.jobs(action="create", job_id=job, cron=cron, recipe_path=executors.recipe(recipe), **settings)
    assert answer == {"success": True, "message": "Schedule created successfully"}, answer


def schedule_info(temporal, job):
    return temporal.describe_schedule(f"drelk-job-{job}")["info"]


# Runs of "block" recipes fired every second, while the first one blocks:
# how many executors run side by side, and what the schedule did with the
# firings it did not start.
OVERLAP = [
    # overlap, executors side by side, the buffered start the schedule holds
    ("skip", 1, 0),
    ("buffer_one", 1, 1),
    ("allow_all", 3, 0),
]


@pytest.mark.parametrize("overlap,side_by_side,buffered", OVERLAP, ids=[o for o, _, _ in OVERLAP])
def test_overlap_decides_how_many_executors_run_side_by_side(start_service, temporal, executors, marks, job_ids,
                                                             cleanup, overlap, side_by_side, buffered):
    svc = start_service()
    job = job_ids(overlap.replace("_", "-"))
    cleanup(job)
    make_job(svc, executors, job, EVERY, "block.yaml", overlap=overlap, timeout="60s", retries=1)
    wait_for(lambda: len(running(marks, job)) >= side_by_side, 30, interval=0.2,
             what=f"{side_by_side} executors running")
    # Three more firings come and go while the executors block.
    time.sleep(3.5)
    assert len(running(marks, job)) == (side_by_side if side_by_side == 1 else len(pids(marks, job)))
    info = schedule_info(temporal, job)
    if side_by_side == 1:
        assert len(pids(marks, job)) == 1
        assert int(info.get("overlapSkipped", 0)) >= 2, info
        assert int(info.get("bufferSize", 0)) == buffered, info
    else:
        assert len(pids(marks, job)) >= 4
    if buffered:
        # The buffered firing starts as soon as the blocking run ends.
        release(marks, job)
        wait_for(lambda: len(pids(marks, job)) >= 2, 20, interval=0.2, what="the buffered run")


@pytest.mark.parametrize("overlap,closed_as", [("cancel_other", "WORKFLOW_EXECUTION_CANCELED"),
                                               ("terminate_other", "WORKFLOW_EXECUTION_TERMINATED")])
def test_a_run_the_policy_ends_has_its_executor_killed(start_service, temporal, executors, marks, job_ids, cleanup,
                                                      overlap, closed_as):
    svc = start_service()
    job = job_ids(overlap.replace("_", "-"))
    cleanup(job)
    make_job(svc, executors, job, "@every 3s", "block.yaml", overlap=overlap, timeout="60s", retries=1)
    first = wait_for(lambda: pids(marks, job), 30, interval=0.1, what="the first executor")[0]
    [wid] = wait_for(lambda: [a["startWorkflowResult"]["workflowId"] for a in
                              schedule_info(temporal, job).get("recentActions", [])][:1], 10, what="the first run")
    # The next firing ends the first run; its executor is killed, not left to block.
    wait_for(lambda: not alive(first), 3 + KILL_BOUND_S, interval=0.1, what="the old executor to be killed")
    assert event_type(wait_closed(temporal, wid, timeout=20)[-1]) == closed_as
    wait_for(lambda: len(pids(marks, job)) >= 2, 10, interval=0.2, what="the next run's executor")
    assert "Recipe executed successfully" not in svc.stdout()


def test_max_runs_stops_after_that_many(start_service, temporal, executors, marks, job_ids, cleanup):
    svc = start_service()
    job = job_ids("max-runs")
    cleanup(job)
    make_job(svc, executors, job, EVERY, max_runs=2)
    wait_for(lambda: len(pids(marks, job)) >= 2, 30, interval=0.2, what="two runs")
    time.sleep(3)  # three more firings would have come
    assert len(pids(marks, job)) == 2
    info = schedule_info(temporal, job)
    assert int(info["actionCount"]) == 2
    state = temporal.describe_schedule(f"drelk-job-{job}")["schedule"]["state"]
    assert state["limitedActions"] is True and int(state.get("remainingActions", 0)) == 0
    record = [j for j in svc.jobs(action="list").get("jobs", []) if j["id"] == job]
    assert record and record[0]["max_runs"] == 2 and "next_run" not in record[0], record


def test_run_now_takes_the_jobs_limits(start_service, temporal, executors, marks, job_ids, cleanup, request):
    svc = start_service()
    job = job_ids("manual-limits")
    cleanup(job)
    make_job(svc, executors, job, FAR_CRON, timeout="7s", retries=2)
    cases = [({"timeout": "7s", "retries": 2}, ("7s", 2)), ({"timeout": None, "retries": None}, ("7200s", 3))]
    for change, (timeout, attempts) in cases:
        assert svc.jobs(action="update", job_id=job, **change)["success"]
        time.sleep(1.1)  # manual run ids count seconds: each run_now gets its own
        wid = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
        request.addfinalizer(lambda wid=wid: temporal.terminate(wid))
        evs = wait_closed(temporal, wid, timeout=30)
        assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
        [scheduled] = [attrs(e) for e in evs if recipe_scheduled(e)]
        assert (scheduled["startToCloseTimeout"], scheduled["retryPolicy"]["maximumAttempts"]) == \
            (timeout, attempts), change


def hour(dt):
    return dt.replace(minute=0, second=0, microsecond=0)


def utc(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%SZ")


def test_backfill_runs_the_firings_of_the_range(start_service, temporal, executors, marks, job_ids, cleanup):
    svc = start_service()
    job = job_ids("backfill")
    cleanup(job)
    make_job(svc, executors, job, "0 * * * *")
    assert svc.jobs(action="pause", job_id=job)["success"]  # a backfill runs a paused job's firings too
    base = hour(datetime.now(timezone.utc)) - timedelta(hours=5)
    firings = [utc(base + timedelta(hours=i)) for i in range(3)]
    # Both ends included, as the server takes a backfill; an end in another zone.
    end = (base + timedelta(hours=2)).astimezone(timezone(timedelta(hours=2))).isoformat()
    answer = svc.jobs(action="backfill", job_id=job, **{"from": firings[0], "to": end})
    assert answer == {"success": True, "message": "Backfill requested", "data": {"firing_times": firings}}, answer
    assert f"Backfill requested for job: {job}, from {firings[0]} to {end}, firings: 3" in svc.err_messages()

    # Each firing runs once, as a run of the schedule, in turn (buffer_all).
    def started():
        actions = schedule_info(temporal, job).get("recentActions", [])
        return actions if len(actions) >= 3 else None
    actions = wait_for(started, 30, interval=0.3, what="three backfilled runs")
    assert sorted(a["scheduleTime"] for a in actions) == firings
    for a in actions:
        wid = a["startWorkflowResult"]["workflowId"]
        assert wid.endswith("-" + a["scheduleTime"]), wid
        assert event_type(wait_closed(temporal, wid, timeout=30)[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
    assert len(pids(marks, job)) == 3

    missing = job_ids("missing")
    # Between two firings of the hourly cron.
    quiet_from, quiet_to = utc(base - timedelta(days=7, minutes=-1)), utc(base - timedelta(days=7, minutes=-59))
    future = utc(base + timedelta(days=1))
    # 1,001 hourly firings: the server would run every one, the answer could name 1,000.
    wide_from = utc(base - timedelta(hours=1000))
    refusals = [
        ({"job_id": missing, "from": firings[0], "to": firings[2]}, f"Job '{missing}' not found"),
        ({"job_id": job, "from": firings[0] + "x", "to": firings[2]},
         f'Invalid from: "{firings[0]}x" is not an RFC 3339 time such as "2026-01-02T15:04:05Z"'),
        ({"job_id": job, "from": firings[2], "to": firings[0]},
         f'Invalid range: from "{firings[2]}" is not before to "{firings[0]}"'),
        ({"job_id": job, "from": quiet_from, "to": quiet_to}, f"No firings of job '{job}' from {quiet_from} to {quiet_to}"),
        ({"job_id": job, "from": firings[0], "to": future},
         f'Invalid range: to "{future}" is in the future; backfill runs past firings only'),
        ({"job_id": job, "from": wide_from, "to": firings[0]},
         f"Invalid range: more than 1000 firings of job '{job}' from {wide_from} to {firings[0]}; "
         "backfill a shorter range"),
        ({"job_id": job, "from": firings[0], "to": firings[2], "overlap": "sometimes"},
         'Invalid overlap: "sometimes" is not one of skip, buffer_one, buffer_all, cancel_other, terminate_other, '
         'allow_all'),
    ]
    for fields, message in refusals:
        assert svc.jobs(action="backfill", **fields) == {"success": False, "message": message}, fields
    time.sleep(1)
    assert len(schedule_info(temporal, job).get("recentActions", [])) == 3
    status, _, body = svc.request("POST", "/jobs", json.dumps({"action": "backfill", "job_id": job, "to": 5}))
    assert status == 400 and json.loads(body)["message"].startswith("Invalid JSON: cannot unmarshal number")
