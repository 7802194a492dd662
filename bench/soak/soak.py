#!/usr/bin/env python3
"""A soak through restarts: clients create, list and run_now as the README says
(listing first after every restart of the service) while the service is stopped
(SIGTERM), killed (SIGKILL) and restarted, and the Temporal server is killed and
restarted, in turn. At the end every schedule is deleted, the runs drain, and it
prints what happened to every run that run_now answered as started, with a
verdict: each one must complete.

    soak.py [SECONDS] [CLIENTS]      default 240 s, 3 clients
    NOTIFY=1 soak.py ...             with notifications

With NOTIFY=1 a webhook receiver (the one of the notification tests, which
checks every signature with the `standardwebhooks` package) runs for the whole
soak, every service process reads a target file naming it (DRELK_NOTIFY_FILE),
and the jobs are made with notify=[target], notify_on="always". After the drain
the soak waits (bounded by NOTIFY_WAIT seconds, default: the soak's length
so far plus 180 s, at least 600 s) until every run that reached a final outcome
has had its event delivered, then prints per outcome the runs closed, the
events delivered, duplicates (one webhook-id more than once: allowed, delivery
is at least once) and runs missing an event, the requests whose signature did
not verify, and a second verdict: no run missing, no bad signature.

Environment: DRELK_SERVICE_BINARY, TEMPORAL_CLI, NOTIFY, NOTIFY_WAIT.
Everything runs on loopback: its own dev server (state in a file, so it
survives its kills), one service process at a time on a fixed free port, and
with NOTIFY=1 the receiver."""
import json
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
NOTIFY_CHILD = "drelk-notify-"  # the workflow id prefix of a run's notification child
TARGET = "soak"

# The final outcomes a run's workflow can tell of, with the event types each
# may be told as under notify_on "always" (a completion after a failed run of
# the same schedule is a recovery). A terminated or timed-out workflow runs no
# code of its own, so tells nothing.
TOLD = {"COMPLETED": {"run.completed", "run.recovered"}, "FAILED": {"run.failed", "run.timed_out"},
        "CANCELED": {"run.canceled"}}


def job_runs(executions):
    """The job runs among listed workflow executions: not notification children."""
    return [w for w in executions if not w["execution"]["workflowId"].startswith(NOTIFY_CHILD)]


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
        self.receiver = None
        self.notify_env = {}
        self.job_settings = {}
        if os.environ.get("NOTIFY", "") not in ("", "0"):
            # The test module holds the receiver; importing it needs pytest,
            # which the tools venv has.
            from test_notifications import SECRET, Receiver
            self.receiver = Receiver()
            targets = tmp / "notify.toml"
            targets.write_text(f'[[target]]\nname = "{TARGET}"\n'
                               f'url = "http://127.0.0.1:{self.receiver.port}/{TARGET}"\nsecret = "{SECRET}"\n')
            self.notify_env = {"DRELK_NOTIFY_FILE": str(targets)}
            self.job_settings = {"notify": [TARGET], "notify_on": "always"}

    def start_service(self):
        env = dict(os.environ, PORT=str(self.port), TEMPORAL_ADDRESS=self.server.address, TZ="UTC",
                   DRELK_HEARTBEAT_TIMEOUT=HEARTBEAT, **self.notify_env,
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
                    answer = svc.jobs(action="create", job_id=job, cron="*/7 * * * * * *", recipe_path=self.recipe,
                                      **self.job_settings)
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
        began = time.monotonic()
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
        wait_for(lambda: not [w for w in open_runs(self.temporal) if not w.startswith(NOTIFY_CHILD)], 300,
                 interval=2, what="every run to close")
        executions = job_runs(all_runs(self.temporal))
        runs = {w["execution"]["workflowId"]: w["status"].removeprefix("WORKFLOW_EXECUTION_STATUS_")
                for w in executions}
        manual = [runs.get(wid, "MISSING") for wid in self.started]
        scheduled = [s for wid, s in runs.items() if wid.startswith("workflow-")]
        tally = lambda xs: {s: xs.count(s) for s in sorted(set(xs))}  # noqa: E731
        print(f"soak: {self.seconds:.0f} s, {self.clients} clients, {len(self.jobs)} jobs every 7 s, "
              f"heartbeat timeout {HEARTBEAT}")
        print("  faults: " + ", ".join(f"{k} ({d:.1f} s)" for k, d in self.faults))
        print(f"  requests answered: {self.counts}")
        print(f"  run_now answered started: {len(self.started)}; their runs: {tally(manual)}")
        print(f"  scheduled runs: {len(scheduled)}; {tally(scheduled)}")
        ok = manual and all(s == "COMPLETED" for s in manual)
        told = True
        if self.receiver:
            told = self.check_notifications(executions, wait=self.notify_wait(began))
        svc.stop()
        self.server.kill()
        if self.receiver:
            self.receiver.close()
        print(f"verdict: {'PASS' if ok else 'FAIL'}: every run_now answered as started completed")
        if self.receiver:
            print(f"verdict: {'PASS' if told else 'FAIL'}: every run's final outcome was delivered, "
                  f"each signature verified")
        return 0 if ok and told else 1

    @staticmethod
    def notify_wait(began: float) -> float:
        """How long the deliveries get after the drain. An attempt lost to a
        fault fails at its time limit (45 s); the retries wait 10 s, 20 s, 40 s,
        ...: each wait is at most the time the delivery has already spent plus
        10 s, and none has spent longer than the soak so far."""
        if os.environ.get("NOTIFY_WAIT"):
            return float(os.environ["NOTIFY_WAIT"])
        return max(600.0, time.monotonic() - began + 180.0)

    def check_notifications(self, executions, wait: float) -> bool:
        """Waits until every run with a final outcome has had its event
        delivered, then prints the counts; whether none is missing or wrong and
        every request's signature verified."""
        closed = {}  # run id -> (workflow id, status)
        for w in executions:
            status = w["status"].removeprefix("WORKFLOW_EXECUTION_STATUS_")
            if status in TOLD:
                closed[w["execution"]["runId"]] = (w["execution"]["workflowId"], status)
        untold = sorted({w["status"].removeprefix("WORKFLOW_EXECUTION_STATUS_") for w in executions} - set(TOLD))

        def delivered():
            """webhook-id -> the events delivered under it (answered 2xx)."""
            by_id = {}
            for headers, event, status in self.receiver.requests(f"/{TARGET}"):
                if 200 <= status < 300:
                    by_id.setdefault(headers["webhook-id"], []).append(event)
            return by_id

        def missing():
            by_id = delivered()
            return [r for r in closed if f"{r}:{TARGET}" not in by_id]

        t0 = time.monotonic()
        last_note = t0
        while missing() and time.monotonic() - t0 < wait:
            if time.monotonic() - last_note >= 30:
                last_note = time.monotonic()
                print(f"  notifications: {len(missing())} of {len(closed)} runs not told yet, "
                      f"{last_note - t0:.0f} s of {wait:.0f} s", flush=True)
            time.sleep(2)
        waited = time.monotonic() - t0
        lost = missing()
        by_id = delivered()
        with self.receiver.lock:
            bad = list(self.receiver.refused)

        rows = {s: {"closed": 0, "delivered": 0, "duplicates": 0, "missing": 0} for s in TOLD}
        wrong = []  # events that do not tell their run's outcome as it closed
        for run_id, (wid, status) in closed.items():
            row = rows[status]
            row["closed"] += 1
            got = by_id.get(f"{run_id}:{TARGET}", [])
            row["delivered"] += len(got)
            row["duplicates"] += max(0, len(got) - 1)
            row["missing"] += 0 if got else 1
            for e in got:
                if e.get("run_id") != run_id or e.get("workflow_id") != wid or e.get("type") not in TOLD[status]:
                    wrong.append((run_id, wid, status, e))
        strays = [wid for wid in by_id if wid.removesuffix(f":{TARGET}") not in closed]

        print(f"  notifications (notify_on always, target {TARGET!r}): waited {waited:.0f} s after the drain "
              f"(bound {wait:.0f} s)")
        for status, row in rows.items():
            print(f"    {status.lower():9} runs closed {row['closed']:5}, events delivered {row['delivered']:5}, "
                  f"duplicates {row['duplicates']:3}, missing {row['missing']:3}")
        total = {k: sum(r[k] for r in rows.values()) for k in ("closed", "delivered", "duplicates", "missing")}
        print(f"    {'all':9} runs closed {total['closed']:5}, events delivered {total['delivered']:5}, "
              f"duplicates {total['duplicates']:3}, missing {total['missing']:3}")
        print(f"    bad signatures {len(bad)}, events not matching their run {len(wrong)}, "
              f"events for no closed run {len(strays)}"
              + (f"; runs that tell nothing (closed as {', '.join(untold)}) not counted" if untold else ""))
        if lost:
            print(f"  not told within {wait:.0f} s after the drain: {len(lost)} runs; their notification children:")
            for run_id in lost[:10]:
                self.show_child(run_id, closed[run_id][0])
        for what, items in (("bad signature", bad), ("not matching", wrong), ("for no closed run", strays)):
            for item in items[:5]:
                print(f"    {what}: {item}")
        return not lost and not bad and not wrong and not strays

    def show_child(self, run_id: str, wid: str):
        """One line on the notification child of a run that was not told."""
        child = f"{NOTIFY_CHILD}{run_id}"
        r = self.temporal.run("workflow", "describe", "--workflow-id", child, "-o", "json", check=False)
        if r.returncode != 0:
            # No child: the run's own first attempt was the whole delivery (or it never got that far).
            print(f"    {wid} (run {run_id}): no child {child} (the run delivers first itself): "
                  f"{r.stderr.strip()[:200]}")
            return
        d = json.loads(r.stdout)
        status = d.get("workflowExecutionInfo", {}).get("status", "?")
        pending = [{"target": a.get("activityId"), "state": a.get("state"), "attempt": a.get("attempt"),
                    "last failure": (a.get("lastFailure") or {}).get("message", "")[:200],
                    "next attempt": a.get("nextAttemptScheduleTime")}
                   for a in d.get("pendingActivities", [])]
        print(f"    {wid} (run {run_id}): child {status}, pending deliveries {pending}")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 240.0
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory(prefix="drelk-soak.") as d:
        return Soak(Path(d), seconds, clients).run()


if __name__ == "__main__":
    conftest.BINARY = os.environ["DRELK_SERVICE_BINARY"]
    sys.exit(main())
