"""run_now's copy of a job against the deployment's other processes, each test
on a dev server of its own (so that no process of another test is listed on
the presence queue): with two processes, a change made through one is what
the other's very next run_now runs; alone, a process runs the jobs it wrote
without reading their schedules back."""
import json
import re
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import Temporal, free_port, payload_data
from test_faults import OwnServer

FAR_CRON = "0 0 1 1 *"


@pytest.fixture
def server(tmp_path):
    own = OwnServer(tmp_path).start()
    yield own
    if own.proc.poll() is None:
        own.kill()


def calls(metrics_port, method) -> int:
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10) as r:
        text = r.read().decode()
    m = re.search(r'^drelk_temporal_request_duration_seconds_count\{method="%s"\} (\d+)$' % method, text, re.M)
    return int(m.group(1)) if m else 0


def run_input_path(temporal, wid) -> str:
    started = temporal.history(wid)["events"][0]["workflowExecutionStartedEventAttributes"]
    return json.loads(payload_data(started["input"]["payloads"][1]))


def test_an_update_through_one_process_is_what_the_other_runs_next(start_service, executors, server, tmp_path):
    temporal = Temporal(server.address)
    executors.use('echo "manual $2"')
    first, second = executors.recipe("first.yaml"), executors.recipe("second.yaml")
    one = start_service(name="one", address=server.address)
    assert one.jobs(action="create", job_id="shared", cron=FAR_CRON, recipe_path=first)["success"]
    wid = one.jobs(action="run_now", job_id="shared")["data"]["session_id"]
    assert run_input_path(temporal, wid) == first
    other = start_service(name="other", address=server.address)
    # Back and forth: each update through the other process, then at once a run through the first.
    for recipe in (second, first, second):
        assert other.jobs(action="update", job_id="shared", recipe_path=recipe)["success"]
        answer = one.jobs(action="run_now", job_id="shared")
        assert answer["success"], answer
        wid = answer["data"]["session_id"]
        assert run_input_path(temporal, wid) == recipe
        result = temporal.workflow_result(wid)
        assert result["status"] == "COMPLETED" and result["result"] == f"manual {recipe}", (wid, result)


def test_alone_a_process_runs_its_own_jobs_without_a_describe(start_service, executors, server):
    temporal = Temporal(server.address)
    executors.use('echo "manual $2"')
    recipe = executors.recipe()
    metrics_port = free_port()
    svc = start_service(address=server.address, extra_env={"METRICS_PORT": str(metrics_port)})
    jobs = [f"alone-{i}" for i in range(4)]
    for job in jobs:
        assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    before = calls(metrics_port, "DescribeSchedule")
    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda i: svc.jobs(action="run_now", job_id=jobs[i % 4]), range(40)))
    assert all(a["success"] for a in answers), [a for a in answers if not a["success"]][:1]
    assert calls(metrics_port, "DescribeSchedule") == before, "a job this process wrote, alone: no describe"
    assert calls(metrics_port, "DescribeTaskQueue") > 0, "the watch of peers runs"
    wids = [a["data"]["session_id"] for a in answers]
    assert len(set(wids)) == 40
    for wid in wids[:4]:
        assert temporal.workflow_result(wid)["status"] == "COMPLETED"
