"""Schedule commands over POST /jobs, checked on the server with the Temporal CLI."""
import base64
import json
import time

from conftest import wait_for

FAR_CRON = "0 0 1 1 *"  # once a year: never fires during a test


def payload_texts(payloads):
    return [json.loads(base64.b64decode(p["data"])) for p in payloads]


def test_create_builds_the_schedule_on_the_server(start_service, temporal, executors, job_ids):
    svc = start_service()
    job = job_ids("create")
    recipe = executors.recipe()
    answer = svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)
    assert answer == {"success": True, "message": "Schedule created successfully"}
    assert f"Created schedule for job: {job}" in svc.err_messages()

    described = temporal.describe_schedule(f"drelk-job-{job}")
    start = described["schedule"]["action"]["startWorkflow"]
    assert start["workflowId"] == f"workflow-{job}-{{{{.ScheduledTime.Unix}}}}"
    assert start["workflowType"]["name"] == "DrelkJobWorkflow"
    assert start["taskQueue"] == {"name": "drelk-task-queue", "kind": "TASK_QUEUE_KIND_NORMAL"}
    # The job id and recipe path; no run limits ({}); the job as create gave it.
    assert payload_texts(start["input"]["payloads"]) == \
        [job, recipe, {}, {"cron": FAR_CRON, "recipe_path": recipe, "settings": {}}]
    assert all(base64.b64decode(p["metadata"]["encoding"]) == b"json/plain" for p in start["input"]["payloads"])
    assert "retryPolicy" not in start and "memo" not in start
    state = described["schedule"]["state"]
    assert not state.get("paused", False)
    assert described["schedule"]["spec"]["structuredCalendar"]  # compiled from the one cron string
    assert "recentActions" not in described["info"]  # neither triggered nor backfilled


def test_pause_unpause_and_delete(start_service, temporal, executors, job_ids):
    svc = start_service()
    job = job_ids("toggle")
    sid = f"drelk-job-{job}"
    svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())

    assert svc.jobs(action="pause", job_id=job) == {"success": True, "message": "Schedule paused successfully"}
    wait_for(lambda: temporal.describe_schedule(sid)["schedule"]["state"].get("paused"), what="paused")
    assert temporal.describe_schedule(sid)["schedule"]["state"]["notes"] == "Paused via API"

    assert svc.jobs(action="unpause", job_id=job) == {"success": True, "message": "Schedule unpaused successfully"}
    wait_for(lambda: not temporal.describe_schedule(sid)["schedule"]["state"].get("paused"), what="unpaused")
    assert temporal.describe_schedule(sid)["schedule"]["state"]["notes"] == "Unpaused via API"

    assert svc.jobs(action="delete", job_id=job) == {"success": True, "message": "Schedule deleted successfully"}
    wait_for(lambda: not temporal.schedule_exists(sid), what="schedule deleted")
    msgs = svc.err_messages()
    for line in [f"Paused schedule for job: {job}", f"Unpaused schedule for job: {job}", f"Deleted schedule for job: {job}"]:
        assert line in msgs
    # The job is gone from the registry: it can be created again.
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())["success"]


def test_refusals_make_no_call_and_log_nothing(start_service, temporal, executors, job_ids, tmp_path):
    svc = start_service()
    job = job_ids("refuse")
    recipe = executors.recipe()
    missing = "Missing required fields: job_id, cron, recipe_path"
    cases = [
        (dict(action="create", job_id=job, cron=FAR_CRON), missing),
        (dict(action="create", job_id="", cron=FAR_CRON, recipe_path=recipe), missing),
        (dict(action="create", job_id=job, recipe_path=recipe), missing),
        (dict(action="create", job_id=job, cron=FAR_CRON, recipe_path=str(tmp_path / "nope.yaml")),
         f"Recipe file not found: {tmp_path / 'nope.yaml'}"),
        (dict(action="delete", cron="x", recipe_path="y"), "Missing job_id"),
        (dict(action="pause"), "Missing job_id"),
        (dict(action="unpause"), "Missing job_id"),
    ]
    before = len(svc.err_messages())
    for request, message in cases:
        assert svc.jobs(**request) == {"success": False, "message": message}, request
    assert len(svc.err_messages()) == before
    assert not temporal.schedule_exists(f"drelk-job-{job}")

    # A directory passes the recipe check and goes to the server.
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=str(tmp_path))["success"]
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe) == {
        "success": False, "message": f"Job with ID '{job}' already exists"}


def test_server_refusals_store_nothing(start_service, temporal, executors, job_ids):
    first = start_service(name="first")
    job = job_ids("restart")
    recipe = executors.recipe()
    assert first.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    first.stop()

    second = start_service(name="second")
    answer = second.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)
    assert not answer["success"] and answer["message"].startswith("Failed to create schedule: ")
    assert "already" in answer["message"].lower()
    # Nothing stored: run_now does not know the job.
    assert second.jobs(action="run_now", job_id=job)["message"] == f"Job '{job}' not found"

    bad = job_ids("badcron")
    answer = second.jobs(action="create", job_id=bad, cron="not a cron", recipe_path=recipe)
    assert not answer["success"] and answer["message"].startswith("Failed to create schedule: ")
    assert second.jobs(action="run_now", job_id=bad)["message"] == f"Job '{bad}' not found"

    gone = job_ids("gone")
    answer = second.jobs(action="delete", job_id=gone)
    assert not answer["success"] and answer["message"].startswith("Failed to delete schedule: ")
    answer = second.jobs(action="pause", job_id=gone)
    assert not answer["success"] and answer["message"].startswith("Failed to pause schedule: ")

    # A pause of a job the server holds but this process does not know succeeds.
    assert second.jobs(action="pause", job_id=job)["success"]
    assert not any(m.startswith("Created schedule") for m in second.err_messages())


def test_seconds_cron_fires_and_pause_stops_firings(start_service, temporal, executors, job_ids):
    recipe = executors.recipe()
    executors.use(f'echo fired >> {executors.marks}/fired; echo "session-$1"')
    svc = start_service()
    job = job_ids("fire")
    sid = f"drelk-job-{job}"
    assert svc.jobs(action="create", job_id=job, cron="*/2 * * * * * *", recipe_path=recipe)["success"]
    fired = executors.marks / "fired"
    wait_for(lambda: fired.exists() and len(fired.read_text().splitlines()) >= 2, 30, interval=0.2,
             what="two firings")
    wait_for(lambda: f"Drelk job workflow completed Namespace default" in svc.stdout(), 10, what="a completed run")
    assert svc.jobs(action="pause", job_id=job)["success"]
    wait_for(lambda: temporal.describe_schedule(sid)["schedule"]["state"].get("paused"), what="paused")
    time.sleep(1.0)  # a run already started may still finish
    count = len(fired.read_text().splitlines())
    time.sleep(5)
    assert len(fired.read_text().splitlines()) == count
    recent = temporal.describe_schedule(sid)["info"]["recentActions"]
    assert recent[0]["startWorkflowResult"]["workflowId"].startswith(f"workflow-{job}-")


def test_create_refuses_ids_that_would_mean_another_text_somewhere(start_service, temporal, executors, job_ids):
    """A NUL cuts what the access patterns see; a leading "-" reaches the
    executor as an option; '"' and '\\' are matched by no visibility query (a
    history would read every run); a longer id than the server's limit fits
    none of the job's ids. None is created; every id the seed's cases use,
    spaces, slashes and '<' included, still is."""
    svc = start_service()
    recipe = executors.recipe()
    base = job_ids("ids")
    refused = [
        (base + "\x00other", "Invalid job_id: a control character (byte 0x00) at byte " + str(len(base))),
        ("-" + base, 'Invalid job_id: it must not start with "-"'),
        (base + '"x', f"Invalid job_id: '\"' at byte {len(base)} (the server's queries cannot match it)"),
        (base + "\\x", f"Invalid job_id: '\\\\' at byte {len(base)} (the server's queries cannot match it)"),
        (base + "x" * 947, f"Invalid job_id: longer than 946 bytes ({len(base) + 947} bytes)"),
    ]
    for job, message in refused:
        answer = svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)
        assert answer == {"success": False, "message": message}, repr(job)
    taken = base + " with spaces/and <slashes>"
    assert svc.jobs(action="create", job_id=taken, cron=FAR_CRON, recipe_path=recipe)["success"]
    try:
        assert temporal.schedule_exists(f"drelk-job-{taken}")
        listed = [j["id"] for j in svc.jobs(action="list")["jobs"] if j["id"].startswith(base)]
        assert listed == [taken]
    finally:
        svc.jobs(action="delete", job_id=taken)
