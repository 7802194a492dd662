#!/usr/bin/env python3
"""Runs through faults at a larger scale than the integration tests, with
figures: each case prints what it measured and a verdict line.

    faults.py server-restart [JOBS] [OUTAGE_S]   jobs firing every 2 s, server SIGKILLed
                                                 and restarted on the same database
    faults.py service-restart [RUNS]             SIGTERM with executors running, restart
    faults.py service-kill [RUNS]                SIGKILL with DRELK_HEARTBEAT_TIMEOUT=10s
    faults.py big-output [MIB]                   an executor printing MIB MiB on stdout
    faults.py partition [RUNS]                   30-45 s recipes, heartbeat timeout 10 s, two
                                                 25-s partitions by a proxy that stops forwarding

Environment: DRELK_SERVICE_BINARY (the binary), TEMPORAL_CLI. Uses the
integration tests' helpers (real processes, loopback only)."""
import os
import random
import signal
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "integration"))

import conftest  # noqa: E402
from conftest import Executors, Service, Temporal, free_port, start_run, wait_closed, wait_for, event_type  # noqa: E402
from test_faults import OwnServer, all_runs, alive, first_attempt_sleeps, open_runs, wait_started  # noqa: E402
from fault_proxy import FaultProxy  # noqa: E402


def service(tmp: Path, executors: Executors, address: str, name: str, extra=None) -> Service:
    env = dict(os.environ, PORT=str(free_port()), TEMPORAL_ADDRESS=address, TZ="UTC",
               PATH=f"{executors.dir}:{os.environ.get('PATH', '/usr/bin:/bin')}")
    env.update(extra or {})
    return Service(tmp, env, name).wait_ready()


def vm_hwm_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def verdict(ok: bool, what: str):
    print(f"verdict: {'PASS' if ok else 'FAIL'}: {what}")
    return 0 if ok else 1


def server_restart(tmp: Path, jobs=50, outage=10.0):
    server = OwnServer(tmp).start()
    temporal = Temporal(server.address)
    executors = Executors(tmp)
    starts = executors.marks / "starts"
    executors.use(f'echo "$DRELK_JOB_ID $$" >> {starts}; sleep 0.$(($$ % 9)); printf "session-%s" "$DRELK_JOB_ID"')
    recipe = executors.recipe()
    svc = service(tmp, executors, server.address, "service")
    try:
        names = [f"bench-{i}" for i in range(jobs)]
        for job in names:
            assert svc.jobs(action="create", job_id=job, cron="*/2 * * * * * *", recipe_path=recipe)["success"]
        time.sleep(10)
        server.kill()
        time.sleep(outage)
        server.start()
        back = time.monotonic()
        wait_for(lambda: "Polling for tasks resumed." in svc.stdout(), 60, interval=0.05, what="resume")
        resumed = time.monotonic() - back
        time.sleep(10)
        for job in names:
            svc.jobs(action="delete", job_id=job)
        drained_from = time.monotonic()
        wait_for(lambda: not open_runs(temporal), 300, interval=1, what="every run to close")
        drained = time.monotonic() - drained_from
        runs = all_runs(temporal)
        ids = [w["execution"]["workflowId"] for w in runs]
        completed = sum(w["status"] == "WORKFLOW_EXECUTION_STATUS_COMPLETED" for w in runs)
        execs = len(starts.read_text().splitlines())
        reported_late = svc.stdout().count("Failed to report activity outcome")
        print(f"server restart: {jobs} jobs every 2 s, {outage:.0f} s outage")
        print(f"  runs: {len(runs)}, completed {completed}, left open 0 (drained {drained:.1f} s after the deletes)")
        print(f"  duplicate workflow ids: {len(ids) - len(set(ids))}; executor starts: {execs}")
        print(f"  polling resumed {resumed:.2f} s after the server answered again")
        print(f"  reports given up: {reported_late}")
        return verdict(len(ids) == len(set(ids)) and execs == len(runs) and completed == len(runs),
                       "no run lost, none run twice")
    finally:
        svc.stop()
        server.kill()


def service_restart(tmp: Path, address: str, runs=20):
    temporal = Temporal(address)
    executors = Executors(tmp)
    first_attempt_sleeps(executors)
    recipe = executors.recipe()
    svc = service(tmp, executors, address, "first")
    jobs = [f"restart-{i}-{os.getpid()}" for i in range(runs)]
    wids = {j: start_run(temporal, j, recipe) for j in jobs}
    wait_started(executors, jobs)
    t0 = time.monotonic()
    svc.signal(signal.SIGTERM)
    status = svc.wait()
    stopped = time.monotonic() - t0
    t1 = time.monotonic()
    second = service(tmp, executors, address, "second")
    ready = time.monotonic() - t1
    try:
        closed = []
        for wid in wids.values():
            evs = wait_closed(temporal, wid, timeout=120)
            closed.append((time.monotonic() - t1, event_type(evs[-1])))
        last = max(t for t, _ in closed)
        ok = all(k == "WORKFLOW_EXECUTION_COMPLETED" for _, k in closed)
        print(f"service restart: {runs} executors running at SIGTERM")
        print(f"  stop took {stopped:.2f} s (exit status {status}); restart ready in {ready:.2f} s")
        print(f"  every run completed {last:.2f} s after the restart began (median "
              f"{sorted(t for t, _ in closed)[len(closed) // 2]:.2f} s)")
        return verdict(ok and status == 0 and last < 30, "runs finish within 30 s of a restart")
    finally:
        second.stop()


def service_kill(tmp: Path, address: str, runs=20):
    temporal = Temporal(address)
    executors = Executors(tmp)
    first_attempt_sleeps(executors)
    recipe = executors.recipe()
    extra = {"DRELK_HEARTBEAT_TIMEOUT": "10s"}
    svc = service(tmp, executors, address, "first", extra)
    jobs = [f"kill-{i}-{os.getpid()}" for i in range(runs)]
    wids = {j: start_run(temporal, j, recipe) for j in jobs}
    pids = wait_started(executors, jobs)
    time.sleep(4)
    svc.signal(signal.SIGKILL)
    svc.wait()
    t0 = time.monotonic()
    wait_for(lambda: not any(alive(p) for p in pids), 10, interval=0.05, what="executors to die")
    died = time.monotonic() - t0
    second = service(tmp, executors, address, "second", extra)
    try:
        last = 0.0
        for wid in wids.values():
            evs = wait_closed(temporal, wid, timeout=120)
            assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
            last = max(last, time.monotonic() - t0)
        print(f"service kill: {runs} executors running at SIGKILL, heartbeat timeout 10 s")
        print(f"  executors gone {died:.2f} s after the kill; every run completed {last:.1f} s after it")
        return verdict(last < 40, "runs finish within 40 s of the restart")
    finally:
        second.stop()


def big_output(tmp: Path, address: str, mib=200):
    temporal = Temporal(address)
    executors = Executors(tmp)
    executors.use(f"yes session | head -c {mib * 1024 * 1024}")
    recipe = executors.recipe()
    svc = service(tmp, executors, address, "service")
    try:
        before = vm_hwm_kib(svc.proc.pid)
        wid = start_run(temporal, "big", recipe)
        evs = wait_closed(temporal, wid, timeout=180)
        peak = vm_hwm_kib(svc.proc.pid)
        failure = str(evs[-1])
        print(f"big output: an executor printing {mib} MiB on stdout")
        print(f"  peak RSS (VmHWM) {before / 1024:.1f} MiB before, {peak / 1024:.1f} MiB after; run ended "
              f"{event_type(evs[-1])}")
        return verdict("recipe output exceeds" in failure and peak < 200 * 1024, "bounded memory, clear failure")
    finally:
        svc.stop()


def partition(tmp: Path, address: str, runs=10):
    """The partition of the issue that made one run's recipe run twice at once:
    every attempt the server gave up must stop before its retry starts."""
    temporal = Temporal(address)
    executors = Executors(tmp)
    starts = executors.marks / "starts"
    executors.use(f'echo "$DRELK_JOB_ID $$" >> {starts}; sleep $((30 + $$ % 16)); printf "session-%s" "$DRELK_JOB_ID"')
    recipe = executors.recipe()
    proxy = FaultProxy(address).start()
    svc = service(tmp, executors, proxy.address, "service", {"DRELK_HEARTBEAT_TIMEOUT": "10s"})
    most = {}
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            lines = starts.read_text().split("\n") if starts.exists() else []
            running = {}
            for job, pid in (l.split() for l in lines if l):
                running[job] = running.get(job, 0) + (1 if alive(int(pid)) else 0)
            for job, n in running.items():
                most[job] = max(most.get(job, 0), n)
            time.sleep(0.02)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        wids = [start_run(temporal, f"part-{i}-{os.getpid()}", recipe) for i in range(runs)]
        for _ in range(2):
            time.sleep(random.uniform(5, 15))
            proxy.partition()
            time.sleep(25)
            proxy.heal()
        outcomes = [event_type(wait_closed(temporal, wid, timeout=400)[-1]) for wid in wids]
    finally:
        watching.set()
        watcher.join()
        svc.stop()
        proxy.stop()
    executors_started = len(starts.read_text().splitlines())
    twice = sorted(job for job, n in most.items() if n > 1)
    completed = outcomes.count("WORKFLOW_EXECUTION_COMPLETED")
    print(f"partition: {runs} runs of 30-45 s recipes, heartbeat timeout 10 s, two 25-s partitions")
    print(f"  {completed} completed, {runs - completed} failed; {executors_started} executors started; "
          f"{svc.stdout().count('Activity attempt given up')} attempts given up by the worker")
    print(f"  runs with two executors alive at once: {len(twice)} {twice}")
    return verdict(not twice, "never two executors of one run at once")


def main():
    case = sys.argv[1] if len(sys.argv) > 1 else "all"
    args = [float(a) for a in sys.argv[2:]]
    with tempfile.TemporaryDirectory(prefix="drelk-faults.") as d:
        tmp = Path(d)
        if case == "server-restart":
            return server_restart(tmp, int(args[0]) if args else 50, args[1] if len(args) > 1 else 10.0)
        address = os.environ.get("TEMPORAL_ADDRESS")
        server = None
        if not address:
            shared = tmp / "shared"
            shared.mkdir()
            server = OwnServer(shared).start()
            address = server.address
        try:
            if case == "service-restart":
                return service_restart(tmp, address, int(args[0]) if args else 20)
            if case == "service-kill":
                return service_kill(tmp, address, int(args[0]) if args else 20)
            if case == "big-output":
                return big_output(tmp, address, int(args[0]) if args else 200)
            if case == "partition":
                return partition(tmp, address, int(args[0]) if args else 10)
            sys.exit(f"unknown case {case}")
        finally:
            if server:
                server.kill()


if __name__ == "__main__":
    conftest.BINARY = os.environ["DRELK_SERVICE_BINARY"]
    sys.exit(main())
