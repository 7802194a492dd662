"""Times the history action: CALLS calls of the first page at limit 20 and 100,
and of the second page at 100. Prints one line per case."""
import http.client
import json
import statistics
import sys
import time

port, job, calls = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)


def history(**fields):
    body = json.dumps({"action": "history", "job_id": job, **fields})
    started = time.perf_counter()
    conn.request("POST", "/jobs", body)
    answer = json.loads(conn.getresponse().read())
    elapsed = time.perf_counter() - started
    assert answer["success"], answer
    return answer["data"], elapsed


def measure(name, **fields):
    times, data = [], None
    for _ in range(calls):
        data, t = history(**fields)
        times.append(t * 1000)
    statuses = sorted({r["status"] for r in data["runs"]})
    print(f"{name}: median {statistics.median(times):.0f} ms, slowest {max(times):.0f} ms "
          f"({len(data['runs'])} runs, {', '.join(statuses)})")
    return data


measure("first page of 20")
first = measure("first page of 100", limit=100)
measure("second page of 100", limit=100, page_token=first["next_page_token"])
