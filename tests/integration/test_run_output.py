"""Run output: both streams of every attempt kept in DRELK_LOG_DIR and read back
with the `logs` action, bounded head and tail, through a SIGKILL of the service;
the attempts' cost in history. Runs are started and checked with the Temporal CLI."""
import json
import os
import signal
import time

import pytest

from conftest import event_type, start_run, wait_closed, wait_for
from test_log_follow import follow


def logs(svc, job, wid, **fields):
    return svc.jobs(action="logs", job_id=job, workflow_id=wid, **fields)


def text_of(answer, stream=None):
    """The text of a logs answer (of one stream); "" when it has none yet."""
    if "data" not in answer:
        return ""
    return "".join(c["text"] for c in answer["data"]["chunks"] if "text" in c and stream in (None, c["stream"]))


def test_interleaved_streams_read_back_in_order(start_service, temporal, executors):
    # Each write waits for the test to have read the one before, so the order
    # the log shows is the order written, whatever the machine's load.
    marks = executors.marks
    executors.use(f'''
step() {{ while [ ! -e {marks}/go$1 ]; do sleep 0.02; done; }}
printf 'out one\\n'; step 1
printf 'err one\\n' >&2; step 2
printf 'out two\\n'; step 3
printf 'err two: caf\\303\\251\\n' >&2; step 4
printf '  session-7\\n'
''')
    svc = start_service()
    wid = start_run(temporal, "streams", executors.recipe())
    expected = ["out one\n", "err one\n", "out two\n", "err two: café\n"]
    for i in range(len(expected)):
        want = "".join(expected[:i + 1])
        wait_for(lambda: logs(svc, "streams", wid)["success"] and text_of(logs(svc, "streams", wid)) == want,
                 timeout=30, what=f"write {i + 1} in the log")
        (marks / f"go{i + 1}").touch()
    assert event_type(wait_closed(temporal, wid)[-1]) == "WORKFLOW_EXECUTION_COMPLETED"

    answer = logs(svc, "streams", wid)
    assert answer["success"], answer
    data = answer["data"]
    pieces = [(c["stream"], c["text"]) for c in data["chunks"]]
    assert pieces == [("stdout", "out one\n"), ("stderr", "err one\n"), ("stdout", "out two\n"),
                      ("stderr", "err two: café\n"), ("stdout", "  session-7\n")]
    offsets = [c["offset"] for c in data["chunks"]]
    assert offsets == [0, 8, 16, 24, 39]
    size = len("".join(expected).encode()) + len("  session-7\n")
    assert (data["size"], data["offset"], data["next_offset"]) == (size, 0, size)
    assert data["complete"] is True and data["truncated"] is False and data["dropped"] == 0
    assert data["attempt"] == 1 and data["attempts"] == 1 and data["exit_code"] == 0
    assert data["log_size"] == size and "signal" not in data
    assert data["user_cpu_ms"] >= 0 and data["system_cpu_ms"] >= 0 and data["peak_memory_kib"] > 0
    assert data["duration_ms"] >= 0 and data["ended_at"] >= data["started_at"]

    # The tail, and a range that starts inside "é": never half a character.
    tail = logs(svc, "streams", wid, tail=12)["data"]
    assert [(c["stream"], c["text"]) for c in tail["chunks"]] == [("stdout", "  session-7\n")]
    inside = logs(svc, "streams", wid, offset=37, limit=4)
    assert text_of(inside) == "\n  " and inside["data"]["offset"] == 38
    cut = logs(svc, "streams", wid, offset=24, limit=13)
    assert text_of(cut) == "err two: caf" and cut["data"]["next_offset"] == 36


def test_retried_run_keeps_every_attempt(start_service, temporal, executors, job_ids):
    count = executors.marks / "count"
    executors.use(f'''
n=$(( $(cat {count} 2>/dev/null || echo 0) + 1 )); echo $n > {count}
echo "attempt $n starting"; echo "attempt $n complains" >&2
[ $n -lt 3 ] && exit $n
echo "  session-$n"
''')
    svc = start_service()
    job = job_ids("logs")
    created = svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=executors.recipe())
    assert created["success"], created
    wid = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    assert event_type(wait_closed(temporal, wid)[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
    runs = svc.jobs(action="history", job_id=job)["data"]["runs"]
    assert runs[0]["workflow_id"] == wid and runs[0]["session_id"] == "attempt 3 starting\n  session-3"
    assert runs[0]["last_attempt"]["attempt"] == 3 and runs[0]["last_attempt"]["exit_code"] == 0
    assert "attempts" not in runs[0]
    every = svc.jobs(action="history", job_id=job, attempts=True)["data"]["runs"][0]["attempts"]
    assert [(a["attempt"], a["exit_code"]) for a in every] == [(1, 1), (2, 2), (3, 0)]

    for n in (1, 2, 3):
        answer = logs(svc, job, wid, attempt=n)
        assert answer["success"], answer
        assert text_of(answer, "stdout").startswith(f"attempt {n} starting\n")
        assert text_of(answer, "stderr") == f"attempt {n} complains\n"
        assert answer["data"]["attempts"] == 3
    assert logs(svc, job, wid)["data"]["attempt"] == 3


def test_refusals(start_service, temporal, executors, job_ids, tmp_path):
    executors.use('echo "  session-x"')
    svc = start_service()
    wid = start_run(temporal, "owner", executors.recipe())
    wait_closed(temporal, wid)
    assert logs(svc, "owner", wid)["success"]
    cases = [
        ({"workflow_id": "no-such-run"}, "Run 'no-such-run' of job 'owner' not found"),
        ({"attempt": 2}, f"Attempt 2 of run '{wid}': the run has 1 so far"),
        ({"limit": 5 * 1024 * 1024}, "Invalid limit: 5242880 is over the most one read answers, 4194304"),
        ({"offset": -1}, "Invalid offset: -1"),
        ({"workflow_id": ""}, "Missing workflow_id"),
    ]
    for fields, message in cases:
        body = {"job_id": "owner", "workflow_id": wid, **fields}
        assert svc.jobs(action="logs", **body) == {"success": False, "message": message}, fields
    # Another job's run: not found under this job, though the server has it.
    other = svc.jobs(action="logs", job_id="intruder", workflow_id=wid)
    assert other["success"] is False and other["message"].startswith(f"No log of run '{wid}' of job 'intruder'")
    assert "the job's retention removed it, or another process ran the run" in other["message"]

    # Read role and job scopes, as for history.
    import hashlib
    access = tmp_path / "access.toml"
    access.write_text("\n".join([
        "[[principal]]", 'name = "reader"', f'token_sha256 = "{hashlib.sha256(b"r").hexdigest()}"', 'role = "read"',
        'jobs = ["owner"]', ""]))
    scoped = start_service(extra_env={"DRELK_ACCESS_FILE": str(access)})
    def ask(token, job):
        status, _, body = scoped.request("POST", "/jobs", json.dumps(
            {"action": "logs", "job_id": job, "workflow_id": wid}), {"Authorization": f"Bearer {token}"})
        return status, json.loads(body)
    status, body = ask("r", "owner")
    assert status == 200 and body["success"], body
    assert ask("r", "intruder")[0] == 403
    assert ask("wrong", "owner")[0] == 401


def vm_hwm_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_one_gib_keeps_head_and_tail_in_bounded_memory(start_service, temporal, executors):
    gib = 1 << 30
    executors.use(f'''
printf 'HEAD-MARK\\n' >&2
head -c {gib} /dev/zero >&2
printf 'TAIL-MARK\\n' >&2
echo "  session-big"
''')
    svc = start_service()
    before = vm_hwm_kib(svc.proc.pid)
    wid = start_run(temporal, "big", executors.recipe())
    assert event_type(wait_closed(temporal, wid, timeout=180)[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
    grown_mib = (vm_hwm_kib(svc.proc.pid) - before) / 1024

    data = logs(svc, "big", wid, limit=4096)["data"]
    size = gib + len("HEAD-MARK\n") + len("TAIL-MARK\n") + len("  session-big\n")
    mib = 1 << 20
    assert data["size"] == size and data["truncated"] is True and data["dropped"] == size - 2 * mib
    assert data["chunks"][0]["text"].startswith("HEAD-MARK\n\x00")
    head_end = logs(svc, "big", wid, offset=mib - 10, limit=20)["data"]
    assert head_end["chunks"][-1] == {"gap": size - 2 * mib, "offset": mib}
    assert head_end["next_offset"] == size - mib
    # Between two streams written at full speed, the order is the order
    # the service read them in: each stream's own order is exact.
    tail = logs(svc, "big", wid, tail=24)
    assert text_of(tail, "stderr").endswith("TAIL-MARK\n") or text_of(tail, "stdout") == "  session-big\n"
    assert text_of(logs(svc, "big", wid, tail=mib), "stdout") == "  session-big\n"
    assert text_of(logs(svc, "big", wid, tail=1024), "stderr").endswith("\x00TAIL-MARK\n")
    # The file holds the kept parts only.
    files = list((svc_log_dir(svc)).rglob("*.log"))
    assert len(files) == 1 and files[0].stat().st_size < 2 * mib + 64 * 1024
    assert grown_mib < 48, f"service peak memory grew {grown_mib:.1f} MiB"


def svc_log_dir(svc):
    return svc.out_path.parent / "logs"


def test_sigkill_mid_run_keeps_earlier_output(start_service, temporal, executors, tmp_path):
    marks = executors.marks
    # 4 KiB kept each side: the lines past the head wait in the tail's buffer
    # until the service writes them, which it must do while the executor is quiet.
    executors.use(f'''
i=0; while [ $i -lt 2000 ]; do i=$((i+1)); echo "line $i"; done
echo "last before the kill" >&2
while [ ! -e {marks}/never ]; do sleep 0.05; done
''')
    env = {"DRELK_LOG_LIMIT": "4KiB"}
    svc = start_service(extra_env=env)
    wid = start_run(temporal, "killed", executors.recipe())
    wait_for(lambda: text_of(logs(svc, "killed", wid, tail=64)).endswith("last before the kill\n"),
             timeout=30, what="the output before the kill")
    svc.proc.send_signal(signal.SIGKILL)
    svc.proc.wait()
    try:
        again = start_service(extra_env=env)
        data = logs(again, "killed", wid, limit=1 << 20)["data"]
        assert data["complete"] is False
        assert text_of({"data": data}).startswith("line 1\nline 2\n")
        tail = logs(again, "killed", wid, tail=40)["data"]
        assert text_of({"data": tail}).endswith("line 2000\nlast before the kill\n")
        expected_size = sum(len(f"line {i}\n") for i in range(1, 2001)) + len("last before the kill\n")
        assert data["size"] == expected_size and data["dropped"] == expected_size - 8192
    finally:
        temporal.terminate(wid)
    # Closed: the attempt has ended, how is not known.
    wait_closed(temporal, wid)
    data = logs(again, "killed", wid)["data"]
    assert data["complete"] is True and data["ended"] == "lost" and "ended_at" not in data
    status, _, events = follow(again, "killed", wid)
    assert status == 200 and events[-1][0] == "end" and events[-1][1]["data"]["ended"] == "lost"


def test_a_killed_attempt_reads_complete_once_its_retry_ran(start_service, temporal, executors):
    """The service is killed mid-attempt; the heartbeat time-out brings the
    retry to the next process. The killed attempt's log never got its end, yet
    it reads (and follows) as ended, lost, while the retry runs."""
    marks = executors.marks
    executors.use(f'''
if [ -e {marks}/killed-once ]; then
  echo "the retry"; while [ ! -e {marks}/release ]; do sleep 0.05; done; echo "  session-r"; exit 0
fi
touch {marks}/killed-once; echo "before the kill"
while [ ! -e {marks}/never ]; do sleep 0.05; done
''')
    env = {"DRELK_HEARTBEAT_TIMEOUT": "2s"}
    svc = start_service(extra_env=env)
    wid = start_run(temporal, "killed-retried", executors.recipe())
    wait_for(lambda: text_of(logs(svc, "killed-retried", wid)) == "before the kill\n", timeout=30,
             what="the first attempt's output")
    svc.proc.send_signal(signal.SIGKILL)
    svc.proc.wait()
    again = start_service(extra_env=env)
    try:
        wait_for(lambda: text_of(logs(again, "killed-retried", wid, attempt=2)) == "the retry\n", timeout=60,
                 what="the retry's output")
        killed = logs(again, "killed-retried", wid, attempt=1)["data"]
        assert killed["complete"] is True and killed["ended"] == "lost", killed
        assert killed["attempts"] == 2 and "exit_code" not in killed and "ended_at" not in killed
        status, _, events = follow(again, "killed-retried", wid, attempt=1)
        assert status == 200 and [e for e, _ in events][-1] == "end"
        assert events[-1][1]["data"]["ended"] == "lost"
        running = logs(again, "killed-retried", wid)["data"]
        assert running["attempt"] == 2 and running["complete"] is False and "ended" not in running
    finally:
        (marks / "release").touch()
    assert event_type(wait_closed(temporal, wid)[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
    retried = logs(again, "killed-retried", wid)["data"]
    assert retried["complete"] is True and retried["exit_code"] == 0 and "ended" not in retried


def run_and_wait(svc, temporal, job):
    wid = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    wait_closed(temporal, wid)
    return wid


def test_retention_by_count_and_by_age_and_the_jobs_own_limit(start_service, temporal, executors, job_ids):
    executors.use('printf "0123456789abcdefghij" >&2')
    svc = start_service(extra_env={"DRELK_LOG_SWEEP_INTERVAL": "1s"})
    by_count, by_age, kept = job_ids("count"), job_ids("age"), job_ids("kept")
    for job, settings in ((by_count, {"log_retention": "2 runs", "log_limit": 4}), (by_age, {"log_retention": "4s"}),
                          (kept, {})):
        made = svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=executors.recipe(), **settings)
        assert made["success"], made

    counted = [run_and_wait(svc, temporal, by_count) for _ in range(4)]
    aged = run_and_wait(svc, temporal, by_age)
    other = run_and_wait(svc, temporal, kept)
    # The job's own limit: 4 bytes of each end.
    first = logs(svc, by_count, counted[-1])["data"]
    assert first["chunks"] == [{"stream": "stderr", "offset": 0, "text": "0123"}, {"gap": 12, "offset": 4},
                               {"stream": "stderr", "offset": 16, "text": "ghij"}]
    assert (first["size"], first["dropped"], first["truncated"]) == (20, 12, True)

    # run_now in one second gives one workflow id to several runs: each run is its own log.
    runs = svc.jobs(action="history", job_id=by_count)["data"]["runs"]  # newest first
    assert len(runs) == 4
    def swept(run):
        return not logs(svc, by_count, run["workflow_id"], run_id=run["run_id"])["success"]
    wait_for(lambda: swept(runs[2]) and swept(runs[3]), timeout=30, what="the two oldest runs swept")
    assert not swept(runs[0]) and not swept(runs[1])
    wait_for(lambda: not logs(svc, by_age, aged)["success"], timeout=30, what="the aged run swept")
    assert logs(svc, kept, other)["success"]
    runs = svc.jobs(action="history", job_id=by_count)["data"]["runs"]
    assert [("last_attempt" in r) for r in runs] == [True, True, False, False]
