"""Runs through faults, with real processes: the Temporal server killed and
restarted under firing schedules, the service stopped or killed mid-run and
started again. Each run must finish, exactly once, without waiting for the
activity's two-hour timeout."""
import json
import os
import signal
import subprocess
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

from conftest import CLI, Temporal, alive, event_type, free_port, start_run, wait_closed, wait_for


class OwnServer:
    """A dev server of the test's own, with its state in a file so that it
    survives a SIGKILL and a restart on the same port."""

    def __init__(self, tmp: Path):
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.db = tmp / "temporal.db"
        self.log = tmp / "server.log"
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            [CLI, "server", "start-dev", "--headless", "--ip", "127.0.0.1", "--port", str(self.port),
             "--ui-port", str(free_port()), "--db-filename", str(self.db), "--log-level", "error",
             "--dynamic-config-value", "frontend.enableServerVersionCheck=false"],
            stdout=open(self.log, "ab"), stderr=subprocess.STDOUT, start_new_session=True)
        def healthy():
            r = subprocess.run([CLI, "operator", "cluster", "health", "--address", self.address],
                               capture_output=True, timeout=10)
            return r.returncode == 0
        wait_for(healthy, 60, interval=0.2, what="dev server")
        return self

    def kill(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


@pytest.fixture
def own_server(tmp_path):
    server = OwnServer(tmp_path).start()
    yield server
    if server.proc.poll() is None:
        server.kill()


def open_runs(temporal):
    """Workflow ids of the runs still open on the server."""
    listed = temporal.json("workflow", "list", "--query", 'ExecutionStatus="Running"', "--limit", "100000") or []
    return [w["execution"]["workflowId"] for w in listed]


def all_runs(temporal):
    return temporal.json("workflow", "list", "--limit", "100000") or []


def test_server_killed_and_restarted_under_firing_schedules(start_service, executors, own_server):
    """Results finished during the outage reach the server once it is back:
    no run is left open, none ran twice."""
    temporal = Temporal(own_server.address)
    starts = executors.marks / "starts"
    executors.use(f'echo "$DRELK_JOB_ID $$" >> {starts}; sleep 0.$(($$ % 9)); printf "session-%s" "$DRELK_JOB_ID"')
    recipe = executors.recipe()
    svc = start_service(address=own_server.address)
    jobs = [f"fault-{i}" for i in range(10)]
    for job in jobs:
        assert svc.jobs(action="create", job_id=job, cron="*/2 * * * * * *", recipe_path=recipe)["success"]

    time.sleep(6)
    killed = datetime.now(timezone.utc)
    own_server.kill()
    time.sleep(8)
    own_server.start()
    wait_for(lambda: "Polling for tasks resumed." in svc.stdout(), 30, interval=0.1, what="worker to resume")
    resumed = datetime.now(timezone.utc)
    time.sleep(6)
    for job in jobs:
        assert svc.jobs(action="delete", job_id=job)["success"]

    wait_for(lambda: not open_runs(temporal), 90, interval=1, what="every run to close")
    runs = all_runs(temporal)
    ids = [w["execution"]["workflowId"] for w in runs]
    assert len(ids) == len(set(ids)), "a workflow id was started twice"
    assert all(w["status"] == "WORKFLOW_EXECUTION_STATUS_COMPLETED" for w in runs), \
        [w for w in runs if w["status"] != "WORKFLOW_EXECUTION_STATUS_COMPLETED"]
    executor_starts = starts.read_text().splitlines()
    assert len(executor_starts) == len(runs), "an attempt was run again"
    # Runs went on on both sides of the outage. How many depends on the
    # machine: a firing while the job's last run is still going is skipped
    # (the overlap rule), and under load runs take longer.
    started = [datetime.fromisoformat(w["startTime"]) for w in runs]
    assert any(t < killed for t in started), "no run before the server was killed"
    assert any(t > resumed for t in started), "no run after polling resumed"
    assert len(runs) > 10
    out = svc.stdout()
    # One line when an outage starts and one when it ends, not one per poll.
    assert 1 <= out.count("Failed to poll for task") == out.count("Polling for tasks resumed.") <= 2, out


def first_attempt_sleeps(executors):
    """Executors that sleep on a job's first attempt (recording their pid) and
    succeed at once on a later one."""
    marks = executors.marks
    executors.use(f'if [ -e {marks}/"$DRELK_JOB_ID" ]; then printf "done-%s" "$DRELK_JOB_ID"; '
                  f'else echo $$ > {marks}/"$DRELK_JOB_ID"; exec sleep 600; fi')


def wait_started(executors, jobs):
    def pids():
        files = [executors.marks / j for j in jobs]
        if not all(f.exists() and f.read_text().strip() for f in files):
            return None
        return [int(f.read_text()) for f in files]
    return wait_for(pids, 60, interval=0.1, what="every executor to start")


def pending_attempt_failure(temporal, workflow_id):
    pending = (temporal.describe_workflow(workflow_id) or {}).get("pendingActivities") or []
    return pending[0].get("lastFailure", {}).get("message") if pending else None


def test_stop_reports_killed_attempts_and_a_restart_finishes_them(start_service, temporal, executors):
    first_attempt_sleeps(executors)
    recipe = executors.recipe()
    svc = start_service()
    jobs = [f"stop-{i}-{os.getpid()}" for i in range(5)]
    runs = {job: start_run(temporal, job, recipe) for job in jobs}
    wait_started(executors, jobs)

    stopping = time.monotonic()
    svc.signal(signal.SIGTERM)
    assert svc.wait() == 0
    assert time.monotonic() - stopping < 10
    # The server heard of every killed attempt before the process ended.
    for wid in runs.values():
        message = pending_attempt_failure(temporal, wid)
        assert message and message.startswith("recipe execution failed"), message

    start_service(name="restarted")
    restarted = time.monotonic()
    for job, wid in runs.items():
        evs = wait_closed(temporal, wid, timeout=max(1, 30 - (time.monotonic() - restarted)))
        assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED"


def test_killed_service_leaves_no_executor_and_heartbeats_bring_runs_back(start_service, temporal, executors):
    first_attempt_sleeps(executors)
    recipe = executors.recipe()
    settings = {"DRELK_HEARTBEAT_TIMEOUT": "10s"}
    svc = start_service(extra_env=settings)
    jobs = [f"kill-{i}-{os.getpid()}" for i in range(3)]
    runs = {job: start_run(temporal, job, recipe) for job in jobs}
    pids = wait_started(executors, jobs)
    time.sleep(4)  # a heartbeat or more reaches the server

    svc.signal(signal.SIGKILL)
    svc.wait()
    wait_for(lambda: not any(alive(p) for p in pids), 5, what="executors to die with the service")

    start_service(name="restarted", extra_env=settings)
    restarted = time.monotonic()
    for job, wid in runs.items():
        evs = wait_closed(temporal, wid, timeout=max(1, 40 - (time.monotonic() - restarted)))
        assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
        scheduled = next(e for e in evs if event_type(e) == "ACTIVITY_TASK_SCHEDULED")
        assert json.dumps(scheduled).find("heartbeatTimeout") >= 0
