"""Prometheus metrics: scraped from METRICS_PORT after a known sequence of
actions and runs, the values checked, and the exposition checked by promtool
(Prometheus's own linter), a parser no one here wrote."""
import re
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from conftest import free_port, wait_for

PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$")


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        assert r.status == 200
        assert r.headers["Content-Type"].startswith("text/plain")
        return r.read().decode()


def samples(text):
    """{'name{labels}': value} of every sample line; labels as exposed (sorted by name)."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        out[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return out


def promtool_check(text):
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout + r.stderr


def test_metrics_count_a_known_sequence_of_actions_and_runs(start_service, executors, job_ids, temporal):
    port = free_port()
    svc = start_service(extra_env={"METRICS_PORT": str(port)})
    assert f"Metrics endpoint: http://localhost:{port}/metrics" in svc.err_messages()
    before = samples(scrape(port))
    assert before['drelk_runs_started_total'] == 0
    assert before['drelk_executors_running'] == 0

    job = job_ids("metrics")
    recipe = executors.recipe()
    assert svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=recipe)["success"]
    assert not svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=recipe)["success"]
    assert not svc.jobs(action="create", job_id=job_ids("bad-cron"), cron="not a cron", recipe_path=recipe)["success"]
    assert svc.jobs(action="pause", job_id=job)["success"]
    assert svc.jobs(action="unpause", job_id=job)["success"]
    assert svc.jobs(action="list")["success"]
    assert not svc.jobs(action="run_now", job_id="no-such-job")["success"]
    assert svc.jobs(action="frobnicate")["success"] is False  # not an action: not counted
    for _ in range(2):
        run = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
        assert temporal.workflow_result(run)["status"] == "COMPLETED"
        time.sleep(1.1)  # manual run ids count seconds: the next run_now gets its own
    executors.use('echo "boom" >&2; exit 3')
    failed_run = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    assert temporal.workflow_result(failed_run)["status"] == "FAILED"
    assert svc.request("GET", "/jobs")[0] == 405
    for _ in range(2):
        assert svc.request("GET", "/health")[0] == 200

    # The run's last workflow task may still be on its way when the CLI sees the close.
    def counted():
        s = samples(scrape(port))
        return s if s['drelk_runs_finished_total{outcome="failed"}'] == 1 else None
    s = wait_for(counted, timeout=10, what="the failed run to be counted")
    text = scrape(port)
    expected = {
        'drelk_job_actions_total{action="create",outcome="success"}': 1,
        'drelk_job_actions_total{action="create",outcome="failure"}': 2,
        'drelk_job_actions_total{action="pause",outcome="success"}': 1,
        'drelk_job_actions_total{action="unpause",outcome="success"}': 1,
        'drelk_job_actions_total{action="list",outcome="success"}': 1,
        'drelk_job_actions_total{action="run_now",outcome="success"}': 3,
        'drelk_job_actions_total{action="run_now",outcome="failure"}': 1,
        'drelk_job_actions_total{action="delete",outcome="success"}': 0,
        'drelk_runs_started_total': 3,
        'drelk_runs_finished_total{outcome="succeeded"}': 2,
        'drelk_runs_finished_total{outcome="failed"}': 1,
        'drelk_recipe_attempts_total{outcome="succeeded"}': 2,
        'drelk_recipe_attempts_total{outcome="failed"}': 3,
        'drelk_recipe_attempts_total{outcome="cancelled"}': 0,
        'drelk_executor_duration_seconds_count': 5,
        'drelk_executors_running': 0,
        'drelk_http_requests_total{route="/jobs",status="405"}': 1,
        'drelk_http_requests_total{route="/health",status="200"}': 2,
        'drelk_http_requests_total{route="/jobs",status="200"}': 11,
        'drelk_temporal_poll_outages_total{queue="workflow"}': 0,
        'drelk_temporal_poll_outage{queue="activity"}': 0,
    }
    for series, value in expected.items():
        assert s.get(series) == value, (series, s.get(series))
    # Every executor ran under a second: all five in the 1 s bucket.
    assert s['drelk_executor_duration_seconds_bucket{le="1"}'] == 5
    assert s['drelk_executor_duration_seconds_bucket{le="+Inf"}'] == 5
    assert job not in text  # no job identifier ever becomes a label
    promtool_check(text)
    svc.stop()
    assert svc.proc.returncode == 0


def test_canceled_and_terminated_runs_are_counted_under_their_own_outcomes(start_service, executors, job_ids, temporal):
    """A run canceled through the API counts as canceled. One the Temporal CLI
    terminates ends on the server without a word to the worker: the attempt's
    heartbeat finds it gone, its executor is stopped, and the run counts as
    terminated."""
    port = free_port()
    svc = start_service(extra_env={"METRICS_PORT": str(port)})
    executors.use(f'echo $$ > "{executors.marks}/pid-$1-$(date +%s%N)"; exec sleep 120')
    job = job_ids("metrics-cancel")
    assert svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=executors.recipe())["success"]

    def executor_pids():
        return [int(p.read_text()) for p in sorted(executors.marks.glob(f"pid-{job}-*")) if p.read_text().strip()]

    def alive(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    canceled = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    wait_for(lambda: len(executor_pids()) >= 1, 30, what="the first executor")
    assert svc.jobs(action="cancel", job_id=job)["data"] == {"workflow_ids": [canceled]}
    wait_for(lambda: temporal.describe_workflow(canceled)["workflowExecutionInfo"]["status"]
             == "WORKFLOW_EXECUTION_STATUS_CANCELED", 30, interval=0.2, what="the run to be canceled")
    wait_for(lambda: samples(scrape(port)).get('drelk_runs_finished_total{outcome="canceled"}') == 1, 10,
             what="the canceled run to be counted")

    terminated = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    assert terminated != canceled
    wait_for(lambda: len(executor_pids()) >= 2, 30, what="the second executor")
    executor = executor_pids()[1]
    assert alive(executor)
    temporal.run("workflow", "terminate", "--workflow-id", terminated, "--reason", "test")
    wait_for(lambda: temporal.describe_workflow(terminated)["workflowExecutionInfo"]["status"]
             == "WORKFLOW_EXECUTION_STATUS_TERMINATED", 30, interval=0.2, what="the run to be terminated")
    # The next cancel check (every 5 s) finds the run gone.
    wait_for(lambda: samples(scrape(port)).get('drelk_runs_finished_total{outcome="terminated"}') == 1, 30,
             what="the terminated run to be counted")
    wait_for(lambda: not alive(executor), 10, what="the executor of the terminated run to be stopped")
    s = samples(scrape(port))
    assert s['drelk_runs_started_total'] == 2
    assert s['drelk_runs_finished_total{outcome="canceled"}'] == 1
    assert s['drelk_runs_finished_total{outcome="failed"}'] == 0
    assert s['drelk_runs_finished_total{outcome="succeeded"}'] == 0
    assert s['drelk_runs_finished_total{outcome="timed_out"}'] == 0

    def status_in_history():
        runs = svc.jobs(action="history", job_id=job)["data"]["runs"]
        return {r["workflow_id"]: r["status"] for r in runs}.get(terminated)
    wait_for(lambda: status_in_history() == "terminated", 10, what="history to show the run terminated")
    promtool_check(scrape(port))
    svc.stop()


def test_temporal_calls_are_timed_and_their_errors_counted_by_method(start_service, executors, job_ids):
    port = free_port()
    svc = start_service(extra_env={"METRICS_PORT": str(port)})
    recipe = executors.recipe()
    assert not svc.jobs(action="create", job_id=job_ids("bad-cron"), cron="not a cron", recipe_path=recipe)["success"]
    s = samples(scrape(port))
    assert s['drelk_temporal_request_duration_seconds_count{method="GetSystemInfo"}'] == 1
    assert s['drelk_temporal_request_duration_seconds_count{method="CreateSchedule"}'] == 1
    assert s['drelk_temporal_request_errors_total{code="invalid_argument",method="CreateSchedule"}'] == 1
    assert not any(k.startswith("drelk_temporal_request_errors_total") and 'method="GetSystemInfo"' in k for k in s)
    svc.stop()


def test_create_with_every_setting_costs_the_calls_of_a_plain_create(start_service, executors, job_ids):
    port = free_port()
    svc = start_service(extra_env={"METRICS_PORT": str(port)})
    recipe = executors.recipe()
    every = {"timezone": "Europe/Berlin", "overlap": "buffer_one", "catchup_window": "10m", "jitter": "30s",
             "start_at": "2030-01-01T00:00:00Z", "end_at": "2099-01-01T00:00:00Z", "pause_on_failure": True,
             "max_runs": 3, "timeout": "30m", "retries": 5}

    # The worker's polls and the watch of the other processes (DescribeTaskQueue) go on in the background.
    def calls():
        return {k: v for k, v in samples(scrape(port)).items()
                if k.startswith("drelk_temporal_request_duration_seconds_count") and "Poll" not in k
                and "DescribeTaskQueue" not in k}

    spent = []
    for settings in ({}, every):
        before = calls()
        assert svc.jobs(action="create", job_id=job_ids("calls"), cron="0 0 1 1 *", recipe_path=recipe,
                        **settings)["success"]
        after = calls()
        spent.append({k: after[k] - before.get(k, 0) for k in after if after[k] != before.get(k, 0)})
    assert spent[0] == spent[1] == {'drelk_temporal_request_duration_seconds_count{method="CreateSchedule"}': 1}


def test_without_metrics_port_there_is_no_listener_and_no_line(start_service):
    svc = start_service()
    svc.stop()
    assert not any(m.startswith("Metrics endpoint") for m in svc.err_messages())


def test_a_metrics_port_that_is_taken_ends_the_start_before_the_worker_polls(start_service):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        svc = start_service(extra_env={"METRICS_PORT": str(port)}, wait=False)
        assert svc.wait(timeout=30) == 1
    last = svc.err_messages()[-1]
    assert last.startswith(f"Failed to start metrics listener: cannot listen on port {port}"), last
    assert "Started Worker" not in svc.stdout()


@pytest.mark.parametrize("path", ["/", "/health", "/jobs"])
def test_the_listener_serves_only_metrics(start_service, path):
    port = free_port()
    start_service(extra_env={"METRICS_PORT": str(port)})
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10)
        raise AssertionError("answered")
    except urllib.error.HTTPError as e:
        assert e.code == 404
