"""Drives bench/runlog/run.sh's cases against one service; prints one line per figure.

  runlog.py big PORT PID WORK ROUNDS        1 GiB captured against `exec >file`
  runlog.py trivial PORT PID WORK RUNS MODE trivial runs, service CPU per run
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

mode, port, pid, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
HZ = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30


def jobs(**fields):
    conn.request("POST", "/jobs", json.dumps(fields))
    return json.loads(conn.getresponse().read())


def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def vm_hwm_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def executor(body):
    path = os.path.join(work, "bin", "body.sh")
    with open(path + ".new", "w") as f:
        f.write(body + "\n")
    os.replace(path + ".new", path)


def run_once(job):
    """Runs the job now and waits for the run to close; its last attempt."""
    wid = jobs(action="run_now", job_id=job)["data"]["session_id"]
    while True:
        runs = jobs(action="history", job_id=job, limit=5)["data"]["runs"]
        run = next((r for r in runs if r["workflow_id"] == wid), None)
        if run and run.get("closed_at") and run.get("last_attempt", {}).get("ended_at"):
            return run["last_attempt"]
        if run and run.get("closed_at") and os.environ.get("DRELK_LOG_DIR") == "off":
            return {}
        time.sleep(0.02)


def create(job):
    answer = jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=os.path.join(work, "recipe.yaml"),
                  retries=1)
    assert answer["success"], answer


def time_tail(job):
    """Times the logs action's tail of the job's last run, over one connection."""
    wid = jobs(action="history", job_id=job, limit=1)["data"]["runs"][0]["workflow_id"]
    times = []
    for _ in range(20):
        started = time.perf_counter()
        answer = jobs(action="logs", job_id=job, workflow_id=wid, tail=65536)
        times.append((time.perf_counter() - started) * 1000)
        assert answer["success"] and answer["data"]["size"] == GIB, answer
    return times


def big(rounds):
    create("bench-big")
    write = f"dd if=/dev/zero bs=1M count=1024 status=none"
    cases = {"captured": write, "exec >file": f"exec >{work}/out.file\n{write}"}
    figures = {name: {"ms": [], "cpu": []} for name in cases}
    hwm_start = vm_hwm_kib()
    hwm_after_captured = None
    for r in range(rounds):
        for name, body in cases.items():
            executor(body)
            before = cpu_seconds()
            attempt = run_once("bench-big")
            figures[name]["cpu"].append(cpu_seconds() - before)
            figures[name]["ms"].append(attempt["duration_ms"])
            if name == "captured" and hwm_after_captured is None:
                hwm_after_captured = vm_hwm_kib()
                assert attempt["log_size"] == GIB, attempt
                tail_ms = time_tail("bench-big")
    for name, f in figures.items():
        print(f"{name}: attempt median {statistics.median(f['ms']):.0f} ms (of {', '.join(map(str, f['ms']))}), "
              f"service CPU median {statistics.median(f['cpu']):.2f} s per GiB")
    ratio = statistics.median(figures["captured"]["ms"]) / max(1, statistics.median(figures["exec >file"]["ms"]))
    extra = statistics.median(figures["captured"]["cpu"]) - statistics.median(figures["exec >file"]["cpu"])
    print(f"time captured / exec >file: {ratio:.2f}x; capture's own CPU: {extra:.2f} s per GiB")
    print(f"logs tail of 64 KiB of the 1 GiB log: median {statistics.median(tail_ms):.1f} ms, "
          f"slowest {max(tail_ms):.1f} ms of {len(tail_ms)}")
    print(f"service peak RSS: {hwm_start / 1024:.1f} MiB before, {hwm_after_captured / 1024:.1f} MiB after the first "
          f"captured GiB (+{(hwm_after_captured - hwm_start) / 1024:.1f} MiB)")


def execute_with_cli(job):
    """One run of the job workflow started and waited for by the Temporal CLI,
    which costs the service nothing."""
    subprocess.run([os.environ["TEMPORAL_CLI"], "workflow", "execute", "--type", "DrelkJobWorkflow",
                    "--task-queue", "drelk-task-queue", "--input", json.dumps(job),
                    "--input", json.dumps(os.path.join(work, "recipe.yaml")),
                    "--address", os.environ["TEMPORAL_ADDRESS"]], check=True, capture_output=True, timeout=120)


def trivial(runs, label):
    job = f"bench-trivial-{label}"
    executor('echo "session-$1"')
    for _ in range(5):
        execute_with_cli(job)  # warm up
    before = cpu_seconds()
    started = time.perf_counter()
    for _ in range(runs):
        execute_with_cli(job)
    spent = cpu_seconds() - before
    print(f"trivial runs, capture {label}: {runs} runs in {time.perf_counter() - started:.1f} s, "
          f"service CPU {spent * 1000 / runs:.2f} ms per run")


if mode == "big":
    big(int(sys.argv[5]))
else:
    trivial(int(sys.argv[5]), sys.argv[6])
