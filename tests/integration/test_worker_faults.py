"""The worker through faults, with the real binary and real processes: an
attempt past its deadline, the connection's credential kept from executors, a
stop that takes no new work while it drains, heartbeats through a slow
network, and a partition longer than the heartbeat timeout (a proxy between
service and server that slows down or stops forwarding)."""
import json
import os
import signal
import socket
import threading
import time
import urllib.request
import uuid

import pytest

from conftest import Temporal, event_type, free_port, start_run, structured_lines, wait_closed, wait_for
from fault_proxy import FaultProxy
from test_faults import alive, own_server  # noqa: F401  (own_server is a fixture)
from tls_proxy import SERVER_NAME, NginxGrpcProxy, Pki


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


def starts_of(path):
    """(job, pid, ...) of every executor start recorded in `path`."""
    return [line.split() for line in path.read_text().splitlines()] if path.exists() else []


@pytest.fixture
def proxy(temporal_address):
    p = FaultProxy(temporal_address).start()
    yield p
    p.stop()


def attempt_counter(port, outcome):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        text = r.read().decode()
    series = f'drelk_recipe_attempts_total{{outcome="{outcome}"}} '
    return next(float(l[len(series):]) for l in text.splitlines() if l.startswith(series))


def test_an_executor_past_its_deadline_fails_saying_so(start_service, executors, temporal, request):
    metrics_port = free_port()
    executors.use("echo working >&2; exec sleep 60")
    svc = start_service(extra_env={"DRELK_RECIPE_TIMEOUT": "2s", "METRICS_PORT": str(metrics_port)})
    wid = start_run(temporal, unique("deadline"), executors.recipe())
    request.addfinalizer(lambda: temporal.terminate(wid))

    evs = wait_closed(temporal, wid, timeout=40)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_FAILED"
    scheduled = next(e for e in evs if event_type(e) == "ACTIVITY_TASK_SCHEDULED")
    assert json.dumps(scheduled).find('"startToCloseTimeout": "2s"') >= 0, scheduled
    timed_out = [e for e in evs if event_type(e) == "ACTIVITY_TASK_TIMED_OUT"]
    assert timed_out and "START_TO_CLOSE" in json.dumps(timed_out[0]), evs[-4:]

    def said():
        lines = [m for level, m in structured_lines(svc.stdout()) if level == "ERROR" and
                 m.startswith("Recipe execution failed")]
        return lines if len(lines) == 3 else None
    for line in wait_for(said, 10, what="three attempts to end at their deadline"):
        assert "recipe execution failed: killed after 2s deadline" in line, line
    assert wait_for(lambda: attempt_counter(metrics_port, "timeout") == 3, 10, what="three timeouts counted")
    assert attempt_counter(metrics_port, "cancelled") == 0


def test_executors_never_see_the_api_key(start_service, executors, temporal, temporal_address, tmp_path):
    key = "key-" + uuid.uuid4().hex
    pki = Pki(tmp_path / "pki")
    nginx = NginxGrpcProxy(tmp_path / "nginx", temporal_address, pki, api_key=key).start()
    try:
        dump = executors.marks / "env"
        executors.use(f'env > {dump}; printf "session-%s" "$DRELK_JOB_ID"')
        start_service(address=nginx.address, extra_env={
            "TEMPORAL_API_KEY": key, "TEMPORAL_TLS_SERVER_CA_CERT_PATH": pki.path("ca.pem"),
            "TEMPORAL_TLS_SERVER_NAME": SERVER_NAME})
        job = unique("env")
        wid = start_run(temporal, job, executors.recipe())
        assert temporal.workflow_result(wid)["status"] == "COMPLETED"
        env = dump.read_text().splitlines()
        assert not [v for v in env if v.startswith("TEMPORAL_API_KEY=") or key in v]
        # The rest of the service's environment is passed on.
        assert f"TEMPORAL_TLS_SERVER_NAME={SERVER_NAME}" in env
        assert f"DRELK_JOB_ID={job}" in env
    finally:
        nginx.stop()


def test_sigterm_under_load_starts_no_executor_after_the_signal(start_service, executors, own_server):  # noqa: F811
    temporal = Temporal(own_server.address)
    starts = executors.marks / "starts"
    executors.use(f'echo "$DRELK_JOB_ID $$ $(date +%s.%N)" >> {starts}; sleep 1; printf "session-%s" "$DRELK_JOB_ID"')
    recipe = executors.recipe()
    svc = start_service(address=own_server.address)
    for i in range(4):
        assert svc.jobs(action="create", job_id=f"load-{i}", cron="* * * * * * *", recipe_path=recipe)["success"]
    wait_for(lambda: len(starts_of(starts)) >= 12, 30, interval=0.1, what="executors under way")

    # A request in progress keeps the HTTP drain open while the test watches.
    held = socket.create_connection(("127.0.0.1", svc.port))
    held.sendall(b"POST /jobs HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 64\r\n\r\n{")
    time.sleep(0.2)
    signalled = time.time()
    svc.signal(signal.SIGTERM)
    wait_for(lambda: "Received shutdown signal" in svc.err_messages(), 5, what="the signal to be taken")
    time.sleep(4)  # four seconds of schedules firing: nobody here takes their runs
    svc.signal(signal.SIGTERM)
    wait_for(lambda: "Received another shutdown signal; still stopping" in svc.err_messages(), 5,
             what="the second signal to be logged")
    assert svc.proc.poll() is None, "the drain ended before the held request"
    held.close()
    assert svc.wait() == 0

    # A task already on its way when the signal came may start within moments.
    late = [s for s in starts_of(starts) if float(s[2]) > signalled + 1.0]
    assert not late, late
    messages = svc.err_messages()
    order = ["Received shutdown signal", "Received another shutdown signal; still stopping",
             "Shutting down Temporal service...", "Temporal service stopped"]
    assert [m for m in messages if m in order] == order, messages
    for i in range(4):
        temporal.delete_schedule(f"drelk-job-load-{i}")


def test_a_signal_during_the_start_ends_in_an_orderly_stop(start_service, proxy):
    proxy.partition()  # the start waits for the server's first answers
    svc = start_service(wait=False, address=proxy.address)
    wait_for(lambda: "Starting Temporal service..." in svc.stderr(), 10, what="the start")
    time.sleep(0.3)
    svc.signal(signal.SIGTERM)
    time.sleep(0.5)
    assert svc.proc.poll() is None, svc.stderr()
    proxy.heal()
    assert svc.wait() == 0, svc.stderr()
    messages = svc.err_messages()
    assert messages[-3:] == ["Received shutdown signal", "Shutting down Temporal service...",
                             "Temporal service stopped"], messages


def test_heartbeats_of_20_attempts_through_a_slow_proxy_keep_every_attempt_alive(start_service, executors,
                                                                                  temporal, proxy):
    starts = executors.marks / "starts"
    executors.use(f'echo "$DRELK_JOB_ID $$" >> {starts}; sleep 10; printf "session-%s" "$DRELK_JOB_ID"')
    recipe = executors.recipe()
    # Every chunk arrives 0.4 s late each way: a heartbeat takes at least
    # 0.8 s, and 20 attempts need one each per second (a 3 s timeout).
    proxy.set_delay(0.4)
    svc = start_service(address=proxy.address, extra_env={"DRELK_HEARTBEAT_TIMEOUT": "3s"})
    runs = []
    try:
        runs += [start_run(temporal, unique(f"slow-{i}"), recipe) for i in range(20)]
        for wid in runs:
            evs = wait_closed(temporal, wid, timeout=90)
            assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED", evs[-3:]
    finally:
        for wid in runs:  # none left for the next test's worker
            temporal.terminate(wid)
    assert len(starts_of(starts)) == 20, "an attempt was given up and run again"
    assert "Activity attempt given up" not in svc.stdout()


def test_a_partition_longer_than_the_heartbeat_timeout_never_runs_a_run_twice_at_once(start_service, executors,
                                                                                     temporal, proxy, request):
    starts = executors.marks / "starts"
    # Long enough that every first attempt is still running when its
    # heartbeat timeout passes in the partition.
    executors.use(f'echo "$DRELK_JOB_ID $$" >> {starts}; sleep 12; printf "session-%s" "$DRELK_JOB_ID"')
    recipe = executors.recipe()
    svc = start_service(address=proxy.address, extra_env={"DRELK_HEARTBEAT_TIMEOUT": "4s"})
    jobs = [unique(f"part-{i}") for i in range(3)]
    runs = []
    request.addfinalizer(lambda: [temporal.terminate(wid) for wid in runs])  # none left for the next test
    runs += [start_run(temporal, job, recipe) for job in jobs]
    wait_for(lambda: len(starts_of(starts)) >= 3, 30, interval=0.1, what="every executor to start")

    most = {job: 0 for job in jobs}  # the most executors of one run seen alive at once
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            running = {}
            for job, pid in ((s[0], int(s[1])) for s in starts_of(starts)):
                running[job] = running.get(job, 0) + (1 if alive(pid) else 0)
            for job, n in running.items():
                if job in most:  # a leftover run of another test is not ours to judge
                    most[job] = max(most[job], n)
            time.sleep(0.02)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        time.sleep(1)
        proxy.partition()
        time.sleep(7)  # longer than the heartbeat timeout
        proxy.heal()
        for wid in runs:
            evs = wait_closed(temporal, wid, timeout=60)
            assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED", evs[-3:]
    finally:
        watching.set()
        watcher.join()
    assert all(n == 1 for n in most.values()), most
    # Each first attempt was given up during the partition and ran again.
    assert svc.stdout().count("Activity attempt given up") >= 3, svc.stdout()
    per_job = [sum(1 for s in starts_of(starts) if s[0] == job) for job in jobs]
    assert all(n >= 2 for n in per_job), per_job
