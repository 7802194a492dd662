"""A job's own settings over POST /jobs: what create and update put on the
schedule (checked with the Temporal CLI), what list answers (also after a
restart), what is refused, and what the runs of the schedule do with them."""
import base64
import json

import pytest

from conftest import attrs, event_type, recipe_events, recipe_scheduled, structured_lines, wait_closed, wait_for

FAR_CRON = "0 0 1 1 *"  # once a year: never fires during a test
DURATION = 'a duration such as "90s", "15m" or "1h30m"'


def inputs(described):
    """The texts of the job workflow's inputs as the schedule keeps them."""
    payloads = described["schedule"]["action"]["startWorkflow"]["input"]["payloads"]
    return [json.loads(base64.b64decode(p["data"])) for p in payloads]


def listed(svc, job):
    """The job's record in a listing (which follows a create shortly after)."""
    def find():
        found = [j for j in svc.jobs(action="list").get("jobs", []) if j["id"] == job]
        assert len(found) <= 1, found
        return found[0] if found else None
    return wait_for(find, what=f"{job} in the listing")


SETTING_NAMES = ["timezone", "overlap", "catchup_window", "jitter", "start_at", "end_at", "pause_on_failure",
                 "max_runs", "timeout", "retries"]


def settings_of(record):
    return {k: v for k, v in record.items() if k in SETTING_NAMES}


def timing(d):
    """The schedule's ScheduleSpec."""
    return d["schedule"]["spec"]


def policies(d):
    return d["schedule"].get("policies", {})


def state(d):
    return d["schedule"].get("state", {})


# One setting each: the JSON value given, and what the schedule holds then.
MAPPED = [
    ("timezone", "Europe/Berlin", lambda d: timing(d)["timezoneName"] == "Europe/Berlin"),
    ("overlap", "buffer_one", lambda d: policies(d)["overlapPolicy"] == "SCHEDULE_OVERLAP_POLICY_BUFFER_ONE"),
    ("overlap", "terminate_other",
     lambda d: policies(d)["overlapPolicy"] == "SCHEDULE_OVERLAP_POLICY_TERMINATE_OTHER"),
    ("catchup_window", "10m", lambda d: policies(d)["catchupWindow"] == "600s"),
    ("jitter", "1m30s", lambda d: timing(d)["jitter"] == "90s"),
    ("start_at", "2030-01-02T15:04:05Z", lambda d: timing(d)["startTime"] == "2030-01-02T15:04:05Z"),
    ("end_at", "2031-01-02T16:04:05+01:00", lambda d: timing(d)["endTime"] == "2031-01-02T15:04:05Z"),
    ("pause_on_failure", True, lambda d: policies(d)["pauseOnFailure"] is True),
    ("max_runs", 5, lambda d: state(d)["limitedActions"] is True and int(state(d)["remainingActions"]) == 5),
    ("timeout", "90s", lambda d: inputs(d)[2] == {"timeout": "90s"}),
    ("retries", 2, lambda d: inputs(d)[2] == {"retries": 2}),
]


def test_each_setting_is_kept_on_the_schedule_and_listed_as_given(start_service, temporal, executors, job_ids):
    svc = start_service()
    recipe = executors.recipe()
    made = []
    for name, value, holds in MAPPED:
        job = job_ids(name.replace("_", "-"))
        answer = svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe, **{name: value})
        assert answer == {"success": True, "message": "Schedule created successfully"}, (name, answer)
        described = temporal.describe_schedule(f"drelk-job-{job}")
        assert holds(described), (name, value, described["schedule"])
        # The job as create gave it, in the action's fourth input and in the memo.
        kept = {"cron": FAR_CRON, "recipe_path": recipe, "settings": {name: value}}
        assert inputs(described)[3] == kept, name
        memo = described["memo"]["fields"]["drelk_job"]
        assert json.loads(base64.b64decode(memo["data"])) == kept, name
        made.append((job, name, value))
    for job, name, value in made:
        record = listed(svc, job)
        assert settings_of(record) == {name: value}, record
        assert record["cron"] == FAR_CRON and "paused_note" not in record


REFUSED = [
    ({"timezone": "Mars/Olympus"},
     'Invalid timezone: "Mars/Olympus" is not a known IANA time zone such as "Europe/Berlin"'),
    ({"catchup_window": "5s"}, 'Invalid catchup_window: "5s" is under the server\'s minimum of 10s'),
    ({"start_at": "2030-01-02T00:00:00Z", "end_at": "2029-01-02T00:00:00Z"},
     'Invalid end_at: "2029-01-02T00:00:00Z" is not after start_at "2030-01-02T00:00:00Z"'),
    ({"overlap": "sometimes"},
     'Invalid overlap: "sometimes" is not one of skip, buffer_one, buffer_all, cancel_other, terminate_other, '
     'allow_all'),
    ({"timeout": "soon"}, f'Invalid timeout: "soon" is not {DURATION}'),
    ({"max_runs": 0}, "Invalid max_runs: 0 is not a positive whole number"),
    ({"timezone": "UTC", "cron": "CRON_TZ=Asia/Tokyo 0 0 1 1 *"},
     "Invalid timezone: the cron already names its zone with CRON_TZ=; give one or the other"),
]


@pytest.mark.parametrize("fields,message", REFUSED, ids=[m.split(":")[0] + "-" + str(i) for i, (_, m) in
                                                          enumerate(REFUSED)])
def test_a_bad_setting_is_refused_and_nothing_is_created(start_service, temporal, executors, job_ids, fields,
                                                         message):
    svc = start_service()
    job = job_ids("refused")
    body = {"action": "create", "job_id": job, "cron": FAR_CRON, "recipe_path": executors.recipe(), **fields}
    assert svc.jobs(**body) == {"success": False, "message": message}
    assert not temporal.schedule_exists(f"drelk-job-{job}")
    assert f"Created schedule for job: {job}" not in svc.err_messages()
    # Nor is a job changed by an update with it.
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())["success"]
    before = temporal.describe_schedule(f"drelk-job-{job}")["schedule"]
    update = {**body, "action": "update"}
    if "cron" not in fields:
        update.pop("cron")
    assert svc.jobs(**update) == {"success": False, "message": message}
    assert temporal.describe_schedule(f"drelk-job-{job}")["schedule"] == before


def test_a_setting_of_the_wrong_type_is_not_a_request(start_service, temporal, executors, job_ids):
    svc = start_service()
    job = job_ids("typed")
    body = {"action": "create", "job_id": job, "cron": FAR_CRON, "recipe_path": executors.recipe(), "retries": "3"}
    status, _, answer = svc.request("POST", "/jobs", json.dumps(body))
    assert (status, json.loads(answer)) == \
        (400, {"success": False, "message": 'Invalid retries: "3" is not a positive whole number'})
    assert not temporal.schedule_exists(f"drelk-job-{job}")


def test_list_after_a_restart_answers_what_create_wrote(start_service, temporal, executors, job_ids):
    first = start_service(name="first")
    job = job_ids("restart")
    recipe = executors.recipe()
    given = {"timezone": "Asia/Kolkata", "overlap": "allow_all", "max_runs": 3, "timeout": "45m", "retries": 4}
    assert first.jobs(action="create", job_id=job, cron="0 12 * * *", recipe_path=recipe, **given)["success"]
    # 12:00 in Kolkata (UTC+05:30, no daylight saving) is 06:30 UTC.
    record = listed(first, job)
    assert record["next_run"].endswith("T06:30:00Z"), record
    first.stop()

    second = start_service(name="second")
    again = listed(second, job)
    assert (again["cron"], again["recipe_path"], settings_of(again)) == ("0 12 * * *", recipe, given)
    assert again["next_run"] == record["next_run"]


def test_update_changes_a_subset_keeps_the_rest_and_the_pause(start_service, temporal, executors, job_ids):
    svc = start_service()
    job = job_ids("subset")
    sid = f"drelk-job-{job}"
    recipe = executors.recipe()
    given = {"timezone": "Europe/Berlin", "overlap": "buffer_one", "max_runs": 5, "timeout": "1h",
             "start_at": "2030-01-02T00:00:00Z"}
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe, **given)["success"]
    assert svc.jobs(action="pause", job_id=job)["success"]

    # Settings alone are an update; a null clears one back to its default.
    assert svc.jobs(action="update", job_id=job, overlap="allow_all", max_runs=None, retries=1) == \
        {"success": True, "message": "Schedule updated successfully"}
    d = temporal.describe_schedule(sid)
    assert state(d).get("paused") is True and state(d)["notes"] == "Paused via API"
    assert timing(d)["timezoneName"] == "Europe/Berlin" and timing(d)["startTime"] == "2030-01-02T00:00:00Z"
    assert policies(d)["overlapPolicy"] == "SCHEDULE_OVERLAP_POLICY_ALLOW_ALL"
    assert not state(d).get("limitedActions")
    now = {"timezone": "Europe/Berlin", "overlap": "allow_all", "timeout": "1h", "start_at": "2030-01-02T00:00:00Z",
           "retries": 1}
    assert inputs(d)[:3] == [job, recipe, {"timeout": "1h", "retries": 1}]
    assert inputs(d)[3] == {"cron": FAR_CRON, "recipe_path": recipe, "settings": now}
    record = listed(svc, job)
    assert (record["cron"], record["paused"], settings_of(record)) == (FAR_CRON, True, now)
    assert "paused_note" not in record  # our own pause is not the server's note

    # A new end is checked against the kept start; nothing changes.
    refused = svc.jobs(action="update", job_id=job, end_at="2029-01-01T00:00:00Z")
    assert refused == {"success": False, "message":
                       'Invalid end_at: "2029-01-01T00:00:00Z" is not after start_at "2030-01-02T00:00:00Z"'}
    assert temporal.describe_schedule(sid)["schedule"] == d["schedule"]

    # A new cron keeps the settings (the ScheduleSpec is written afresh with them).
    assert svc.jobs(action="update", job_id=job, cron="0 6 * * *")["success"]
    d = temporal.describe_schedule(sid)
    assert timing(d)["timezoneName"] == "Europe/Berlin" and state(d).get("paused") is True
    # Another process knows the update only from the server's pages: it
    # shows once visibility has it (at once on the dev server, tens of
    # milliseconds later on a cluster).
    second = start_service(name="other")

    def updated():
        record = listed(second, job)
        return record if record["cron"] == "0 6 * * *" else None
    assert settings_of(wait_for(updated, what="the new cron in another process's listing")) == now


def trigger(temporal, sid, seen):
    """Fires the schedule once; returns the workflow id of that firing."""
    temporal.run("schedule", "trigger", "--schedule-id", sid)

    def started():
        actions = temporal.describe_schedule(sid)["info"].get("recentActions", [])
        ids = [a["startWorkflowResult"]["workflowId"] for a in actions]
        new = [i for i in ids if i not in seen]
        return new[0] if new else None
    wid = wait_for(started, 20, interval=0.2, what="the triggered run")
    seen.append(wid)
    return wid


def test_runs_take_their_limits_from_the_schedule_and_an_update_the_next(start_service, temporal, executors,
                                                                         job_ids, request):
    executors.use('if [ -e "$0.fast" ]; then echo "  done-$DRELK_JOB_ID"; exit 0; fi; echo slow >&2; exec sleep 60')
    svc = start_service()
    job = job_ids("limits")
    sid = f"drelk-job-{job}"
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe(), timeout="2s",
                    retries=1)["success"]
    seen = []
    wid = trigger(temporal, sid, seen)
    request.addfinalizer(lambda: temporal.terminate(wid))
    evs = wait_closed(temporal, wid, timeout=40)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_FAILED"
    scheduled = [attrs(e) for e in evs if recipe_scheduled(e)]
    assert len(scheduled) == 1
    assert scheduled[0]["startToCloseTimeout"] == "2s" and scheduled[0]["retryPolicy"]["maximumAttempts"] == 1
    assert [e for e in evs if event_type(e) == "ACTIVITY_TASK_TIMED_OUT"], evs[-3:]

    def said():
        return [m for level, m in structured_lines(svc.stdout()) if level == "ERROR" and
                m.startswith("Recipe execution failed")] or None
    [line] = wait_for(said, 10, what="the attempt to end at its deadline")
    assert "recipe execution failed: killed after 2s deadline" in line, line

    # The next run takes the updated limits.
    assert svc.jobs(action="update", job_id=job, timeout="30s", retries=None)["success"]
    (executors.dir / "drelk-scheduler-executor.fast").write_text("")
    wid2 = trigger(temporal, sid, seen)
    request.addfinalizer(lambda: temporal.terminate(wid2))
    evs = wait_closed(temporal, wid2, timeout=40)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
    scheduled = [attrs(e) for e in evs if recipe_scheduled(e)]
    assert scheduled[0]["startToCloseTimeout"] == "30s" and scheduled[0]["retryPolicy"]["maximumAttempts"] == 3


def test_retries_one_fails_after_one_attempt_and_pause_on_failure_shows_the_note(start_service, temporal,
                                                                                executors, job_ids, request):
    executors.use("echo boom >&2; exit 1")
    svc = start_service()
    job = job_ids("once")
    sid = f"drelk-job-{job}"
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe(), retries=1,
                    pause_on_failure=True)["success"]
    wid = trigger(temporal, sid, [])
    request.addfinalizer(lambda: temporal.terminate(wid))
    evs = wait_closed(temporal, wid, timeout=40)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_FAILED"
    assert len([e for e in recipe_events(evs) if event_type(e) == "ACTIVITY_TASK_STARTED"]) == 1
    assert attrs(evs[-1])["failure"]["cause"]["message"] == "recipe execution failed: boom\n"

    # The server pauses the schedule after the failed run, with a note of its own.
    notes = wait_for(lambda: state(temporal.describe_schedule(sid)).get("paused") and
                     state(temporal.describe_schedule(sid))["notes"], 20, what="the schedule to pause itself")
    record = listed(svc, job)
    assert record["paused"] is True and record["paused_note"] == notes
    assert notes != "Paused via API"
    # Our own pause and unpause: no note of the server's.
    assert svc.jobs(action="unpause", job_id=job)["success"]
    assert svc.jobs(action="pause", job_id=job)["success"]
    assert "paused_note" not in listed(svc, job)
