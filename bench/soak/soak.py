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

Modes, each added by its variable, any of them together:

LOGS=1 checks run output: the executor writes numbered lines to both streams
(each naming its pid), a third of the jobs fail an attempt now and then and
are retried (retries 8), and every job keeps its logs for the whole soak
(log_retention). After the drain every attempt of every closed run is read
back with `logs` (each attempt 1..attempts): it must be there, its chunks in
order with consistent offsets, the lines its own, all of them once the
executor has ended (`complete`, size > 0); an attempt left without its end
must have been running in a process the soak SIGKILLed, and hold a prefix of
its lines. Every file of the local store is parsed record by record (CRCs,
begin first, chunk offsets, nothing after the end): no record may be torn.
Executor starts are counted against the attempts found. LOG_STORE=s3 does the
same with the shared S3 store (a SeaweedFS that scripts/s3.sh starts; the
files check then has no files to read).

LATESLOW=1 (sets NOTIFY=1) checks run.late and run.slow: every job has
late_after (LATE_AFTER, 3 s) and slow_after (15 s; 2 s for a quarter of the
jobs, whose executor first sleeps 5 s), and the service stays down LATE_GAP
(8 s) at each stop and kill, so that firings fall due while no worker polls.
After the drain each scheduled run whose first attempt began more than
LATE_AFTER + 1 s after its nominal time must have had its run.late delivered
(webhook id <run id>-late:<target>), and each run whose recipe was still
running 1 s past slow_after its run.slow; none may be told of a run that
started its first attempt 1 s before the bound, or closed 1 s before it. It
prints the runs expected and told, those missed, those told but not expected
(runs between are not counted either way), and the delivery delay from the
moment (nominal time + late_after, run start + slow_after, or the end of the
outage the moment fell in) to the receiver: verdict none missed, each within
10 s. A run whose recipe was scheduled again after a retry waited past
late_after is on time (its first attempt started) but its later attempts
reuse the first ones' numbers: it is counted apart.

CHAINS=1 adds a chain of three jobs: chain-a every 10 s, chain-b after
chain-a, chain-c after chain-b (on success; overlap buffer_all, so that a
trigger while the downstream runs is not skipped). At the end chain-a is
paused and the runs drain; then each completed run of chain-a must be named
in the triggered_by (history) of exactly one chained run of chain-b, and so
on down the chain, or be counted once with a later run of its job (both
ended before the chained run started: the gate keeps the latest). Verdict: 0
chained runs lost, 0 doubled. It also prints how many distinct
DRELK_TRIGGERED_BY values the downstream executors saw.

CLIENT_PAUSE="LEAST,MOST" sets the seconds each client waits between
requests (default 0.05,0.3; with LATESLOW 0.5,1.5, so that on a dev server
the worker keeps up with the runs and their notification children and the
delays measure delivery, not a backlog).

Environment: DRELK_SERVICE_BINARY, TEMPORAL_CLI, NOTIFY, NOTIFY_WAIT, LOGS,
LOG_STORE, LATESLOW, CHAINS, CLIENT_PAUSE. Everything runs on loopback: its own dev server
(state in a file, so it survives its kills), one service process at a time on
a fixed free port (its run output in the soak's directory), with NOTIFY=1 the
receiver and with LOG_STORE=s3 the S3 server."""
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "integration"))

import conftest  # noqa: E402
from conftest import Executors, Service, Temporal, free_port, wait_for  # noqa: E402
from test_faults import OwnServer, all_runs  # noqa: E402

import logcheck  # noqa: E402

FAULT_EVERY = 20.0  # seconds between faults
HEARTBEAT = "10s"   # so that runs whose service was killed are retried soon
NOTIFY_CHILD = "drelk-notify-"  # the workflow id prefix of a run's notification child
TARGET = "soak"
JOB_WORKFLOW = "DrelkJobWorkflow"


def flag(name: str) -> bool:
    return os.environ.get(name, "") not in ("", "0")


LOG_STORE = os.environ.get("LOG_STORE", "")
LOGS = flag("LOGS") or LOG_STORE == "s3"
LATESLOW = flag("LATESLOW")
CHAINS = flag("CHAINS")
NOTIFY = flag("NOTIFY") or LATESLOW
LATE_AFTER = 3.0    # seconds, every job's late_after in LATESLOW mode
SLOW_AFTER = {True: 2.0, False: 15.0}  # seconds, by whether the job's name ends in -slow
SLOW_SLEEP = 5      # seconds a -slow job's executor sleeps first
LATE_GAP = float(os.environ.get("LATE_GAP", "8"))  # seconds the service stays down at a stop or kill (LATESLOW)
BOUND_MARGIN = 1.0  # runs this close to a late or slow bound are not counted either way
# Seconds a client waits between requests (least, most): CLIENT_PAUSE="0.5,1.5".
# LATESLOW's default is slower, so that the worker keeps up with the runs and
# their notification children on a dev server and a delay measures delivery.
PAUSE = tuple(float(x) for x in os.environ.get("CLIENT_PAUSE", "0.5,1.5" if LATESLOW else "0.05,0.3").split(","))
CHAIN = ["chain-a", "chain-b", "chain-c"]

# The final outcomes a run's workflow can tell of, with the event types each
# may be told as under notify_on "always" (a completion after a failed run of
# the same schedule is a recovery). A terminated or timed-out workflow runs no
# code of its own, so tells nothing.
TOLD = {"COMPLETED": {"run.completed", "run.recovered"}, "FAILED": {"run.failed", "run.timed_out"},
        "CANCELED": {"run.canceled"}}


def job_runs(executions):
    """The job runs among listed workflow executions: not notification
    children, nor anything else that is not a job's run."""
    return [w for w in executions if not w["execution"]["workflowId"].startswith(NOTIFY_CHILD)
            and w.get("type", {}).get("name", JOB_WORKFLOW) == JOB_WORKFLOW]


def open_job_runs(temporal):
    listed = temporal.json("workflow", "list", "--query", f'ExecutionStatus="Running" AND WorkflowType="{JOB_WORKFLOW}"',
                           "--limit", "100000") or []
    return [w["execution"]["workflowId"] for w in listed if not w["execution"]["workflowId"].startswith(NOTIFY_CHILD)]


def status_of(w) -> str:
    return w["status"].removeprefix("WORKFLOW_EXECUTION_STATUS_")


def seconds_of(text: str) -> float:
    """An RFC 3339 time (any fraction, Z or an offset) as Unix seconds."""
    from datetime import datetime
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$", text)
    if not m:
        raise ValueError(f"not a time: {text!r}")
    base = datetime.fromisoformat(m.group(1) + (m.group(3).replace("Z", "+00:00")))
    return base.timestamp() + (float(m.group(2)) if m.group(2) else 0.0)


def bound(value: float, limit: float):
    """True past `limit` by more than BOUND_MARGIN, False short of it by as
    much, None between."""
    if value > limit + BOUND_MARGIN:
        return True
    if value < limit - BOUND_MARGIN:
        return False
    return None


def strings(value):
    """Every text inside a JSON value."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings(v)


def figures(xs) -> str:
    if not xs:
        return "none"
    xs = sorted(xs)
    p95 = xs[min(len(xs) - 1, int(0.95 * len(xs)))]
    return f"median {statistics.median(xs):.2f} s, p95 {p95:.2f} s, max {xs[-1]:.2f} s (n={len(xs)})"


class Soak:
    def __init__(self, tmp: Path, seconds: float, clients: int):
        self.tmp, self.seconds, self.clients = tmp, seconds, clients
        self.server = OwnServer(tmp).start()
        self.temporal = Temporal(self.server.address)
        self.executors = Executors(tmp)
        self.writes = LOGS or LATESLOW or CHAINS  # the executor that writes both streams
        if self.writes:
            self.executors.use(logcheck.executor_script(self.executors.marks, SLOW_SLEEP))
        else:
            self.executors.use('sleep 0.$(($$ % 8)); printf "session-%s" "$DRELK_JOB_ID"')
        self.recipe = self.executors.recipe()
        self.log_env = {"DRELK_LOG_DIR": str(tmp / "logs")}
        self.s3_dir = None
        if LOG_STORE == "s3":
            self.s3_dir = tmp / "s3"
            subprocess.run([str(REPO / "scripts" / "s3.sh"), "start", str(self.s3_dir)], check=True,
                           stdout=subprocess.DEVNULL, timeout=300)
            endpoint = (self.s3_dir / "endpoint").read_text().strip()
            bucket = (self.s3_dir / "bucket").read_text().strip()
            self.log_env = {"DRELK_LOG_STORE": f"s3://{bucket}/soak?endpoint={endpoint}",
                            "DRELK_LOG_STORE_CREDENTIALS": str(self.s3_dir / "credentials")}
        self.killed = []  # pids of the service processes SIGKILLed
        self.outages = []  # (from, to) Unix seconds: no service process, or no server
        self.replaced = []  # run ids whose store's attempt 1 is not their first attempt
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
        self.first_seen = {}  # webhook id -> when the receiver first accepted it (Unix seconds)
        if NOTIFY:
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
                   DRELK_HEARTBEAT_TIMEOUT=HEARTBEAT, **self.notify_env, **self.log_env,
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
                    job, settings = self.job_of(n, made)
                    answer = svc.jobs(action="create", job_id=job, cron="*/7 * * * * * *", recipe_path=self.recipe,
                                      **settings)
                    if answer["success"]:
                        made += 1
                        with self.lock:
                            self.jobs.append(job)
                    self.count("create")
                elif rng.random() < 0.1:
                    svc.jobs(action="list")
                    self.count("list")
                else:
                    job = self.job_of(n, rng.randrange(made))[0]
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
            time.sleep(rng.uniform(*PAUSE))

    def job_of(self, n: int, made: int):
        """Client n's job number `made`: its name and its settings."""
        settings = dict(self.job_settings)
        suffix = ""
        if LOGS and made % 3 == 1:
            suffix = "-flaky"
            settings["retries"] = 8
        if LATESLOW and made % 4 == 2:
            suffix = "-slow"
        if LATESLOW:
            settings["late_after"] = f"{LATE_AFTER:g}s"
            settings["slow_after"] = f"{SLOW_AFTER[suffix == '-slow']:g}s"
        if self.writes:
            settings["log_retention"] = "100000 runs"
        return f"soak-{n}-{made}{suffix}", settings

    def count(self, what):
        with self.lock:
            self.counts[what] += 1

    def fault(self, kind: str):
        svc, _ = self.current()
        t0 = time.monotonic()
        down = time.time()
        if kind == "server-kill":
            self.server.kill()
            time.sleep(5)
            self.server.start()
            self.outages.append((down, time.time()))
        else:
            with self.lock:
                self.svc = None
            if kind == "service-kill":
                self.killed.append(svc.proc.pid)
            svc.signal(signal.SIGTERM if kind == "service-stop" else signal.SIGKILL)
            svc.wait(60)
            if LATESLOW:
                time.sleep(LATE_GAP)  # firings fall due with no worker polling
            self.start_service()
            self.outages.append((down, time.time()))
        self.faults.append((kind, time.monotonic() - t0))

    def run(self) -> int:
        began = time.monotonic()
        self.start_service()
        if CHAINS:
            self.make_chain()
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
        if CHAINS:
            svc.jobs(action="pause", job_id=CHAIN[0])
        for job in self.jobs:
            svc.jobs(action="delete", job_id=job)
        wait_for(lambda: not open_job_runs(self.temporal), 300, interval=2, what="every run to close")
        if CHAINS:
            time.sleep(5)  # a chained run started by the last upstream run to close
            wait_for(lambda: not open_job_runs(self.temporal), 300, interval=2, what="every run to close")
        executions = job_runs(all_runs(self.temporal))
        chained = self.chained_runs(svc) if CHAINS else {}
        for job in reversed(CHAIN if CHAINS else []):
            svc.jobs(action="delete", job_id=job)
        runs = {w["execution"]["workflowId"]: status_of(w) for w in executions}
        manual = [runs.get(wid, "MISSING") for wid in self.started]
        scheduled = [s for wid, s in runs.items() if wid.startswith("workflow-")]
        tally = lambda xs: {s: xs.count(s) for s in sorted(set(xs))}  # noqa: E731
        print(f"soak: {self.seconds:.0f} s, {self.clients} clients, {len(self.jobs)} jobs every 7 s, "
              f"heartbeat timeout {HEARTBEAT}")
        print("  faults: " + ", ".join(f"{k} ({d:.1f} s)" for k, d in self.faults))
        print(f"  requests answered: {self.counts}")
        print(f"  run_now answered started: {len(self.started)}; their runs: {tally(manual)}")
        print(f"  scheduled runs: {len(scheduled)}; {tally(scheduled)}")
        took = [seconds_of(w["closeTime"]) - seconds_of(w["startTime"]) for w in executions if w.get("closeTime")]
        print(f"  runs open (start to close): {figures(took)}")
        ok = manual and all(s == "COMPLETED" for s in manual)
        verdicts = [(ok, "every run_now answered as started completed")]
        attempts = {}
        if self.writes:
            attempts = self.read_attempts(svc, executions, chained)
        if LOGS:
            verdicts += self.check_logs(executions, attempts)
        elif self.writes:
            starts = self.executors.marks / "starts"
            executed = len(starts.read_text().splitlines()) if starts.exists() else 0
            logged = sum(isinstance(a, dict) for _, answers in attempts.values() for a in answers)
            print(f"  run output: executor starts {executed}, attempt logs found {logged}")
        if CHAINS:
            verdicts.append((self.check_chains(executions, chained), "no chained run lost, none doubled"))
        if self.receiver:
            expected = self.expected_late_slow(executions, attempts) if LATESLOW else {}
            told, timely = self.check_notifications(executions, expected, wait=self.notify_wait(began))
            verdicts.append((told, "every run's final outcome was delivered, each signature verified"))
            if LATESLOW:
                verdicts.append((timely, "every run.late and run.slow expected was delivered, each within 10 s "
                                         "of its moment (or of the end of the outage it fell in)"))
        svc.stop()
        self.server.kill()
        if self.receiver:
            self.receiver.close()
        if self.s3_dir:
            subprocess.run([str(REPO / "scripts" / "s3.sh"), "stop", str(self.s3_dir)], check=False, timeout=60)
        for good, what in verdicts:
            print(f"verdict: {'PASS' if good else 'FAIL'}: {what}")
        return 0 if all(good for good, _ in verdicts) else 1

    # --- jobs and their runs ---

    def job_for(self, wid: str, chained: dict):
        """The job a run's workflow id belongs to, or None."""
        if wid in chained:
            return chained[wid]["job"]
        for prefix in ("manual-", "workflow-"):
            if wid.startswith(prefix):
                rest = wid[len(prefix):]
                known = [j for j in self.jobs + CHAIN if rest.startswith(j + "-")]
                return max(known, key=len) if known else None
        return None

    def read_attempts(self, svc, executions, chained):
        """Every attempt's `logs` answer of every closed job run: run id ->
        (job, [answer or the refusal's message, attempt 1 first])."""
        out = {}
        for w in executions:
            wid, rid = w["execution"]["workflowId"], w["execution"]["runId"]
            job = self.job_for(wid, chained)
            if job is None or status_of(w) == "RUNNING":
                continue
            last = svc.jobs(action="logs", job_id=job, workflow_id=wid, run_id=rid)
            if not last.get("success"):
                out[rid] = (job, [last.get("message", str(last))])
                continue
            answers = []
            for n in range(1, last["data"]["attempt"]):
                a = svc.jobs(action="logs", job_id=job, workflow_id=wid, run_id=rid, attempt=n)
                # An attempt that never started its executor (its worker was
                # stopping as it came) has no log: counted against the executor starts.
                answers.append(a["data"] if a.get("success") else None)
            out[rid] = (job, answers + [last["data"]])
        return out

    # --- run output ---

    def check_logs(self, executions, attempts):
        """Prints what every attempt's log held and what the store's files
        did; the verdicts."""
        status = {w["execution"]["runId"]: status_of(w) for w in executions}
        tally = {"runs": 0, "attempts": 0, "complete": 0, "cut by a SIGKILL": 0, "cut otherwise": 0,
                 "ended by a signal": 0, "failed and retried": 0, "never started": 0, "missing": 0, "wrong": 0,
                 "bytes": 0}
        problems = []
        killed = [str(p) for p in self.killed]
        for rid, (job, answers) in attempts.items():
            tally["runs"] += 1
            for i, a in enumerate(answers):
                if a is None:
                    tally["never started"] += 1
                    continue
                if isinstance(a, str):
                    tally["missing"] += 1
                    problems.append(f"{job} run {rid} attempt {i + 1}: {a}")
                    continue
                tally["attempts"] += 1
                tally["bytes"] += a.get("size", 0)
                last = i == len(answers) - 1
                found, complete = logcheck.attempt_problems(job, a, last, status[rid] == "COMPLETED")
                if complete:
                    tally["complete"] += 1
                    if a.get("signal") is not None:
                        tally["ended by a signal"] += 1
                    elif a.get("exit_code") == 1:
                        tally["failed and retried"] += 1
                elif any(re.search(rf"(^|\D){p}(\D|$)", a.get("process", "")) for p in killed):
                    tally["cut by a SIGKILL"] += 1
                else:
                    tally["cut otherwise"] += 1
                    found.append(f"not complete, ran in {a.get('process')!r}, no process the soak killed")
                if found:
                    tally["wrong"] += 1
                    problems.append(f"{job} run {rid} attempt {i + 1}: {'; '.join(found)}")
        starts = self.executors.marks / "starts"
        executed = len(starts.read_text().splitlines()) if starts.exists() else 0
        store = "S3 (shared)" if self.s3_dir else "local directory"
        print(f"  run output ({store}): {tally}")
        print(f"    executor starts {executed}, attempts with a log {tally['attempts']}")
        files_ok = True
        if not self.s3_dir:
            files, torn = logcheck.check_files(self.tmp / "logs")
            print(f"    store files: {files}")
            for t in torn[:10]:
                print(f"    torn: {t}")
            files_ok = not torn and files["files"] == tally["attempts"]
        for p in problems[:15]:
            print(f"    {p}")
        every = tally["missing"] == 0 and tally["wrong"] == 0 and executed == tally["attempts"] and tally["runs"] > 0
        return [(every, "every closed run's every attempt has its log, its own lines in order; an attempt not "
                        "complete only where a SIGKILL cut it"),
                (files_ok, "no torn log file (every record checks, offsets consistent)" if not self.s3_dir
                 else "run output read from the shared store")]


    # --- chains ---

    def make_chain(self):
        svc, _ = self.current()
        settings = {k: v for k, v in self.job_settings.items()}
        if self.writes:
            settings["log_retention"] = "100000 runs"
        made = svc.jobs(action="create", job_id=CHAIN[0], cron="@every 10s", recipe_path=self.recipe, **settings)
        assert made["success"], made
        for up, job in zip(CHAIN, CHAIN[1:]):
            made = svc.jobs(action="create", job_id=job, cron="", recipe_path=self.recipe, overlap="buffer_all",
                            after=[{"job": up, "on": "success"}], **settings)
            assert made["success"], made

    def chained_runs(self, svc):
        """The chained runs of the chain's downstream jobs, as `history` tells
        them: workflow id -> {job, run_id, triggered_by (the upstream runs'
        workflow and run ids it names)}."""
        out = {}
        for job in CHAIN[1:]:
            token = None
            while True:
                fields = {"limit": 100, **({"page_token": token} if token else {})}
                answer = svc.jobs(action="history", job_id=job, **fields)
                assert answer["success"], answer
                for r in answer["data"]["runs"]:
                    if r.get("kind") == "chained":
                        out[r["workflow_id"]] = {"job": job, "run_id": r["run_id"],
                                                 "triggered_by": set(strings(r.get("triggered_by")))}
                token = answer["data"].get("next_page_token")
                if not token:
                    break
        return out

    def check_chains(self, executions, chained) -> bool:
        """Each completed upstream run is named by exactly one chained run of
        the job after it, or counted once with a later one; prints the figures."""
        by_wid = {w["execution"]["workflowId"]: w for w in executions}
        runs_of = {job: [] for job in CHAIN}
        for w in executions:
            wid = w["execution"]["workflowId"]
            job = chained[wid]["job"] if wid in chained else self.job_for(wid, {})
            if job in runs_of:
                runs_of[job].append(w)
        starts = self.executors.marks / "starts"
        seen = {}  # job -> the DRELK_TRIGGERED_BY values its executors were given
        for line in (starts.read_text().splitlines() if starts.exists() else []):
            parts = line.split(" ", 2)
            if parts[0] in CHAIN[1:]:
                seen.setdefault(parts[0], set()).add(parts[2].strip() if len(parts) > 2 else "")
        ok = True
        print(f"  chain {' -> '.join(CHAIN)} ({CHAIN[0]} @every 10s, each after the one before on success):")
        kinds = {job: {} for job in CHAIN}
        for job, ws in runs_of.items():
            for w in ws:
                wid = w["execution"]["workflowId"]
                kind = "chained" if wid in chained else ("manual" if wid.startswith("manual-") else "scheduled")
                kinds[job][kind] = kinds[job].get(kind, 0) + 1
        for up, down in zip(CHAIN, CHAIN[1:]):
            downs = [(wid, c) for wid, c in chained.items() if c["job"] == down]
            done = [w for w in runs_of[up] if status_of(w) == "COMPLETED"]
            named, doubled, coalesced, lost = 0, [], [], []
            for w in done:
                ids = {w["execution"]["workflowId"], w["execution"]["runId"]}
                by = [wid for wid, c in downs if c["triggered_by"] & ids]
                if len(by) == 1:
                    named += 1
                elif len(by) > 1:
                    doubled.append((w["execution"]["workflowId"], by))
                elif self.counted_with_a_later_one(w, runs_of[up], downs, by_wid):
                    coalesced.append(w["execution"]["workflowId"])
                else:
                    lost.append(w["execution"]["workflowId"])
            statuses = {}
            for wid, _ in downs:
                st = status_of(by_wid[wid]) if wid in by_wid else "NOT ON THE SERVER"
                statuses[st] = statuses.get(st, 0) + 1
            told = {wid for wid, _ in downs}
            executor_told = seen.get(down, set())
            named_by_history = {",".join(sorted(c["triggered_by"])) for _, c in downs}
            print(f"    {up} -> {down}: {up} runs completed {len(done)}; {down} chained runs {len(told)} {statuses}; "
                  f"upstream runs named once {named}, twice or more {len(doubled)}, counted once with a later one "
                  f"{len(coalesced)}, lost {len(lost)}; distinct DRELK_TRIGGERED_BY seen by {down}'s executors "
                  f"{len(executor_told)} (history names {len(named_by_history)})")
            for item in (doubled + lost)[:5]:
                print(f"      {item}")
            ok = ok and not doubled and not lost and bool(done)
        print(f"    runs by kind: {kinds}")
        return ok

    @staticmethod
    def counted_with_a_later_one(upstream, ups, downs, by_wid) -> bool:
        """Whether a chained run that started after `upstream` closed names
        an upstream run that closed no earlier (the gate keeps the latest run
        of each upstream, so two that end before the chained run starts count
        once)."""
        closed = seconds_of(upstream["closeTime"])
        later = {i for w in ups if w.get("closeTime") and seconds_of(w["closeTime"]) >= closed
                 for i in (w["execution"]["workflowId"], w["execution"]["runId"])}
        return any(c["triggered_by"] & later and wid in by_wid and seconds_of(by_wid[wid]["startTime"]) >= closed
                   for wid, c in downs)

    # --- late and slow runs ---

    def expected_late_slow(self, executions, attempts):
        """webhook id -> (kind, run id, moment, expected) for each closed run
        of the soak's jobs: expected True (past the bound by more than
        BOUND_MARGIN), False (short of it by as much), None (too close to tell)."""
        out = {}
        for w in executions:
            rid, wid = w["execution"]["runId"], w["execution"]["workflowId"]
            if rid not in attempts or not w.get("closeTime"):
                continue
            job, answers = attempts[rid]
            start, close = seconds_of(w["startTime"]), seconds_of(w["closeTime"])
            # Slow: the recipe still running at the moment (its last attempt
            # ended past it), or not: the run closed before it. A run whose
            # recipe ended before the moment but which closed after it (the
            # outcome's workflow task or its notification came late) may be
            # told either way.
            slow_after = SLOW_AFTER[job.endswith("-slow")]
            last = answers[-1] if answers and isinstance(answers[-1], dict) else {}
            ended = seconds_of(last["ended_at"]) if last.get("ended_at") else close
            slow = bound(ended - start, slow_after)
            if slow is False and bound(close - start, slow_after) is not False:
                slow = None
            out[f"{rid}-slow:{TARGET}"] = ("slow", rid, start + slow_after, slow)
            nominal = re.search(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)$", wid)
            first = next((a for a in answers if isinstance(a, dict)), None)
            if wid.startswith("workflow-") and nominal and first:
                began = seconds_of(first["started_at"])
                at = seconds_of(nominal.group(1))
                late = bound(began - at, LATE_AFTER)
                if late and self.rescheduled_after_an_attempt(wid, rid):
                    late = None
                    self.replaced.append(rid)
                out[f"{rid}-late:{TARGET}"] = ("late", rid, at + LATE_AFTER, late)
        return out

    def rescheduled_after_an_attempt(self, wid: str, rid: str) -> bool:
        """Whether the run's recipe was scheduled again after a retry waited
        past late_after in the queue, an attempt having started before: the
        run was on time, and its later scheduling's attempts are numbered
        from 1 again, so the store's attempt 1 is not the run's first."""
        history = self.temporal.json("workflow", "show", "--workflow-id", wid, "--run-id", rid) or {}
        events = history.get("events", [])
        scheduled = [e for e in events if e.get("eventType", "").endswith("ACTIVITY_TASK_SCHEDULED")]
        timed_out = [e for e in events if e.get("eventType", "").endswith("ACTIVITY_TASK_TIMED_OUT")]
        return len(scheduled) > 1 and any(
            e.get("activityTaskTimedOutEventAttributes", {}).get("failure", {}).get("cause") for e in timed_out)

    def check_late_slow(self, expected, by_id) -> bool:
        """Prints per kind the runs expected late or slow, told, missed, told
        though not expected, and the delivery delays; whether none was
        missed and each came within 10 s of its moment."""
        ok = True
        for kind in ("late", "slow"):
            rows = {k: v for k, v in expected.items() if v[0] == kind}
            want = [k for k, v in rows.items() if v[3] is True]
            told = [k for k in want if k in by_id]
            missed = [k for k in want if k not in by_id]
            unexpected = [k for k, v in rows.items() if v[3] is False and k in by_id]
            near = [k for k, v in rows.items() if v[3] is None]
            delays = [self.first_seen[k] - rows[k][2] for k in told if k in self.first_seen]
            # A moment in an outage can be told only once the outage ends.
            after = [self.first_seen[k] - self.after_outage(rows[k][2]) for k in told if k in self.first_seen]
            noticed = [seconds_of(by_id[k][0]["noticed_at"]) - rows[k][2] for k in told if by_id[k][0].get("noticed_at")]
            late_ones = [d for d in after if d > 10]
            print(f"    run.{kind}: runs expected {len(want)}, told {len(told)}, missed {len(missed)}; told though "
                  f"not expected {len(unexpected)}; within {BOUND_MARGIN:g} s of the bound (not counted) {len(near)}")
            print(f"      delivered after the moment: {figures(delays)}")
            print(f"      after the moment or the end of the outage it fell in: {figures(after)}; "
                  f"over 10 s: {len(late_ones)}")
            print(f"      noticed after the moment (noticed_at): {figures(noticed)}")
            for k in missed[:5]:
                print(f"      missed: {k} ({rows[k]})")
            if kind == "late" and self.replaced:
                print(f"      on time, scheduled again after a retry waited past late_after (not counted; the later "
                      f"scheduling's attempts reuse the numbers, and their logs the names, of the first): "
                      f"{len(self.replaced)}")
            ok = ok and not missed and not late_ones
        return ok

    def after_outage(self, moment: float) -> float:
        """`moment`, or the end of the outage it fell in."""
        for down, up in self.outages:
            if down <= moment <= up:
                return up
        return moment

    @staticmethod
    def notify_wait(began: float) -> float:
        """How long the deliveries get after the drain. An attempt lost to a
        fault fails at its time limit (45 s); the retries wait 10 s, 20 s, 40 s,
        ...: each wait is at most the time the delivery has already spent plus
        10 s, and none has spent longer than the soak so far."""
        if os.environ.get("NOTIFY_WAIT"):
            return float(os.environ["NOTIFY_WAIT"])
        return max(600.0, time.monotonic() - began + 180.0)

    def check_notifications(self, executions, expected, wait: float):
        """Waits until every run with a final outcome has had its event
        delivered (and each run.late and run.slow `expected`), then prints the
        counts; whether none is missing or wrong and every request's signature
        verified, and whether the late and slow events came as expected."""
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

        awaited = [k for k, v in expected.items() if v[3] is True]

        def missing():
            by_id = delivered()
            return [r for r in closed if f"{r}:{TARGET}" not in by_id] + [k for k in awaited if k not in by_id]

        t0 = time.monotonic()
        last_note = t0
        while missing() and time.monotonic() - t0 < wait:
            if time.monotonic() - last_note >= 30:
                last_note = time.monotonic()
                print(f"  notifications: {len(missing())} of {len(closed)} runs not told yet, "
                      f"{last_note - t0:.0f} s of {wait:.0f} s", flush=True)
            time.sleep(2)
        waited = time.monotonic() - t0
        by_id = delivered()
        lost = [r for r in closed if f"{r}:{TARGET}" not in by_id]
        with self.receiver.lock:
            bad = list(self.receiver.refused)
            self.first_seen = dict(self.receiver.first_seen)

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
        def run_of(webhook_id):
            """The run an event's webhook id names (late and slow events carry a suffix)."""
            return re.sub(r"-(late|slow)$", "", webhook_id.removesuffix(f":{TARGET}"))
        outcome_ids = {k: v for k, v in by_id.items() if not re.search(rf"-(late|slow):{TARGET}$", k)}
        strays = [wid for wid in by_id if run_of(wid) not in closed]
        by_id, all_ids = outcome_ids, by_id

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
        timely = self.check_late_slow(expected, all_ids) if LATESLOW else True
        return not lost and not bad and not wrong and not strays, timely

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
    d = tempfile.mkdtemp(prefix="drelk-soak.")
    status = Soak(Path(d), seconds, clients).run()
    if status == 0:
        shutil.rmtree(d, ignore_errors=True)
    else:
        print(f"kept for a look: {d} (the server's database, the service logs, the run output)")
    return status


if __name__ == "__main__":
    conftest.BINARY = os.environ["DRELK_SERVICE_BINARY"]
    sys.exit(main())
