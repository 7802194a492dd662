#!/usr/bin/env python3
"""A soak through restarts: clients create, list and run_now as the README says
(listing first after every restart of the service) while the service is stopped
(SIGTERM), killed (SIGKILL) and restarted, and the Temporal server is killed and
restarted, in turn. At the end every schedule is deleted, the runs drain, and it
prints what happened to every run that run_now answered as started, with a
verdict: each one must complete.

    soak.py [SECONDS] [CLIENTS]      default 240 s, 3 clients

Environment: DRELK_SERVICE_BINARY, TEMPORAL_CLI. Everything runs on loopback:
its own dev server (state in a file, so it survives its kills) and one service
process at a time on a fixed free port."""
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
from conftest import Executors, Service, Temporal, free_port, wait_for  # noqa: E402
from test_faults import OwnServer, all_runs, open_runs  # noqa: E402

FAULT_EVERY = 20.0  # seconds between faults
HEARTBEAT = "10s"   # so that runs whose service was killed are retried soon


class Soak:
    def __init__(self, tmp: Path, seconds: float, clients: int):
        self.tmp, self.seconds, self.clients = tmp, seconds, clients
        self.server = OwnServer(tmp).start()
        self.temporal = Temporal(self.server.address)
        self.executors = Executors(tmp)
        self.executors.use('sleep 0.$(($$ % 8)); printf "session-%s" "$DRELK_JOB_ID"')
        self.recipe = self.executors.recipe()
        self.port = free_port()
        self.lock = threading.Lock()  # guards everything below
        self.svc = None
        self.generation = 0  # service processes started so far
        self.jobs = []
        self.started = {}  # workflow id -> job, for run_now answers of success
        self.counts = {"create": 0, "list": 0, "run_now": 0, "refused": 0, "unanswered": 0}
        self.faults = []

    def start_service(self):
        env = dict(os.environ, PORT=str(self.port), TEMPORAL_ADDRESS=self.server.address, TZ="UTC",
                   DRELK_HEARTBEAT_TIMEOUT=HEARTBEAT,
                   PATH=f"{self.executors.dir}:{os.environ.get('PATH', '/usr/bin:/bin')}")
        with self.lock:
            self.generation += 1
            name = f"service{self.generation}"
        svc = Service(self.tmp, env, name).wait_ready(60)
        with self.lock:
            self.svc = svc

    def current(self):
        with self.lock:
            return self.svc, self.generation

    def client(self, n: int, stop: threading.Event):
        rng = random.Random(n)
        seen_generation = 0
        made = 0
        while not stop.is_set():
            svc, generation = self.current()
            try:
                if svc is None:
                    raise OSError("no service")
                if generation != seen_generation:
                    svc.jobs(action="list")  # after a restart, as the README says
                    seen_generation = generation
                    self.count("list")
                if made < 8:
                    job = f"soak-{n}-{made}"
                    answer = svc.jobs(action="create", job_id=job, cron="*/7 * * * * * *", recipe_path=self.recipe)
                    if answer["success"]:
                        made += 1
                        with self.lock:
                            self.jobs.append(job)
                    self.count("create")
                elif rng.random() < 0.1:
                    svc.jobs(action="list")
                    self.count("list")
                else:
                    job = f"soak-{n}-{rng.randrange(made)}"
                    answer = svc.jobs(action="run_now", job_id=job)
                    if answer["success"]:
                        with self.lock:
                            self.started[answer["data"]["session_id"]] = job
                        self.count("run_now")
                    else:
                        self.count("refused")
            except (OSError, ValueError, AssertionError):
                self.count("unanswered")
                time.sleep(0.2)
            time.sleep(rng.uniform(0.05, 0.3))

    def count(self, what):
        with self.lock:
            self.counts[what] += 1

    def fault(self, kind: str):
        svc, _ = self.current()
        t0 = time.monotonic()
        if kind == "server-kill":
            self.server.kill()
            time.sleep(5)
            self.server.start()
        else:
            with self.lock:
                self.svc = None
            svc.signal(signal.SIGTERM if kind == "service-stop" else signal.SIGKILL)
            svc.wait(60)
            self.start_service()
        self.faults.append((kind, time.monotonic() - t0))

    def run(self) -> int:
        self.start_service()
        stop = threading.Event()
        threads = [threading.Thread(target=self.client, args=(n, stop)) for n in range(self.clients)]
        for t in threads:
            t.start()
        kinds = ["service-stop", "service-kill", "server-kill"]
        end = time.monotonic() + self.seconds
        i = 0
        while time.monotonic() + FAULT_EVERY < end:
            time.sleep(FAULT_EVERY)
            self.fault(kinds[i % len(kinds)])
            i += 1
        time.sleep(max(0.0, end - time.monotonic()))
        stop.set()
        for t in threads:
            t.join()

        svc, _ = self.current()
        for job in self.jobs:
            svc.jobs(action="delete", job_id=job)
        wait_for(lambda: not open_runs(self.temporal), 300, interval=2, what="every run to close")
        runs = {w["execution"]["workflowId"]: w["status"].removeprefix("WORKFLOW_EXECUTION_STATUS_")
                for w in all_runs(self.temporal)}
        manual = [runs.get(wid, "MISSING") for wid in self.started]
        scheduled = [s for wid, s in runs.items() if wid.startswith("workflow-")]
        tally = lambda xs: {s: xs.count(s) for s in sorted(set(xs))}  # noqa: E731
        print(f"soak: {self.seconds:.0f} s, {self.clients} clients, {len(self.jobs)} jobs every 7 s, "
              f"heartbeat timeout {HEARTBEAT}")
        print("  faults: " + ", ".join(f"{k} ({d:.1f} s)" for k, d in self.faults))
        print(f"  requests answered: {self.counts}")
        print(f"  run_now answered started: {len(self.started)}; their runs: {tally(manual)}")
        print(f"  scheduled runs: {len(scheduled)}; {tally(scheduled)}")
        svc.stop()
        self.server.kill()
        ok = manual and all(s == "COMPLETED" for s in manual)
        print(f"verdict: {'PASS' if ok else 'FAIL'}: every run_now answered as started completed")
        return 0 if ok else 1


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 240.0
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory(prefix="drelk-soak.") as d:
        return Soak(Path(d), seconds, clients).run()


if __name__ == "__main__":
    conftest.BINARY = os.environ["DRELK_SERVICE_BINARY"]
    sys.exit(main())
