#!/usr/bin/env python3
"""List latency, completeness and the dev server's CPU per listing, at growing
numbers of job schedules: listings answered from the server's pages (the
default) against the former way, every job described, by an older binary on
the same server (FORMER_PORT 0: not compared).

    listing.py PORT ERR_LOG FORMER_PORT FORMER_ERR_LOG RECIPE_PATH DEV_PID SIZE...

PORT is a service with the default listing, FORMER_PORT one with every job
described; ERR_LOG and FORMER_ERR_LOG are their process logs, where warning
lines are counted; DEV_PID is the dev server's process, whose CPU time
(/proc/PID/stat) is read before and after each series of listings. For each
SIZE (ascending) creates jobs bench-job-<i> concurrently through the first
service's create action until SIZE exist (far-future cron, so none fires),
waits until the listing shows them all (the server's listing is eventually
consistent), then measures a series of list calls of each service. At 1,000
jobs it also runs twenty listings at once on the first. At the largest size a
fresh service (SERVICE, TEMPORAL_ADDRESS from the environment) lists once:
what a restart costs, its background describes included. Ends with the
verdict on the goals. Loopback only; every wait is bounded.

With BENCH_SETTINGS=1 in the environment every job is created with every
setting (time zone, overlap, catch-up window, jitter, start and end, pause on
failure, max runs, timeout, retries), to compare listings with and without."""
import http.client
import json
import math
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

CRON = "0 0 1 1 *"
CREATORS = 16
LIST_CALLS = 10
FORMER_LIST_CALLS = 3
CONCURRENT_LISTINGS = 20
VISIBLE_WITHIN = 120.0  # seconds
AFTER_RESTART = 30.0  # seconds of the dev server's CPU measured after a fresh service's first listing
WARNING = "Warning: Could not get detailed info for schedule"
SETTINGS = {"timezone": "Europe/Berlin", "overlap": "buffer_one", "catchup_window": "10m", "jitter": "30s",
            "start_at": "2026-01-01T00:00:00Z", "end_at": "2099-01-01T00:00:00Z", "pause_on_failure": True,
            "max_runs": 100, "timeout": "30m", "retries": 5} if os.environ.get("BENCH_SETTINGS") == "1" else {}
CLK_TCK = os.sysconf("SC_CLK_TCK")


class Api:
    """One keep-alive connection to POST /jobs."""

    def __init__(self, port: int):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def post(self, body: dict) -> dict:
        try:
            self.conn.request("POST", "/jobs", json.dumps(body), {"Content-Type": "application/json"})
            resp = self.conn.getresponse()
        except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
            # The service closed an idle keep-alive connection: once more on a new one.
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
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
        return time.monotonic() - started, r


def cpu_seconds(pid: int | None) -> float:
    """A process's CPU seconds so far; nan for no process (a backend not measured)."""
    if pid is None:
        return math.nan
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def nonnegative(seconds: float) -> float:
    """A CPU share, never below zero; nan (not measured) stays nan."""
    return seconds if math.isnan(seconds) else max(0.0, seconds)


def idle_rate(pid: int | None, seconds: float = 3.0) -> float:
    """The dev server's CPU seconds per second while nobody calls it."""
    if pid is None:
        return math.nan
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / seconds


def settle(pid: int, limit: float = 300.0) -> float:
    """Waits (at most `limit` s) until the dev server is quiet after the
    creates (each new schedule's first workflow tasks); its idle rate."""
    deadline = time.monotonic() + limit
    rate = idle_rate(pid, 2.0)
    while rate > 0.05 and time.monotonic() < deadline:
        rate = idle_rate(pid, 2.0)
    return rate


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
    # Far-future cron: every job has a next run unless its details are missing.
    return sum(1 for j in jobs if "next_run" not in j)


def wait_visible(svc: Service, size: int) -> bool:
    """Until a listing shows `size` jobs (a listing that runs out of its
    deadline shows fewer: then until VISIBLE_WITHIN has passed)."""
    deadline = time.monotonic() + VISIBLE_WITHIN
    while True:
        _, r = svc.timed_list()
        if len(r.get("jobs", [])) >= size:  # complete or not: measured below
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.5)


def measure(svc: Service, calls: int, dev_pid: int | None) -> dict:
    idle = idle_rate(dev_pid)
    before, cpu, started = svc.warnings(), cpu_seconds(dev_pid), time.monotonic()
    samples = [svc.timed_list() for _ in range(calls)]
    # The listings' own share: the idle rate over the series taken off.
    cpu = nonnegative(cpu_seconds(dev_pid) - cpu - idle * (time.monotonic() - started)) / calls
    times = sorted(t for t, _ in samples)
    jobs = [r.get("jobs", []) for _, r in samples]
    return {"median": statistics.median(times), "min": times[0], "max": times[-1], "calls": calls,
            "listed": min(len(j) for j in jobs), "undescribed": max(undescribed(j) for j in jobs),
            "complete": all(r.get("success") is True and "complete" not in r for _, r in samples),
            "warnings": svc.warnings() - before, "cpu": cpu}


def concurrent(svc: Service, n: int, dev_pid: int | None) -> dict:
    apis = [Api(svc.port) for _ in range(n)]
    idle = idle_rate(dev_pid)
    before, cpu = svc.warnings(), cpu_seconds(dev_pid)
    started = time.monotonic()
    with ThreadPoolExecutor(n) as pool:
        results = list(pool.map(svc.timed_list, apis))
    return {"wall": time.monotonic() - started, "slowest": max(t for t, _ in results),
            "listed": [len(r.get("jobs", [])) for _, r in results],
            "complete": all(r.get("success") is True and "complete" not in r for _, r in results),
            "undescribed": sum(undescribed(r.get("jobs", [])) for _, r in results),
            "warnings": svc.warnings() - before,
            "cpu": nonnegative(cpu_seconds(dev_pid) - cpu - idle * (time.monotonic() - started))}


def restart(dev_pid: int, size: int) -> str:
    """A fresh service's first listings: answered from the pages' memos, the
    kept jobs then described once in the background."""
    port = int(os.environ["FRESH_PORT"])
    err = os.environ["FRESH_ERR"]
    env = dict(os.environ, PORT=str(port))
    proc = subprocess.Popen([os.environ["SERVICE"]], env=env, stdout=subprocess.DEVNULL, stderr=open(err, "wb"))
    try:
        for _ in range(300):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
                conn.request("GET", "/health")
                if conn.getresponse().status == 200:
                    break
            except OSError:
                time.sleep(0.1)
        svc = Service(port, err)
        idle = cpu_seconds(dev_pid)
        time.sleep(5)
        idle = (cpu_seconds(dev_pid) - idle) / 5
        first, r = svc.timed_list()
        cpu = cpu_seconds(dev_pid)
        time.sleep(AFTER_RESTART)
        after = cpu_seconds(dev_pid) - cpu - idle * AFTER_RESTART
        second, r2 = svc.timed_list()
        return (f"fresh service at {size} jobs: first listing {ms(first)}, {len(r.get('jobs', []))} listed, "
                f"complete {r.get('complete', True)}; dev-server CPU in the {AFTER_RESTART:.0f} s after it "
                f"(background describes, idle {idle * 1000:.0f} ms/s taken off): {after:.2f} s; "
                f"a listing then: {ms(second)}, complete {r2.get('complete', True)}")
    finally:
        proc.terminate()
        proc.wait(30)


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.0f} ms"


def describe(label: str, m: dict) -> str:
    return (f"{label}: median {ms(m['median'])} (min {ms(m['min'])}, max {ms(m['max'])}, {m['calls']} calls), "
            f"{m['listed']} listed, complete {m['complete']}, {m['undescribed']} without next run, "
            f"{m['warnings']} warning lines"
            + ("" if math.isnan(m["cpu"]) else f"; dev-server CPU {m['cpu'] * 1000:.0f} ms per listing"))


def main() -> None:
    port, err, former_port, former_err, recipe = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4],
                                                  sys.argv[5])
    dev_pid = int(sys.argv[6])
    sizes = sorted(int(s) for s in sys.argv[7:])
    pages = Service(port, err)
    former = Service(former_port, former_err) if former_port else None  # an older binary, when given
    have = 0
    results = {}
    print(f"jobs created with {'every setting' if SETTINGS else 'no settings'}")
    for size in sizes:
        took = create(port, recipe, have, size)
        print(f"{size} jobs: created {size - have} in {took:.1f} s")
        have = size
        if not wait_visible(pages, size):
            print(f"  the listing did not show all {size} within {VISIBLE_WITHIN:.0f} s")
            continue
        print(f"  dev server idle again at {settle(dev_pid) * 1000:.0f} ms of CPU per second")
        p = measure(pages, LIST_CALLS if size <= 2500 else 3, dev_pid)
        print("  " + describe("from pages          ", p))
        sys.stdout.flush()
        f = measure(former, 1 if size > 2500 else FORMER_LIST_CALLS, dev_pid) if former else None
        results[size] = (p, f)
        if f:
            print("  " + describe("every job described ", f))
        if f and f["cpu"] > 0:
            print(f"  dev-server CPU per listing, pages / described: 1/{f['cpu'] / max(p['cpu'], 1e-3):.0f}")
        if size == 1000:
            c = concurrent(pages, CONCURRENT_LISTINGS, dev_pid)
            results[(size, "concurrent")] = c
            print(f"  {CONCURRENT_LISTINGS} listings at once: all answered in {ms(c['wall'])} (slowest "
                  f"{ms(c['slowest'])}), listed {min(c['listed'])}..{max(c['listed'])}, complete {c['complete']}, "
                  f"{c['warnings']} warning lines, dev-server CPU {c['cpu'] * 1000:.0f} ms in all")
        sys.stdout.flush()
    if "SERVICE" in os.environ and sizes:
        print(restart(dev_pid, have))

    print("goals:")
    for size, limit in ((1000, 0.5), (10000, 2.0)):
        if size in results:
            p = results[size][0]
            ok = p["complete"] and p["listed"] >= size and p["median"] <= limit
            print(f"  {size:,} jobs listed complete in {ms(p['median'])} (median): "
                  f"{'met' if ok else 'NOT met'} (at most {limit:g} s)")
    if 1000 in results and results[1000][1]:
        p, f = results[1000]
        ok = p["cpu"] * 20 <= f["cpu"]
        print(f"  dev-server CPU per listing of 1,000: {p['cpu'] * 1000:.0f} ms against {f['cpu'] * 1000:.0f} ms "
              f"every job described: {'met' if ok else 'NOT met'} (at most 1/20)")
    if (1000, "concurrent") in results:
        c = results[(1000, "concurrent")]
        ok = c["complete"] and min(c["listed"]) >= 1000 and c["slowest"] <= 3.0
        print(f"  {CONCURRENT_LISTINGS} listings of 1,000 at once, each complete within 3 s (dev server): "
              f"{'met' if ok else 'NOT met'}")


if __name__ == "__main__":
    main()
