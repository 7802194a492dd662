"""Drives chain pairs up-i -> down-i through the service and prints the
latency from each upstream's end to its downstream's executor start."""
import http.client
import json
import os
import statistics
import subprocess
import sys
import time
from datetime import datetime
from pathlib import Path

port, address, recipe, marks = int(sys.argv[1]), sys.argv[2], sys.argv[3], Path(sys.argv[4])
chains, rounds = int(sys.argv[5]), int(sys.argv[6])
CLI = os.environ["TEMPORAL_CLI"]
FAR_CRON = "0 0 1 1 *"


def jobs(**fields):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("POST", "/jobs", json.dumps(fields))
    answer = json.loads(conn.getresponse().read())
    conn.close()
    assert answer["success"], (fields, answer)
    return answer


def cli_json(*args):
    out = subprocess.run([CLI, *args, "--address", address, "-o", "json"], capture_output=True, text=True,
                         check=True, timeout=60).stdout
    return json.loads(out)


def close_time(workflow_id):
    info = cli_json("workflow", "describe", "--workflow-id", workflow_id)["workflowExecutionInfo"]
    return datetime.fromisoformat(info["closeTime"].replace("Z", "+00:00")).timestamp()


def mark(job, kind):
    """The `kind` time the job's (one) executor noted, once written."""
    found = [p for p in marks.glob(f"{job}.*") if not p.name.endswith(".tmp")]
    if not found:
        return None
    return float(dict(line.split() for line in found[0].read_text().splitlines())[kind])


def wait(predicate, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value is not None:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out")


def make_pairs(prefix, n):
    pairs = [(f"{prefix}-up-{i}", f"{prefix}-down-{i}") for i in range(n)]
    for up, down in pairs:
        jobs(action="create", job_id=up, cron=FAR_CRON, recipe_path=recipe)
        jobs(action="create", job_id=down, cron="", recipe_path=recipe, after=[{"job": up, "on": "success"}])
    # Every link visible to the listing the trigger reads.
    def listed():
        answer = jobs(action="list")
        ups = {up for up, _ in pairs}
        return True if sum(1 for j in answer.get("jobs", []) if j["id"] in ups and j.get("waited_by")) == n else None
    wait(listed)
    return pairs


def one_round(pairs):
    started = {}
    for up, _ in pairs:
        started[up] = jobs(action="run_now", job_id=up)["data"]["session_id"]
    from_exit, from_close = [], []
    for up, down in pairs:
        begun = wait(lambda: mark(down, "start"))
        from_exit.append(begun - wait(lambda: mark(up, "end")))
        from_close.append(begun - close_time(started[up]))
    return from_exit, from_close


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(0.99 * (len(values) - 1))))]


def report(name, from_exit, from_close):
    print(f"{name}: from the upstream executor's exit median {statistics.median(from_exit) * 1000:.0f} ms, "
          f"p99 {p99(from_exit) * 1000:.0f} ms; from the upstream run's close median "
          f"{statistics.median(from_close) * 1000:.0f} ms, p99 {p99(from_close) * 1000:.0f} ms "
          f"({len(from_exit)} chained runs)")


exits, closes = [], []
for r in range(rounds):
    e, c = one_round(make_pairs(f"single{r}", 1))
    exits += e
    closes += c
report(f"1 chain, {rounds} rounds", exits, closes)
report(f"{chains} chains at once", *one_round(make_pairs("many", chains)))
