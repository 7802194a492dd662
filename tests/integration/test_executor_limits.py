"""The service against executors that misbehave: one that prints far more than a
result may hold, and executors that are still running when the service is
killed. Runs are started and checked with the Temporal CLI."""
import os
import select
import signal
import time

from conftest import recipe_events, structured_lines, wait_for
from test_execution import attrs, event_type, start_run, wait_closed

LIMIT = 1048576


def peak_rss_kib(pid: int) -> int:
    """The process's peak resident set size (VmHWM) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/PID/status")


def test_output_over_the_bound_fails_every_attempt_in_bounded_memory(start_service, temporal, executors):
    recipe = executors.recipe()
    executors.use(f"head -c {200 << 20} /dev/zero | tr '\\0' x; echo")
    svc = start_service()
    idle_peak = peak_rss_kib(svc.proc.pid)
    wid = start_run(temporal, "printer", recipe)
    evs = wait_closed(temporal, wid, timeout=180)

    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_FAILED"
    cause = attrs(evs[-1])["failure"]["cause"]
    assert cause["message"] == f"recipe output exceeds {LIMIT} bytes"
    assert not cause["applicationFailureInfo"].get("nonRetryable", False)
    started = [attrs(e) for e in recipe_events(evs) if event_type(e) == "ACTIVITY_TASK_STARTED"]
    assert [s["attempt"] for s in started] == [3]  # the history keeps the last attempt's start
    described = temporal.describe_workflow(wid)
    assert described["workflowExecutionInfo"]["status"] == "WORKFLOW_EXECUTION_STATUS_FAILED"

    lines = [line for lvl, line in structured_lines(svc.stdout()) if lvl == "ERROR"]
    over = [line for line in lines if line.startswith("Recipe output exceeds limit ")]
    assert len(over) == 3, lines
    assert all(line.endswith(f"jobID printer limit {LIMIT}") for line in over)

    # Three attempts wrote 600 MiB in all; the service kept 1 MiB of each.
    peak = peak_rss_kib(svc.proc.pid)
    print(f"service peak RSS: {peak / 1024:.1f} MiB (idle {idle_peak / 1024:.1f} MiB)")
    assert peak < 200 * 1024, f"peak RSS {peak} KiB"


def test_executors_die_with_a_killed_service(start_service, temporal, executors):
    recipe = executors.recipe()
    marks = executors.marks
    executors.use(f'echo $$ > "{marks}/$DRELK_JOB_ID.tmp" && mv "{marks}/$DRELK_JOB_ID.tmp" "{marks}/$DRELK_JOB_ID.pid"\n'
                  "exec sleep 600")
    svc = start_service()
    jobs = [f"sleeper{i}" for i in range(5)]
    wids = [start_run(temporal, job, recipe) for job in jobs]
    pidfds = {}
    try:
        wait_for(lambda: all((marks / f"{job}.pid").exists() for job in jobs), 60, what="every executor to start")
        for job in jobs:
            pid = int((marks / f"{job}.pid").read_text())
            # A pidfd follows this very process, whoever reaps it.
            pidfds[pid] = os.pidfd_open(pid)

        svc.signal(signal.SIGKILL)
        assert svc.wait() == -signal.SIGKILL
        deadline = time.monotonic() + 5
        alive = []
        for pid, fd in pidfds.items():
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            if not poller.poll(max(0.0, deadline - time.monotonic()) * 1000):
                alive.append(pid)
        assert alive == [], f"executors still running 5 s after the service died: {alive}"
    finally:
        for fd in pidfds.values():
            try:
                signal.pidfd_send_signal(fd, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.close(fd)
        for wid in wids:
            temporal.terminate(wid)
