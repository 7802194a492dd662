#!/usr/bin/env python3
"""List latency of the service at growing numbers of job schedules.

    listing.py PORT RECIPE_PATH SIZE...

For each SIZE (ascending) creates jobs bench-job-<i> through the service's
create action until SIZE exist (far-future cron, so none fires), waits until
the listing shows them all (the server's listing is eventually consistent),
then prints the median of a few list calls. Loopback only; every wait is
bounded."""
import http.client
import json
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

CRON = "0 0 1 1 *"
CREATORS = 4
LIST_CALLS = 5
VISIBLE_WITHIN = 120.0  # seconds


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


def create_range(port: int, recipe: str, first: int, end: int, step: int) -> list:
    api = Api(port)
    failures = []
    for i in range(first, end, step):
        r = api.post({"action": "create", "job_id": f"bench-job-{i}", "cron": CRON, "recipe_path": recipe})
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


def timed_list(api: Api) -> tuple:
    started = time.monotonic()
    r = api.post({"action": "list"})
    return time.monotonic() - started, r.get("jobs", [])


def undescribed(jobs: list) -> int:
    # Far-future cron: every job has a next run unless its description failed.
    return sum(1 for j in jobs if "next_run" not in j)


def main() -> None:
    port, recipe, sizes = int(sys.argv[1]), sys.argv[2], sorted(int(s) for s in sys.argv[3:])
    api = Api(port)
    have = 0
    for size in sizes:
        created, took = size - have, create(port, recipe, have, size)
        have = size
        deadline = time.monotonic() + VISIBLE_WITHIN
        waited = time.monotonic()
        cut_short = 0  # jobs a waiting call listed without details: its deadline ran out
        while True:
            _, jobs = timed_list(api)
            cut_short = max(cut_short, undescribed(jobs))
            if len(jobs) >= size or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        waited = time.monotonic() - waited
        if len(jobs) < size:
            print(f"{size} jobs: the listing showed only {len(jobs)} after {VISIBLE_WITHIN:.0f} s")
            continue
        samples = [timed_list(api) for _ in range(LIST_CALLS)]
        times = sorted(t for t, _ in samples)
        missing = max(undescribed(jobs) for _, jobs in samples)
        print(f"{size} jobs: list median {statistics.median(times) * 1000:.0f} ms "
              f"(min {times[0] * 1000:.0f}, max {times[-1] * 1000:.0f}, {LIST_CALLS} calls); "
              f"created {created} in {took:.1f} s, "
              f"all listed {waited:.1f} s later"
              + (f"; {missing} jobs listed without details" if missing else "")
              + (f"; a call while waiting listed {cut_short} jobs without details" if cut_short else ""))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
