"""Jobs that wait for others over POST /jobs: the `after` links kept on the
schedule (checked with the Temporal CLI) and listed, a job with no cron of its
own, and the graph's refusals (an unknown job, itself, a cycle closed by an
update, an unknown `on`); then the chained runs themselves: a pipeline, the
all-of rule, failure and always links, a paused downstream, run_now without
its chain, a delete refused while others wait, and a service killed between an
upstream's end and its downstream's start."""
import base64
import json
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import wait_for

FAR_CRON = "0 0 1 1 *"  # once a year: never fires during a test


def definition(described):
    """The job as the schedule keeps it (the action's fourth input)."""
    payloads = described["schedule"]["action"]["startWorkflow"]["input"]["payloads"]
    return json.loads(base64.b64decode(payloads[3]["data"]))


def listed(svc, job):
    def find():
        found = [j for j in svc.jobs(action="list").get("jobs", []) if j["id"] == job]
        return found[0] if found else None
    return wait_for(find, what=f"{job} in the listing")


def test_a_pipeline_is_kept_listed_and_its_faults_refused(start_service, temporal, executors, job_ids):
    svc = start_service()
    recipe = executors.recipe()
    extract, transform, load = job_ids("extract"), job_ids("transform"), job_ids("load")

    ok = svc.jobs(action="create", job_id=extract, cron=FAR_CRON, recipe_path=recipe)
    assert ok["success"], ok
    # No cron of its own: it runs only after extract.
    ok = svc.jobs(action="create", job_id=transform, cron="", recipe_path=recipe,
                  after=[{"job": extract, "on": "success"}])
    assert ok == {"success": True, "message": "Schedule created successfully"}, ok
    ok = svc.jobs(action="create", job_id=load, cron=FAR_CRON, recipe_path=recipe,
                  after=[{"job": transform, "on": "always"}])
    assert ok["success"], ok

    described = temporal.describe_schedule(f"drelk-job-{transform}")
    assert not described["schedule"]["spec"].get("cronString"), described["schedule"]["spec"]
    assert definition(described)["settings"] == {"after": [{"job": extract, "on": "success"}]}
    assert listed(svc, transform)["after"] == [{"job": extract, "on": "success"}]
    assert listed(svc, load)["after"] == [{"job": transform, "on": "always"}]
    assert listed(svc, extract)["waited_by"] == [transform]
    assert "waited_by" not in listed(svc, load)

    refused = [
        ({"action": "create", "job_id": job_ids("orphan"), "cron": "", "recipe_path": recipe},
         "Missing required fields: job_id, cron, recipe_path"),
        ({"action": "create", "job_id": job_ids("typo"), "cron": FAR_CRON, "recipe_path": recipe,
          "after": [{"job": "no-such-job-here"}]},
         'Invalid after: job "no-such-job-here" does not exist'),
        ({"action": "update", "job_id": load, "after": [{"job": load}]},
         "Invalid after: a job cannot wait for itself"),
        ({"action": "update", "job_id": load, "after": [{"job": extract, "on": "done"}]},
         f'Invalid after: on "done" for job "{extract}" is not one of success, failure, always'),
        # extract after load closes extract -> transform -> load -> extract.
        ({"action": "update", "job_id": extract, "after": [{"job": load, "on": "failure"}]},
         f'Invalid after: waiting for "{load}" would close a cycle: '
         f'{extract} after {load} after {transform} after {extract}'),
        # transform has no cron: it must keep waiting for something.
        ({"action": "update", "job_id": transform, "after": None},
         "Invalid after: a job with no cron must wait for another job"),
    ]
    for fields, message in refused:
        answer = svc.jobs(**fields)
        assert answer == {"success": False, "message": message}, (fields, answer)
    # Nothing refused was written.
    assert definition(temporal.describe_schedule(f"drelk-job-{extract}"))["settings"] == {}
    assert definition(temporal.describe_schedule(f"drelk-job-{transform}"))["settings"] == {
        "after": [{"job": extract, "on": "success"}]}

    # An update that moves load to wait for extract directly is taken.
    ok = svc.jobs(action="update", job_id=load, after=[{"job": extract, "on": "failure"}])
    assert ok["success"], ok
    assert definition(temporal.describe_schedule(f"drelk-job-{load}"))["settings"] == {
        "after": [{"job": extract, "on": "failure"}]}


# A recipe executor that leaves one mark per run: its job, the upstream runs
# it was given and their session ids; a job with a "fail-<job>" file fails,
# one with a "hold-<job>" file waits until the file is gone.
MARKING = r"""
m="$MARKS/run.$DRELK_JOB_ID.$(date +%s%N).$$"
env | grep '^DRELK_\(TRIGGERED_BY\|UPSTREAM_\)' | sort > "$m.tmp"
mv "$m.tmp" "$m"
while [ -e "$MARKS/hold-$DRELK_JOB_ID" ]; do sleep 0.05; done
if [ -e "$MARKS/fail-$DRELK_JOB_ID" ]; then echo "failing on purpose" >&2; exit 1; fi
printf 'session-%s\n' "$DRELK_JOB_ID"
"""


@pytest.fixture
def chain(executors, temporal, job_ids):
    """Marking executors and the job ids of one test; their gates end with it."""
    executors.use(f'MARKS="{executors.marks}"\n' + MARKING)
    made = []

    def job(prefix):
        made.append(job_ids(prefix))
        return made[-1]

    yield job
    for j in made:
        temporal.terminate(f"chain-gate-{j}")


def marks(executors, job):
    """Each run of `job` so far, oldest first: the DRELK_ variables it was given."""
    found = sorted(executors.marks.glob(f"run.{job}.*"), key=lambda p: int(p.name.split(".")[-2]))
    runs = []
    for p in found:
        if p.name.endswith(".tmp"):
            continue
        runs.append(dict(line.split("=", 1) for line in p.read_text().splitlines() if "=" in line))
    return runs


def wait_runs(executors, job, n, timeout=60):
    return wait_for(lambda: len(marks(executors, job)) >= n or None, timeout=timeout,
                    what=f"{n} run(s) of {job}") and marks(executors, job)


def history(svc, job):
    answer = svc.jobs(action="history", job_id=job)
    assert answer["success"], answer
    return answer["data"]["runs"]


def closed_chained(svc, job, n, timeout=60):
    """The job's chained runs once `n` of them have closed, oldest first."""
    def enough():
        runs = [r for r in history(svc, job) if r["kind"] == "chained"]
        return runs if len(runs) >= n and all("closed_at" in r for r in runs) else None
    return list(reversed(wait_for(enough, timeout=timeout, what=f"{n} chained run(s) of {job}")))


def session_var(job):
    return "DRELK_UPSTREAM_" + re.sub(r"[^A-Z0-9]", "_", job.upper()) + "_SESSION_ID"


def run_now(svc, job, **kw):
    ok = svc.jobs(action="run_now", job_id=job, **kw)
    assert ok["success"], ok
    return ok["data"]["session_id"]


def settle(seconds=3.0):
    """Time for a run that should not come to show that it does not."""
    time.sleep(seconds)


DOCS = Path(__file__).resolve().parents[2] / "docs" / "chains.md"


def doc_commands():
    """The curl commands of the chains page's pipeline, in order."""
    text = DOCS.read_text().split("## The pipeline", 1)[1].split("```sh", 1)[1].split("```", 1)[0]
    return [line for line in text.splitlines() if line.startswith("curl ")]


def run_doc_command(svc, line, ids, recipe):
    """One documented command, run by curl as printed, against this test's service and jobs."""
    line = line.replace("localhost:8080", f"127.0.0.1:{svc.port}")
    line = re.sub(r"/srv/recipes/\w+\.yaml", recipe, line)
    line = line.replace('"cron":"0 2 * * *"', f'"cron":"{FAR_CRON}"')
    line = re.sub(r'"(extract|transform|load_a|load_b|report)"', lambda m: f'"{ids[m.group(1)]}"', line)
    out = subprocess.run(["sh", "-c", line], capture_output=True, text=True, timeout=60, check=True).stdout
    return json.loads(out)


def test_the_pipeline_runs_each_step_once_after_all_it_waits_for(start_service, temporal, executors, chain):
    """The chains page's pipeline, its commands run as printed."""
    svc = start_service()
    recipe = executors.recipe()
    ids = {name: chain(name) for name in ("extract", "transform", "load_a", "load_b", "report")}
    extract, transform, load_a, load_b, report = ids.values()
    commands = doc_commands()
    assert len(commands) == 7, commands
    for line in commands[:5]:
        assert run_doc_command(svc, line, ids, recipe) == {"success": True, "message": "Schedule created successfully"}
    wait_for(lambda: listed(svc, load_b).get("after") and listed(svc, report).get("after"), what="the links listed")
    assert listed(svc, transform)["waited_by"] == [load_a, load_b]

    first = run_doc_command(svc, commands[5], ids, recipe)["data"]["session_id"]
    reported = closed_chained(svc, report, 1)
    assert len(reported) == 1 and reported[0]["status"] == "completed", reported
    assert reported[0]["workflow_id"] == f"chained-{report}-1"
    assert reported[0]["triggered_by"] == [f"chained-{load_a}-1", f"chained-{load_b}-1"]
    assert closed_chained(svc, transform, 1)[0]["triggered_by"] == [first]
    (documented,) = run_doc_command(svc, commands[6], ids, recipe)["data"]["runs"]
    assert documented["kind"] == "chained" and documented["workflow_id"] == f"chained-{report}-1", documented
    # The server agrees: the chained run completed with the report's session.
    assert temporal.describe_workflow(f"chained-{report}-1")["workflowExecutionInfo"]["status"] in (
        "WORKFLOW_EXECUTION_STATUS_COMPLETED", 2)
    # What each executor was told of its upstream runs.
    (env,) = marks(executors, report)
    assert env["DRELK_TRIGGERED_BY"] == f"chained-{load_a}-1,chained-{load_b}-1"
    assert env[session_var(load_a)] == f"session-{load_a}"
    assert env[session_var(load_b)] == f"session-{load_b}"
    (env,) = marks(executors, transform)
    assert env == {"DRELK_TRIGGERED_BY": first, session_var(extract): f"session-{extract}"}
    assert marks(executors, extract) == [{}]
    settle()
    for job in (transform, load_a, load_b, report):
        assert len(marks(executors, job)) == 1, job


def test_all_of_them_once_in_either_order_and_one_finishing_twice(start_service, executors, chain):
    svc = start_service()
    recipe = executors.recipe()
    a, b, down = chain("up-a"), chain("up-b"), chain("down")
    for job in (a, b):
        assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    ok = svc.jobs(action="create", job_id=down, cron="", recipe_path=recipe,
                  after=[{"job": a, "on": "success"}, {"job": b, "on": "success"}])
    assert ok["success"], ok
    wait_for(lambda: listed(svc, a).get("waited_by") and listed(svc, b).get("waited_by"), what="waited_by listed")

    # a, then b: one run. a twice, then b: one run, with a's latest run.
    a1 = run_now(svc, a)
    wait_runs(executors, a, 1)
    settle()
    assert marks(executors, down) == []
    b1 = run_now(svc, b)
    assert closed_chained(svc, down, 1)[0]["triggered_by"] == [a1, b1]

    run_now(svc, a)
    wait_runs(executors, a, 2)
    wait_for(lambda: all("closed_at" in r for r in history(svc, a)) or None, what=f"{a}'s runs closed")
    a3 = run_now(svc, a)
    wait_for(lambda: all("closed_at" in r for r in history(svc, a)) and len(history(svc, a)) == 3 or None,
             what=f"{a}'s third run closed")
    settle()
    assert len(marks(executors, down)) == 1
    # b first this time.
    b2 = run_now(svc, b)
    runs = closed_chained(svc, down, 2)
    assert runs[1]["triggered_by"] == [a3, b2], runs
    settle()
    assert len(marks(executors, down)) == 2


def test_failure_and_always_links(start_service, executors, chain):
    svc = start_service()
    recipe = executors.recipe()
    up, on_failure, on_always = chain("up"), chain("on-failure"), chain("on-always")
    assert svc.jobs(action="create", job_id=up, cron=FAR_CRON, recipe_path=recipe)["success"]
    for job, on in [(on_failure, "failure"), (on_always, "always")]:
        ok = svc.jobs(action="create", job_id=job, cron="", recipe_path=recipe, after=[{"job": up, "on": on}])
        assert ok["success"], ok
    wait_for(lambda: len(listed(svc, up).get("waited_by", [])) == 2 or None, what="waited_by listed")

    ok_run = run_now(svc, up)
    assert closed_chained(svc, on_always, 1)[0]["triggered_by"] == [ok_run]
    (executors.marks / f"fail-{up}").touch()
    failed_run = run_now(svc, up)
    assert closed_chained(svc, on_failure, 1)[0]["triggered_by"] == [failed_run]
    assert closed_chained(svc, on_always, 2)[1]["triggered_by"] == [failed_run]
    # The failed upstream's session is empty, and said so.
    assert marks(executors, on_failure)[0][session_var(up)] == ""
    settle()
    assert len(marks(executors, on_failure)) == 1


def test_a_paused_downstream_keeps_its_trigger_and_chain_false_starts_none(start_service, executors, chain):
    svc = start_service()
    recipe = executors.recipe()
    up, down = chain("up"), chain("down")
    assert svc.jobs(action="create", job_id=up, cron=FAR_CRON, recipe_path=recipe)["success"]
    assert svc.jobs(action="create", job_id=down, cron="", recipe_path=recipe,
                    after=[{"job": up, "on": "success"}])["success"]
    wait_for(lambda: listed(svc, up).get("waited_by"), what="waited_by listed")

    # chain: false runs the job alone.
    run_now(svc, up, chain=False)
    wait_for(lambda: [r for r in history(svc, up) if "closed_at" in r] or None, what=f"{up}'s run closed")
    settle()
    assert marks(executors, down) == []

    # Paused: the trigger is kept, no run starts.
    assert svc.jobs(action="pause", job_id=down)["success"]
    held = run_now(svc, up)
    wait_for(lambda: len([r for r in history(svc, up) if "closed_at" in r]) == 2 or None, what=f"{up}'s run closed")
    settle()
    assert marks(executors, down) == []
    # Unpaused, it waits again: the next run of up starts it, with the run held and the new one's end.
    assert svc.jobs(action="unpause", job_id=down)["success"]
    settle(1)
    assert marks(executors, down) == []
    latest = run_now(svc, up)
    runs = closed_chained(svc, down, 1)
    assert runs[0]["triggered_by"] == [latest], (runs, held)
    assert runs[0]["workflow_id"] == f"chained-{down}-1"


def test_delete_is_refused_while_others_wait(start_service, executors, chain):
    svc = start_service()
    recipe = executors.recipe()
    up, down = chain("up"), chain("down")
    assert svc.jobs(action="create", job_id=up, cron=FAR_CRON, recipe_path=recipe)["success"]
    assert svc.jobs(action="create", job_id=down, cron="", recipe_path=recipe,
                    after=[{"job": up, "on": "success"}])["success"]
    wait_for(lambda: listed(svc, up).get("waited_by"), what="waited_by listed")
    answer = svc.jobs(action="delete", job_id=up)
    assert answer == {"success": False, "message": f"Job '{up}' cannot be deleted: jobs wait for it: {down}"}, answer
    assert svc.jobs(action="delete", job_id=down)["success"]
    wait_for(lambda: "waited_by" not in listed(svc, up) or None, what="waited_by gone")
    assert svc.jobs(action="delete", job_id=up)["success"]


def test_a_service_killed_between_the_upstreams_end_and_the_downstreams_start(start_service, temporal, executors,
                                                                             chain):
    """The upstream's executor signals a file as it exits; the service is
    SIGKILLed at once, before the run's last step is answered. Restarted, the
    chained run comes once."""
    crash_recovery = {"DRELK_HEARTBEAT_TIMEOUT": "2s"}  # an attempt lost with the process is retried soon
    svc = start_service(extra_env=crash_recovery)
    recipe = executors.recipe()
    up, down = chain("up"), chain("down")
    assert svc.jobs(action="create", job_id=up, cron=FAR_CRON, recipe_path=recipe)["success"]
    assert svc.jobs(action="create", job_id=down, cron="", recipe_path=recipe,
                    after=[{"job": up, "on": "success"}])["success"]
    wait_for(lambda: listed(svc, up).get("waited_by"), what="waited_by listed")
    ended = executors.marks / "upstream-ended"
    executors.use(f'MARKS="{executors.marks}"\n' + MARKING +
                  f'if [ "$DRELK_JOB_ID" = "{up}" ]; then touch "{ended}"; fi\n')
    upstream = run_now(svc, up)
    wait_for(lambda: ended.exists() or None, interval=0.005, what="the upstream's executor")
    svc.signal(signal.SIGKILL)
    svc.wait()
    # Nothing of the run's last step was answered yet.
    steps = [e for e in temporal.history(upstream)["events"]
             if e["eventType"] in ("EVENT_TYPE_ACTIVITY_TASK_COMPLETED", 6)]
    print(f"activities completed before the kill: {len(steps)}")
    svc2 = start_service(extra_env=crash_recovery)
    runs = closed_chained(svc2, down, 1, timeout=90)
    assert runs[0]["status"] == "completed", runs
    assert runs[0]["triggered_by"] == [upstream]
    settle(5)
    assert len([r for r in history(svc2, down) if r["kind"] == "chained"]) == 1
    assert len(marks(executors, down)) == 1
