"""Several service processes on one task queue: 300 runs started through three
processes against one dev server each complete exactly once, spread over the
processes. (A process stopped with SIGTERM in the middle of such a load is
bench/faults/scale_out_stop.sh, which uses the helpers here.)"""
import collections
import threading
import time
import uuid


from conftest import wait_for

PROCESSES = 3
RUNS_PER_JOB = 3
JOBS = 100  # 300 runs


class Marks:
    """What the executors did: one "<service pid> start|end <job>" line each."""

    def __init__(self, executors, sleep):
        self.path = executors.marks / "runs.log"
        self.path.touch()
        executors.use(f'echo "$PPID start $DRELK_JOB_ID" >> "{self.path}"\n'
                      f'sleep {sleep}\n'
                      f'echo "$PPID end $DRELK_JOB_ID" >> "{self.path}"\n'
                      'printf "session-%s\\n" "$DRELK_JOB_ID"')

    def lines(self):
        return [tuple(l.split(" ", 2)) for l in self.path.read_text().splitlines()]

    def by_pid(self, what):
        return collections.Counter(int(pid) for pid, kind, _ in self.lines() if kind == what)


def start_all(services, executors, job_ids, tag):
    """Creates JOBS jobs, each through one process, then starts RUNS_PER_JOB runs of
    each through its process, every round in a later second than the one before
    (manual run ids count seconds). Returns the run ids. The job_ids fixture
    deletes the schedules afterwards, whatever fails on the way."""
    recipe = executors.recipe()
    jobs = [job_ids(f"scale-{tag}") for _ in range(JOBS)]
    mine = [jobs[i::PROCESSES] for i in range(PROCESSES)]
    for svc, own in zip(services, mine):
        for job in own:
            assert svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=recipe)["success"]
    runs, errors = [], []
    lock = threading.Lock()

    def round_on(svc, own):
        for job in own:
            r = svc.jobs(action="run_now", job_id=job)
            with lock:
                (runs if r["success"] else errors).append(r.get("data", {}).get("session_id") or r["message"])

    for _ in range(RUNS_PER_JOB):
        threads = [threading.Thread(target=round_on, args=(svc, own)) for svc, own in zip(services, mine)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(1.0 - time.time() % 1.0 + 0.01)
    assert not errors, errors[:5]
    assert len(set(runs)) == JOBS * RUNS_PER_JOB
    return jobs, runs


def count(temporal, tag, status):
    out = temporal.json("workflow", "count", "--query",
                        f'WorkflowId STARTS_WITH "manual-scale-{tag}-" AND ExecutionStatus="{status}"')
    return int((out or {}).get("count", 0))  # protobuf JSON leaves a zero out


def test_three_processes_share_300_runs_and_each_completes_once(start_service, executors, temporal,
                                                                 job_ids):
    marks = Marks(executors, sleep=0.2)
    services = [start_service(name=f"p{i}") for i in range(PROCESSES)]
    tag = uuid.uuid4().hex[:8]
    jobs, runs = start_all(services, executors, job_ids, tag)

    wait_for(lambda: count(temporal, tag, "Completed") == len(runs), timeout=240, interval=1,
             what="all runs to complete")
    assert count(temporal, tag, "Failed") == 0
    ends = marks.by_pid("end")
    starts = marks.by_pid("start")
    assert sum(starts.values()) == len(runs), "an executor ran more than once for some run"
    assert sum(ends.values()) == len(runs)
    pids = {svc.proc.pid for svc in services}
    assert set(ends) == pids, f"runs per process: {dict(ends)}"
    print(f"executions per process: {dict(ends)}")
    for svc in services:
        svc.stop()
        assert svc.proc.returncode == 0
