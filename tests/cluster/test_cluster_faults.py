"""Faults of single parts of a self-hosted cluster, with real processes: a
frontend killed under load while the service holds both; history and matching
each killed with SIGKILL and restarted, and PostgreSQL restarted, under 20 jobs
firing every 2 s. Afterwards no run is left open, none failed, and every
run_now the service accepted has completed."""
import os
import signal
import threading
import time
import uuid

import pytest

from conftest import EVERY_2S, quick_executor, runs_since, wait_for

JOBS = 20


class RunNowLoop:
    """run_now on the jobs in turn, every `every` seconds, on a thread of its own,
    until stopped; remembers the runs the service accepted and the calls that failed."""

    def __init__(self, svc, jobs, every=0.5):
        self.svc, self.jobs, self.every = svc, jobs, every
        self.accepted, self.failed = [], []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        i = 0
        while not self._stop.wait(self.every):
            job = self.jobs[i % len(self.jobs)]
            i += 1
            try:
                answer = self.svc.jobs(action="run_now", job_id=job)
            except Exception as e:  # noqa: BLE001 - a failed call is what is counted
                self.failed.append(repr(e))
                continue
            if answer["success"]:
                self.accepted.append(answer["data"]["session_id"])
            else:
                self.failed.append(answer["message"])

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


@pytest.fixture
def job_names(temporal):
    """Makes JOBS job names "<prefix><tag>-<i>" with a tag of the test's own;
    their schedules are deleted afterwards, whatever happened."""
    made = []

    def make(prefix):
        tag = f"{prefix}{uuid.uuid4().hex[:8]}"
        jobs = [f"{tag}-{i}" for i in range(JOBS)]
        made.extend(jobs)
        return jobs
    yield make
    for job in made:
        temporal.delete_schedule(f"drelk-job-{job}")


def create_jobs(svc, executors, jobs):
    recipe = executors.recipe()
    for job in jobs:
        assert svc.jobs(action="create", job_id=job, cron=EVERY_2S, recipe_path=recipe)["success"]
    return jobs


def delete_jobs(svc, jobs):
    for job in jobs:
        answer = svc.jobs(action="delete", job_id=job)
        assert answer["success"], answer


def runs_of(temporal, jobs, since, status=None):
    """The runs of `jobs` (made by one job_names call) started since `since`."""
    tag = jobs[0].rsplit("-", 1)[0] + "-"
    return {w: s for w, s in runs_since(temporal, since, status).items() if tag in w}


def assert_recovered(temporal, jobs, since, accepted):
    """No run of `jobs` left open, none failed, every accepted run_now completed."""
    # Visibility follows the runs with a lag: wait until two listings 2 s
    # apart agree and show none running.
    seen = {}

    def settled():
        runs = runs_of(temporal, jobs, since)
        previous, seen["runs"] = seen.get("runs"), runs
        return runs if runs == previous and "RUNNING" not in runs.values() else None
    runs = wait_for(settled, 180, interval=2, what="every run to close")
    assert runs, "no run at all"
    not_completed = {w: s for w, s in runs.items() if s != "COMPLETED"}
    assert not not_completed, not_completed
    missing = [w for w in accepted if runs.get(w) != "COMPLETED"]
    assert not missing, f"accepted run_now not completed: {missing}"
    return runs


# Crash recovery on: an attempt handed out by a matching that died before the
# worker got it is retried after 10 s instead of the 2 h start-to-close timeout.
HEARTBEATS = {"DRELK_HEARTBEAT_TIMEOUT": "10s"}


@pytest.mark.parametrize("part", ["history", "matching", "postgres"])
def test_part_killed_and_restarted_under_firing_schedules(part, cluster, start_service, temporal, executors,
                                                          job_names):
    quick_executor(executors)
    svc = start_service(extra_env=HEARTBEATS)
    since = time.time()
    jobs = create_jobs(svc, executors, job_names(part[:4]))
    with RunNowLoop(svc, jobs) as manual:
        time.sleep(6)
        # PostgreSQL is restarted the way an operator would: a fast shutdown.
        cluster.kill(part, signal.SIGINT if part == "postgres" else signal.SIGKILL)
        time.sleep(8)
        cluster.start()
        back = time.time()
        # Scheduled runs go on after the restart.
        wait_for(lambda: any(s == "COMPLETED" for w, s in runs_of(temporal, jobs, back + 1).items()
                             if w.startswith("workflow-")), 60, interval=1, what="scheduled runs after the restart")
    delete_jobs(svc, jobs)
    runs = assert_recovered(temporal, jobs, since, manual.accepted)
    print(f"{part}: {len(runs)} runs completed, {len(manual.accepted)} run_now accepted, "
          f"{len(manual.failed)} refused during the outage")


def test_frontend_killed_under_load(cluster, start_service, temporal, executors, job_names):
    """Two services given both frontends; one frontend dies. Each service
    answers at most one call with a failure, and runs go on."""
    quick_executor(executors)
    frontends = cluster.frontends
    assert len(frontends) == 2
    services = [start_service(extra_env=HEARTBEATS, name=f"service{i}") for i in range(2)]
    # Each service polls and calls through both frontends.
    for svc in services:
        ports = {int(a.rsplit(":", 1)[1]) for a in frontends}
        wait_for(lambda: ports <= connected_ports(svc.proc.pid), 20, interval=0.2, what="connections to both")
    since = time.time()
    # Each service creates (and so knows the recipe of) the half it asks runs of.
    jobs = job_names("front")
    for i, svc in enumerate(services):
        create_jobs(svc, executors, jobs[i::2])
    loops = [RunNowLoop(svc, jobs[i::2], every=0.25) for i, svc in enumerate(services)]
    listers = [ListLoop(svc) for svc in services]
    for loop in loops + listers:
        loop.__enter__()
    try:
        time.sleep(6)
        cluster.kill("frontend0")  # the one the cluster names as its own address, too
        killed = time.time()
        time.sleep(12)
    finally:
        for loop in loops + listers:
            loop.__exit__()
    # Runs went on after the kill, scheduled and manual alike.
    after = runs_of(temporal, jobs, killed + 2)
    assert any(w.startswith("workflow-") for w in after), after
    assert any(w.startswith("manual-") for w in after), after
    for i, svc in enumerate(services):
        failed = loops[i].failed + listers[i].failed
        assert len(failed) <= 1, (i, failed)
    delete_jobs(services[0], jobs)
    accepted = [w for loop in loops for w in loop.accepted]
    runs = assert_recovered(temporal, jobs, since, accepted)
    print(f"frontend: {len(runs)} runs completed, {len(accepted)} run_now accepted, "
          f"{sum(len(l.accepted) for l in listers)} listings answered; failed calls "
          f"{[len(l.failed) + len(r.failed) for l, r in zip(listers, loops)]}")


class ListLoop(RunNowLoop):
    """list every half second, until stopped."""

    def __init__(self, svc):
        super().__init__(svc, [None])

    def _run(self):
        while not self._stop.wait(self.every):
            try:
                answer = self.svc.jobs(action="list")
            except Exception as e:  # noqa: BLE001
                self.failed.append(repr(e))
                continue
            (self.accepted if answer["success"] else self.failed).append(answer.get("message"))


def connected_ports(pid) -> set:
    """Remote loopback ports of the established TCP connections of `pid`."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("tcp", "tcp6"):  # gRPC's sockets are IPv6 ones, with IPv4 addresses mapped
        for line in open(f"/proc/{pid}/net/{table}").read().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "01" and fields[9] in inodes:  # ESTABLISHED
                ports.add(int(fields[2].split(":")[1], 16))
    return ports
