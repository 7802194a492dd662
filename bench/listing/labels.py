"""Driver of labels.sh: creates the jobs through the service (many clients at
once), waits for the server's visibility to show them all, then times each
listing (median of seven) and prints them side by side."""
import concurrent.futures
import http.client
import json
import statistics
import subprocess
import sys
import threading
import time

PORT, ADDRESS, CLI, RECIPE, JOBS = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
RUNS = 7
local = threading.local()


def post(body):
    conn = getattr(local, "conn", None)
    if conn is None:
        conn = local.conn = http.client.HTTPConnection("127.0.0.1", int(PORT), timeout=120)
    conn.request("POST", "/jobs", json.dumps(body))
    resp = conn.getresponse()
    data = resp.read()
    return json.loads(data), len(data)


def create(i):
    team = "rare" if i % 100 == 0 else "common"
    r, _ = post({"action": "create", "job_id": f"bench-{i:06d}", "cron": "0 0 1 1 *", "recipe_path": RECIPE,
                 "labels": {"team": team}})
    assert r["success"], r


def cli_list():
    r = subprocess.run([CLI, "schedule", "list", "--address", ADDRESS, "-o", "json"], capture_output=True,
                       text=True, check=True)
    return len(json.loads(r.stdout or "[]"))


def timed(fn):
    times, out = [], None
    for _ in range(RUNS):
        start = time.monotonic()
        out = fn()
        times.append(time.monotonic() - start)
    return statistics.median(times), out


start = time.monotonic()
with concurrent.futures.ThreadPoolExecutor(32) as pool:
    list(pool.map(create, range(JOBS)))
print(f"created {JOBS} jobs in {time.monotonic() - start:.1f} s (32 clients)")
deadline = time.monotonic() + 300
while cli_list() < JOBS:
    if time.monotonic() > deadline:
        sys.exit("visibility did not show every job within 300 s")
    time.sleep(1)

# The dev server runs each new schedule's first tasks for a while after the
# creates: the figures are of a server that settled (a CLI listing as fast twice running).
previous = None
for _ in range(30):
    start = time.monotonic()
    cli_list()
    took = time.monotonic() - start
    if previous is not None and abs(took - previous) < 0.1 * previous:
        break
    previous = took
    time.sleep(5)
first = time.monotonic()
r, _ = post({"action": "list"})  # the first listing learns the jobs; the figures are of the steady state
print(f"first listing: {time.monotonic() - first:.2f} s, success {r['success']}, {len(r.get('jobs', []))} jobs",
      flush=True)


def listing(**filters):
    def run():
        r, size = post({"action": "list", **filters})
        if not r["success"]:
            print(f"  failed: {filters}: {r['message']}", flush=True)
        return len(r.get("jobs", [])), size, bool((r.get("data") or {}).get("next_page_token"))
    return run


rows = [
    ("whole listing", listing()),
    ("whole listing, id_prefix=bench-", listing(id_prefix="bench-")),
    ("page of 100, selector team=rare", listing(selector="team=rare", limit=100)),
    ("page of 100, no filter", listing(limit=100)),
    ("Temporal CLI schedule list", lambda: (cli_list(), 0, False)),
]
results = {}
for name, fn in rows:
    results[name] = timed(fn)
    print(f"{name}: {results[name][0] * 1000:.0f} ms", flush=True)
whole = results["whole listing"][0]
cli = results["Temporal CLI schedule list"][0]
print(f"{'listing':<36} {'median':>9} {'jobs':>6} {'bytes':>9} {'x whole':>8} {'x CLI':>6}")
for name, (t, (count, size, more)) in results.items():
    print(f"{name:<36} {t * 1000:7.0f}ms {count:6d} {size:9d} {t / whole:8.2f} {t / cli:6.2f}"
          + ("  (+next_page_token)" if more else ""))
