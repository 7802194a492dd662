#!/usr/bin/env python3
"""List latency of the service at growing numbers of job schedules, with
describes in parallel (the default) and one at a time.

    listing.py PORT ERR_LOG SEQ_PORT SEQ_ERR_LOG RECIPE_PATH SIZE...

PORT is a service with its default describe concurrency, SEQ_PORT one with
DRELK_LIST_CONCURRENCY=1 against the same server; ERR_LOG and SEQ_ERR_LOG are
their process logs, where warning lines are counted. For each SIZE (ascending)
creates jobs bench-job-<i> concurrently through the service's create action
until SIZE exist (far-future cron, so none fires), waits until the listing
shows them all (the server's listing is eventually consistent), then prints
the median of a few list calls of each service. At 1,000 jobs it also runs
eight listings at once on the first. Ends with the verdict on the goals. Loopback
only; every wait is bounded.

With BENCH_SETTINGS=1 in the environment every job is created with every
setting (time zone, overlap, catch-up window, jitter, start and end, pause on
failure, max runs, timeout, retries), to compare listings with and without."""
import http.client
import json
import os
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

CRON = "0 0 1 1 *"
CREATORS = 16
LIST_CALLS = 5
SEQ_LIST_CALLS = 3
CONCURRENT_LISTINGS = 8
VISIBLE_WITHIN = 180.0  # seconds
WARNING = "Warning: Could not get detailed info for schedule"
SETTINGS = {"timezone": "Europe/Berlin", "overlap": "buffer_one", "catchup_window": "10m", "jitter": "30s",
            "start_at": "2026-01-01T00:00:00Z", "end_at": "2099-01-01T00:00:00Z", "pause_on_failure": True,
            "max_runs": 100, "timeout": "30m", "retries": 5} if os.environ.get("BENCH_SETTINGS") == "1" else {}


class Api:
    """One keep-alive connection to POST /jobs."""

    def __init__(self, port: int):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def post(self, body: dict) -> dict:
        self.conn.request("POST", "/jobs", json.dumps(body), {"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        data = resp.read()
        if resp.status != 200:
            raise RuntimeError(f"HTTP {resp.status}: {data[:200]!r}")
        return json.loads(data)


class Service:
    def __init__(self, port: int, err_log: str):
        self.port, self.err_log = port, err_log
        self.api = Api(port)

    def warnings(self) -> int:
        with open(self.err_log, errors="replace") as f:
            return sum(1 for line in f if WARNING in line)

    def timed_list(self, api=None) -> tuple:
        started = time.monotonic()
        r = (api or self.api).post({"action": "list"})
        return time.monotonic() - started, r.get("jobs", [])


def create_range(port: int, recipe: str, first: int, end: int, step: int) -> list:
    api = Api(port)
    failures = []
    for i in range(first, end, step):
        r = api.post({"action": "create", "job_id": f"bench-job-{i}", "cron": CRON, "recipe_path": recipe, **SETTINGS})
        if not r["success"]:
            failures.append(r["message"])
    return failures


def create(port: int, recipe: str, have: int, want: int) -> float:
    started = time.monotonic()
    with ThreadPoolExecutor(CREATORS) as pool:
        parts = [pool.submit(create_range, port, recipe, have + k, want, CREATORS) for k in range(CREATORS)]
        failures = [f for p in parts for f in p.result()]
    if failures:
        raise RuntimeError(f"{len(failures)} creates failed, first: {failures[0]}")
    return time.monotonic() - started


def undescribed(jobs: list) -> int:
    # Far-future cron: every job has a next run unless its description failed.
    return sum(1 for j in jobs if "next_run" not in j)


def wait_visible(svc: Service, size: int) -> bool:
    deadline = time.monotonic() + VISIBLE_WITHIN
    while True:
        _, jobs = svc.timed_list()
        if len(jobs) >= size:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.5)


def measure(svc: Service, calls: int) -> dict:
    before = svc.warnings()
    samples = [svc.timed_list() for _ in range(calls)]
    times = sorted(t for t, _ in samples)
    return {"median": statistics.median(times), "min": times[0], "max": times[-1], "calls": calls,
            "listed": min(len(j) for _, j in samples), "undescribed": max(undescribed(j) for _, j in samples),
            "warnings": svc.warnings() - before}


def concurrent(svc: Service, n: int) -> dict:
    apis = [Api(svc.port) for _ in range(n)]
    before = svc.warnings()
    started = time.monotonic()
    with ThreadPoolExecutor(n) as pool:
        results = list(pool.map(svc.timed_list, apis))
    return {"wall": time.monotonic() - started, "slowest": max(t for t, _ in results),
            "listed": [len(j) for _, j in results], "undescribed": sum(undescribed(j) for _, j in results),
            "warnings": svc.warnings() - before}


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.0f} ms"


def describe(label: str, m: dict) -> str:
    return (f"{label}: median {ms(m['median'])} (min {ms(m['min'])}, max {ms(m['max'])}, {m['calls']} calls), "
            f"{m['listed']} listed, {m['undescribed']} without details, {m['warnings']} warning lines")


def main() -> None:
    port, err, seq_port, seq_err, recipe = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    sizes = sorted(int(s) for s in sys.argv[6:])
    par, seq = Service(port, err), Service(seq_port, seq_err)
    have = 0
    results = {}
    print(f"jobs created with {'every setting' if SETTINGS else 'no settings'}")
    for size in sizes:
        took = create(port, recipe, have, size)
        print(f"{size} jobs: created {size - have} in {took:.1f} s")
        have = size
        if not wait_visible(par, size):
            print(f"  the listing did not show all {size} within {VISIBLE_WITHIN:.0f} s")
            continue
        p = measure(par, LIST_CALLS)
        s = measure(seq, SEQ_LIST_CALLS)
        results[size] = (p, s)
        print("  " + describe("parallel describes  ", p))
        print("  " + describe("one describe at once", s))
        print(f"  parallel / one at a time: {p['median'] / s['median']:.2f}")
        if size == 1000:
            c = concurrent(par, CONCURRENT_LISTINGS)
            results[(size, "parallel")] = c
            print(f"  {CONCURRENT_LISTINGS} listings at once: all answered in {ms(c['wall'])}, "
                  f"listed {min(c['listed'])}..{max(c['listed'])}, {c['undescribed']} jobs without details, "
                  f"{c['warnings']} warning lines")
        sys.stdout.flush()

    print("goals:")
    if 1 in results and 1000 in results:
        single, thousand = results[1][0]["median"], results[1000][0]["median"]
        ratio = thousand / (1000 * single)
        print(f"  1,000 jobs in {ms(thousand)} = {ratio:.2f}x the time of 1,000 single-job listings "
              f"({ms(single)} each): {'met' if ratio <= 0.4 else 'NOT met'} (at most 0.4x)")
    if 2500 in results:
        p = results[2500][0]
        whole = p["listed"] >= 2500 and p["warnings"] == 0 and p["undescribed"] == 0
        print(f"  2,500 jobs listed completely within the deadline: {'met' if whole else 'NOT met'} "
              f"(median {ms(p['median'])}, {p['warnings']} warning lines)")
    if (1000, "parallel") in results:
        c = results[(1000, "parallel")]
        whole = min(c["listed"]) >= 1000 and c["warnings"] == 0 and c["undescribed"] == 0
        print(f"  {CONCURRENT_LISTINGS} listings of 1,000 at once complete without warnings: "
              f"{'met' if whole else 'NOT met'}")


if __name__ == "__main__":
    main()
