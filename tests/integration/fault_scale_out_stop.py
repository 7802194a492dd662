"""A process stopped with SIGTERM in the middle of a load shared by three
processes hands its killed attempts to the others, which finish them within
seconds, not at the attempts' 2-hour timeout. Run by
bench/faults/scale_out_stop.sh (slow for CI); the name keeps it out of the
integration suite's glob."""
import collections
import time
import uuid

from conftest import wait_for
from test_scale_out import PROCESSES, Marks, count, start_all


def test_a_process_stopped_during_the_load_hands_its_killed_attempts_to_the_others(
        start_service, executors, temporal, job_ids):
    marks = Marks(executors, sleep=3)
    services = [start_service(name=f"p{i}") for i in range(PROCESSES)]
    tag = uuid.uuid4().hex[:8]
    jobs, runs = start_all(services, executors, job_ids, tag)
    victim = services[-1]
    # Stop it while it runs executors of its own.
    wait_for(lambda: marks.by_pid("start")[victim.proc.pid] - marks.by_pid("end")[victim.proc.pid] > 0,
             timeout=60, interval=0.05, what="the victim to run executors")
    stopped_at = time.monotonic()
    victim.signal()
    assert victim.wait(timeout=45) == 0

    lines = marks.lines()
    killed = collections.Counter(job for pid, kind, job in lines if int(pid) == victim.proc.pid and kind == "start")
    killed.subtract(job for pid, kind, job in lines if int(pid) == victim.proc.pid and kind == "end")
    killed = +killed
    assert killed, "the victim had nothing running when it stopped"

    wait_for(lambda: count(temporal, tag, "Completed") == len(runs), timeout=240, interval=1,
             what="all runs to complete")
    finished_in = time.monotonic() - stopped_at
    assert count(temporal, tag, "Failed") == 0
    # Every killed attempt ran again, on another process, to its end.
    survivors = {svc.proc.pid for svc in services[:-1]}
    ends = marks.by_pid("end")
    assert set(ends) - {victim.proc.pid} == survivors
    assert sum(marks.by_pid("start").values()) == len(runs) + sum(killed.values())
    assert sum(ends.values()) == len(runs)
    print(f"{sum(killed.values())} attempts killed by the stop; all runs done {finished_in:.1f} s after SIGTERM")
    # Without a report of the killed attempts they would wait for their
    # 2-hour start-to-close timeout; with it, their retries start at once.
    assert finished_in < 180
