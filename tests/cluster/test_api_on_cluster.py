"""The service's API on a self-hosted cluster, the service given both frontends:
what it does on the dev server it does here, with the cluster's visibility lag
and rate limit in the way."""
import re
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import EVERY_2S, FAR_CRON, free_port, listed_jobs, quick_executor, runs_since, wait_for


def test_create_list_run_now_pause_unpause_delete(start_service, temporal, executors, job_ids):
    quick_executor(executors)
    svc = start_service()
    job = job_ids("flow")
    sid = f"drelk-job-{job}"
    recipe = executors.recipe()
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe) == {
        "success": True, "message": "Schedule created successfully"}
    # Visibility follows a create some tens of milliseconds later on a cluster.
    [record] = wait_for(lambda: listed_jobs(svc, job), 20, interval=0.1, what="the new schedule in the listing")
    assert (record["cron"], record["recipe_path"], record["paused"]) == (FAR_CRON, recipe, False)

    answer = svc.jobs(action="run_now", job_id=job)
    assert answer["success"] and answer["message"] == "Job execution started", answer
    result = temporal.workflow_result(answer["data"]["session_id"])
    assert result["status"] == "COMPLETED", result

    assert svc.jobs(action="pause", job_id=job) == {"success": True, "message": "Schedule paused successfully"}
    wait_for(lambda: temporal.describe_schedule(sid)["schedule"]["state"].get("paused"), what="paused on the server")
    wait_for(lambda: listed_jobs(svc, job)[0]["paused"] is True, what="paused in the listing")
    assert svc.jobs(action="unpause", job_id=job) == {"success": True, "message": "Schedule unpaused successfully"}
    wait_for(lambda: not temporal.describe_schedule(sid)["schedule"]["state"].get("paused"), what="unpaused")

    assert svc.jobs(action="delete", job_id=job) == {"success": True, "message": "Schedule deleted successfully"}
    assert not temporal.schedule_exists(sid)
    wait_for(lambda: not listed_jobs(svc, job), 20, interval=0.2, what="the schedule to leave the listing")


def test_cron_fires_and_every_run_completes(start_service, temporal, executors, job_ids):
    quick_executor(executors)
    svc = start_service()
    job = job_ids("cron")
    since = time.time()
    assert svc.jobs(action="create", job_id=job, cron=EVERY_2S, recipe_path=executors.recipe())["success"]

    def completed():
        runs = runs_since(temporal, since)
        done = [w for w, s in runs.items() if w.startswith(f"workflow-{job}-") and s == "COMPLETED"]
        return len(done) >= 3
    wait_for(completed, 60, interval=1, what="three scheduled runs to complete")
    assert svc.jobs(action="delete", job_id=job)["success"]
    wait_for(lambda: not runs_since(temporal, since, "Running"), 60, interval=1, what="the last run to close")
    assert set(runs_since(temporal, since).values()) == {"COMPLETED"}


def refused_lists(metrics_port, method="ListSchedules") -> float:
    """List calls of `method` that the rate limit refused, as the service counted them."""
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10) as r:
        text = r.read().decode()
    m = re.search(r'^drelk_temporal_request_errors_total\{code="resource_exhausted",method="%s"\} (\S+)$' % method,
                  text, re.M)
    return float(m.group(1)) if m else 0.0


def test_listings_past_the_visibility_rate_limit_all_answer(cluster, start_service, executors, job_ids):
    """20 clients listing at once, past the frontends' visibility rate limit
    (lowered to 3 calls per second per frontend, so that it is met for sure):
    page calls are refused, retried and counted; every listing answers in full."""
    metrics_port = free_port()
    svc = start_service(extra_env={"METRICS_PORT": str(metrics_port)})
    recipe = executors.recipe()
    jobs = [job_ids("rate") for _ in range(5)]
    for job in jobs:
        assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    wait_for(lambda: len(listed_jobs(svc, "rate-")) >= 5, 20, interval=0.2, what="the schedules in the listing")
    cluster.start(visibility_rps=3)

    def lists(_):
        return [svc.jobs(action="list") for _ in range(3)]
    # Rounds of 20 clients until the limit has been met (the frontends read
    # the new limit within 10 s of the start; bounded).
    until = time.monotonic() + 40
    while time.monotonic() < until:
        with ThreadPoolExecutor(20) as pool:
            answers = [a for batch in pool.map(lists, range(20)) for a in batch]
        for answer in answers:
            assert answer["success"] and answer["message"] == "", answer
            assert set(jobs) <= {j["id"] for j in answer["jobs"]}
        if refused_lists(metrics_port) > 0:
            break
    assert "Error listing schedules" not in svc.stderr()
    assert refused_lists(metrics_port) > 0, "the rate limit was never met"


def test_histories_past_the_visibility_rate_limit_all_answer(cluster, start_service, temporal, executors, job_ids):
    """20 clients reading a job's history at once, past the frontends'
    visibility rate limit (lowered to 3 calls per second per frontend):
    ListWorkflowExecutions calls are refused, retried and counted; every
    history answers in full."""
    quick_executor(executors)
    metrics_port = free_port()
    svc = start_service(extra_env={"METRICS_PORT": str(metrics_port)})
    job = job_ids("hist")
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())["success"]
    started = []
    for _ in range(3):
        answer = svc.jobs(action="run_now", job_id=job)
        assert answer["success"], answer
        started.append(answer["data"]["session_id"])
        assert temporal.workflow_result(started[-1])["status"] == "COMPLETED"
        time.sleep(1.1)  # run_now's ids are by the second
    expected = set(started)

    def full(answer):
        return answer["success"] and {r["workflow_id"] for r in answer["data"]["runs"]} == expected and all(
            r["status"] == "completed" and r["session_id"] == f"session-{job}" for r in answer["data"]["runs"])
    wait_for(lambda: full(svc.jobs(action="history", job_id=job)), 20, interval=0.2, what="the runs in the history")
    cluster.start(visibility_rps=3)

    # Rounds of 20 clients, one history each, until the limit has been met
    # (the frontends read the new limit within 10 s of the start; bounded).
    # Histories share no calls, so a round asks about 20 list calls, some
    # 3 s of the two frontends' limit: within every history's 10 s deadline.
    until = time.monotonic() + 40
    while time.monotonic() < until:
        with ThreadPoolExecutor(20) as pool:
            answers = list(pool.map(lambda _: svc.jobs(action="history", job_id=job), range(20)))
        for answer in answers:
            assert full(answer), answer
        if refused_lists(metrics_port, "ListWorkflowExecutions") > 0:
            break
    assert refused_lists(metrics_port, "ListWorkflowExecutions") > 0, "the rate limit was never met"


def test_restarted_service_lists_the_jobs(start_service, temporal, executors, job_ids):
    quick_executor(executors)
    first = start_service(name="first")
    job = job_ids("restart")
    recipe = executors.recipe()
    assert first.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    wait_for(lambda: listed_jobs(first, job), 20, interval=0.1, what="the new schedule in the listing")
    first.stop()

    second = start_service(name="second")
    [refilled] = wait_for(lambda: listed_jobs(second, job), 20, interval=0.2, what="the job after a restart")
    assert refilled["paused"] is False
    answer = second.jobs(action="run_now", job_id=job)
    assert answer["success"] and answer["message"] == "Job execution started", answer


def test_restarted_service_runs_a_job_it_did_not_create(start_service, temporal, executors, job_ids):
    quick_executor(executors)
    first = start_service(name="first")
    job = job_ids("rerun")
    assert first.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())["success"]
    first.stop()

    second = start_service(name="second")
    wait_for(lambda: listed_jobs(second, job), 20, interval=0.2, what="the job after a restart")
    answer = second.jobs(action="run_now", job_id=job)
    assert answer["success"], answer
    assert temporal.workflow_result(answer["data"]["session_id"])["status"] == "COMPLETED"


def test_pause_then_an_immediate_list_is_never_stale(start_service, temporal, executors, job_ids):
    """The listing answers from the server's pages, which follow a change a
    little later (visibility); an answer right after this process's own pause
    or unpause shows it, 200 times each, with the listing a page of others."""
    svc = start_service()
    job = job_ids("word")
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())["success"]
    for _ in range(200):
        for word, paused in (("pause", True), ("unpause", False)):
            assert svc.jobs(action=word, job_id=job)["success"]
            answer = svc.jobs(action="list")
            assert answer["success"] and "complete" not in answer
            [record] = [j for j in answer["jobs"] if j["id"] == job]
            assert record["paused"] is paused
