"""history, update and cancel over POST /jobs against the real server, checked
with the Temporal CLI: runs read back with their results and failures, a job
changed in place, runs cancelled with their executors killed."""
import os
import re
import time

from conftest import event_type, events, wait_closed, wait_for

FAR_CRON = "0 0 1 1 *"
UTC_SECONDS = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")
KILL_BOUND_S = 15

# The executor by recipe: "fail" recipes fail with a text on stderr, "block"
# recipes write their pid and sleep, others print a session id naming the recipe.
EXECUTOR = r'''
case "$2" in
  *fail*) echo "boom <$1>" >&2; exit 3 ;;
  *block*) echo $$ > "{marks}/pid-$1-$(date +%s%N)"; exec sleep 120 ;;
  *) printf "session-%s-%s\n" "$1" "$(basename "$2")" ;;
esac
'''


def use_executor(executors):
    executors.use(EXECUTOR.replace("{marks}", str(executors.marks)))


def pids(executors, job):
    out = []
    for p in executors.marks.glob(f"pid-{job}-*"):
        text = p.read_text().strip()
        if text:
            out.append(int(text))
    return out


def alive(pid) -> bool:
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def history(svc, job, **kw):
    answer = svc.jobs(action="history", job_id=job, **kw)
    assert answer["success"] is True and answer["message"] == "", answer
    return answer["data"]


def trigger(temporal, job):
    temporal.run("schedule", "trigger", "--schedule-id", f"drelk-job-{job}")


def scheduled_run(temporal, job, exclude=()):
    """The workflow id of a run the job's schedule started, other than `exclude`."""
    def find():
        described = temporal.describe_schedule(f"drelk-job-{job}")
        for a in described["info"].get("recentActions", []):
            wid = a["startWorkflowResult"]["workflowId"]
            if wid not in exclude:
                return wid
        return None
    return wait_for(find, 20, interval=0.2, what="a scheduled run")


def test_history_of_scheduled_and_manual_runs(start_service, temporal, executors, job_ids):
    use_executor(executors)
    svc = start_service()
    job = job_ids("hist")
    other = job + "-1"  # its ids start with the first job's: its runs must stay its own
    ok, failing, blocking = executors.recipe("ok.yaml"), executors.recipe("fail.yaml"), executors.recipe("block.yaml")
    try:
        for j in (job, other):
            assert svc.jobs(action="create", job_id=j, cron=FAR_CRON, recipe_path=ok)["success"]

        manual_ok = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
        temporal.workflow_result(manual_ok)
        trigger(temporal, job)
        scheduled_ok = scheduled_run(temporal, job)
        temporal.workflow_result(scheduled_ok)
        assert svc.jobs(action="update", job_id=job, recipe_path=failing) == \
            {"success": True, "message": "Schedule updated successfully"}
        time.sleep(1.1)  # scheduled run ids carry the second they were triggered in
        trigger(temporal, job)
        scheduled_failed = scheduled_run(temporal, job, exclude={scheduled_ok})
        temporal.workflow_result(scheduled_failed)
        assert svc.jobs(action="update", job_id=job, recipe_path=blocking)["success"]
        time.sleep(1.1)  # manual run ids carry their second too
        manual_running = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
        wait_for(lambda: pids(executors, job), 30, what="the blocking executor")
        other_run = svc.jobs(action="run_now", job_id=other)["data"]["session_id"]
        temporal.workflow_result(other_run)

        expected = [manual_running, scheduled_failed, scheduled_ok, manual_ok]

        def settled():
            runs = history(svc, job)["runs"]
            statuses = [r["status"] for r in runs]
            return runs if statuses == ["running", "failed", "completed", "completed"] else None
        runs = wait_for(settled, 15, interval=0.3, what="visibility to show every run")
        assert [r["workflow_id"] for r in runs] == expected
        assert [r["kind"] for r in runs] == ["manual", "scheduled", "scheduled", "manual"]
        for r in runs:
            assert list(r)[:5] == ["workflow_id", "run_id", "kind", "status", "started_at"]
            assert UTC_SECONDS.match(r["started_at"]) and r["run_id"]
            assert ("closed_at" in r) == (r["status"] != "running")
        assert scheduled_ok.startswith(f"workflow-{job}-{{{{.ScheduledTime.Unix}}}}-")
        assert runs[3]["session_id"] == f"session-{job}-ok.yaml"
        assert runs[2]["session_id"] == f"session-{job}-ok.yaml"
        assert "session_id" not in runs[1] and "failure" not in runs[2]
        failure = runs[1]["failure"]
        assert failure.startswith("activity error (type: ExecuteDrelkRecipe")
        assert f"recipe execution failed: boom <{job}>" in failure
        assert len(failure.encode()) <= 4096

        # Page by page, the same runs in the same order, the last page without a token.
        seen, token, pages = [], None, 0
        while True:
            data = history(svc, job, limit=1, **({"page_token": token} if token else {}))
            pages += 1
            assert len(data["runs"]) == 1
            seen.append(data["runs"][0]["workflow_id"])
            token = data.get("next_page_token")
            if not token:
                break
        assert seen == expected and pages == 4
        two = history(svc, job, limit=3)
        assert [r["workflow_id"] for r in two["runs"]] == expected[:3]
        rest = history(svc, job, limit=3, page_token=two["next_page_token"])
        assert [r["workflow_id"] for r in rest["runs"]] == expected[3:] and "next_page_token" not in rest

        # The longer job id's runs are its own only.
        assert [r["workflow_id"] for r in history(svc, other)["runs"]] == [other_run]

        # A job this process has never seen: the server is the source.
        fresh = start_service(name="fresh")
        assert [r["workflow_id"] for r in history(fresh, job)["runs"]] == expected

        # Cancelling the job's open runs kills the executor and ends the run canceled.
        [pid] = pids(executors, job)
        asked = time.monotonic()
        answer = svc.jobs(action="cancel", job_id=job)
        assert answer == {"success": True, "message": "Cancellation requested",
                          "data": {"workflow_ids": [manual_running]}}
        wait_for(lambda: not alive(pid), KILL_BOUND_S, interval=0.1, what="the executor to be killed")
        print(f"executor killed {time.monotonic() - asked:.1f} s after the cancel")
        evs = wait_closed(temporal, manual_running)
        assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_CANCELED"
        assert f"Cancellation requested for job: {job}, workflows: {manual_running}" in svc.err_messages()
        wait_for(lambda: history(svc, job)["runs"][0]["status"] == "canceled", 10, interval=0.3,
                 what="the canceled run in the history")
        time.sleep(3)  # the retry that must not come would start about now
        assert len(pids(executors, job)) == 1
    finally:
        temporal.delete_schedule(f"drelk-job-{other}")


def test_cancel_through_the_temporal_cli_kills_the_executor(start_service, temporal, executors, job_ids):
    use_executor(executors)
    svc = start_service()
    job = job_ids("clicancel")
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe("block.yaml"))["success"]
    wid = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    [pid] = wait_for(lambda: pids(executors, job), 30, what="the blocking executor")
    asked = time.monotonic()
    temporal.run("workflow", "cancel", "--workflow-id", wid)
    wait_for(lambda: not alive(pid), KILL_BOUND_S, interval=0.1, what="the executor to be killed")
    print(f"executor killed {time.monotonic() - asked:.1f} s after the CLI's cancel")
    evs = wait_closed(temporal, wid)
    types = [event_type(e) for e in evs]
    assert types[-1] == "WORKFLOW_EXECUTION_CANCELED"
    assert "ACTIVITY_TASK_CANCEL_REQUESTED" in types
    time.sleep(3)
    assert len(pids(executors, job)) == 1  # no further attempt


def test_cancel_and_update_refusals(start_service, temporal, executors, job_ids):
    use_executor(executors)
    svc = start_service()
    job = job_ids("refuse")
    missing = job_ids("missing")
    ok = executors.recipe("ok.yaml")
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=ok)["success"]

    # Nothing open: nothing cancelled.
    assert svc.jobs(action="cancel", job_id=job) == \
        {"success": True, "message": "Cancellation requested", "data": {"workflow_ids": []}}
    done = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    temporal.workflow_result(done)
    for wid in (done, "manual-nope-1", f"manual-{job}-x"):
        assert svc.jobs(action="cancel", job_id=job, workflow_id=wid) == \
            {"success": False, "message": f"Workflow '{wid}' is not an open run of job '{job}'"}

    cases = [
        ({"action": "history"}, "Missing job_id"),
        ({"action": "history", "job_id": missing}, f"Job '{missing}' not found"),
        ({"action": "history", "job_id": job, "limit": 101}, "Invalid limit: 101"),
        ({"action": "history", "job_id": job, "limit": -1}, "Invalid limit: -1"),
        ({"action": "history", "job_id": job, "page_token": "not-ours"}, "Invalid page_token"),
        ({"action": "update", "cron": "* * * * *"}, "Missing job_id"),
        ({"action": "update", "job_id": job}, "Missing fields: an update needs cron, recipe_path or a setting"),
        ({"action": "update", "job_id": missing, "cron": "* * * * *"}, f"Job '{missing}' not found"),
        ({"action": "update", "job_id": job, "recipe_path": "/no/such.yaml"}, "Recipe file not found: /no/such.yaml"),
        ({"action": "cancel"}, "Missing job_id"),
    ]
    for fields, message in cases:
        assert svc.jobs(**fields) == {"success": False, "message": message}, fields
    assert not temporal.schedule_exists(f"drelk-job-{missing}")
    for body in ('{"action":"history","job_id":"x","limit":"20"}', '{"action":"cancel","workflow_id":7}'):
        status, _, answer = svc.request("POST", "/jobs", body)
        assert status == 400 and answer.startswith(b'{"success":false,"message":"Invalid JSON: cannot unmarshal')


def test_update_while_paused_stays_paused_and_next_run_uses_new_values(start_service, temporal, executors, job_ids):
    use_executor(executors)
    svc = start_service()
    job = job_ids("upd")
    sid = f"drelk-job-{job}"
    old, new = executors.recipe("old.yaml"), executors.recipe("new.yaml")
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=old)["success"]
    assert svc.jobs(action="pause", job_id=job)["success"]
    wait_for(lambda: temporal.describe_schedule(sid)["schedule"]["state"].get("paused"), what="paused")

    assert svc.jobs(action="update", job_id=job, cron="*/2 * * * * * *", recipe_path=new) == \
        {"success": True, "message": "Schedule updated successfully"}
    assert f"Updated schedule for job: {job}" in svc.err_messages()
    described = temporal.describe_schedule(sid)
    state = described["schedule"]["state"]
    assert state.get("paused") is True and state["notes"] == "Paused via API"
    action = described["schedule"]["action"]["startWorkflow"]
    assert action["workflowId"] == f"workflow-{job}-{{{{.ScheduledTime.Unix}}}}"
    # Every two seconds now, but paused: nothing runs.
    calendar = described["schedule"]["spec"]["structuredCalendar"][0]
    assert calendar["second"][0].get("step") == 2
    time.sleep(3)
    assert "recentActions" not in temporal.describe_schedule(sid)["info"]
    [listed] = [j for j in svc.jobs(action="list").get("jobs", []) if j["id"] == job]
    assert (listed["cron"], listed["recipe_path"], listed["paused"]) == ("*/2 * * * * * *", new, True)

    # The recipe only: the cron stays as the server keeps it.
    assert svc.jobs(action="update", job_id=job, recipe_path=old)["success"]
    assert temporal.describe_schedule(sid)["schedule"]["spec"]["structuredCalendar"] == \
        described["schedule"]["spec"]["structuredCalendar"]
    assert svc.jobs(action="update", job_id=job, recipe_path=new)["success"]

    assert svc.jobs(action="unpause", job_id=job)["success"]
    wid = scheduled_run(temporal, job)
    assert svc.jobs(action="delete", job_id=job)["success"]
    result = temporal.workflow_result(wid)
    assert result["status"] == "COMPLETED" and result["result"] == f"session-{job}-new.yaml"


def test_cancel_right_after_run_now(start_service, temporal, executors, job_ids):
    """Visibility has not caught up with a run started a moment ago; cancel still finds it."""
    use_executor(executors)
    svc = start_service()
    job = job_ids("quick")
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe("block.yaml"))["success"]
    wid = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    answer = svc.jobs(action="cancel", job_id=job)
    assert answer["data"] == {"workflow_ids": [wid]}, answer
    evs = wait_closed(temporal, wid)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_CANCELED"
    # An executor that started before the cancel reached its attempt is killed.
    for pid in pids(executors, job):
        wait_for(lambda: not alive(pid), KILL_BOUND_S, interval=0.1, what="the executor to be killed")
