"""The HTTP front of the real service as an attacker would try it: forged log
lines through a job id, a smuggled request, running out of descriptors,
bodies that never come, and more requests than handler threads."""
import json
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import time
import uuid
from pathlib import Path

from conftest import STRUCTURED_PREFIX, dev_server_only, structured_lines, wait_for

FAR_CRON = "0 0 1 1 *"
FORGED = "2026/01/01 00:00:00 Deleted schedule for job: other"


def read_until_closed(sock, limit=10.0) -> bytes:
    sock.settimeout(limit)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def test_job_id_with_line_feed_cannot_forge_log_lines(start_service, temporal, executors):
    """A job id holding a line feed is refused at create; one made through
    the Temporal CLI still runs, and every log line that names it stays one
    line, the line feed escaped."""
    prefix = f"lf-{uuid.uuid4().hex[:10]}"
    job = f"{prefix}\n{FORGED}"
    svc = start_service()
    refused = svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())
    assert refused == {"success": False,
                       "message": f"Invalid job_id: a control character (byte 0x0a) at byte {len(prefix)}"}
    recipe = executors.recipe()
    try:
        temporal.run("schedule", "create", "--schedule-id", f"drelk-job-{job}", "--cron", FAR_CRON,
                     "--workflow-id", f"workflow-{job}", "--type", "DrelkJobWorkflow",
                     "--task-queue", "drelk-task-queue", "--input", json.dumps(job), "--input", json.dumps(recipe))
        wait_for(lambda: any(j["id"] == job for j in svc.jobs(action="list").get("jobs", [])), 30, interval=0.3,
                 what="the CLI's job listed")
        run = svc.jobs(action="run_now", job_id=job)
        assert run["success"], run
        result = temporal.workflow_result(run["data"]["session_id"])
        assert result["status"] == "COMPLETED", result
        assert svc.jobs(action="delete", job_id=job)["success"]
    finally:
        temporal.delete_schedule(f"drelk-job-{job}")

    err = svc.stderr().splitlines()
    assert not any(line.startswith(FORGED) for line in err)
    escaped = f"{prefix}\\n{FORGED}"
    for message in ("Manual execution started for job: ", "Deleted schedule for job: ", "Marked job "):
        assert any(message + escaped in line for line in err), message
    out = svc.stdout().splitlines()
    assert all(STRUCTURED_PREFIX.match(line) for line in out)  # every line a whole log line
    assert any(f"jobID {escaped} " in line for line in out)
    # Read back with the escapes undone, the values are what was sent.
    assert any(f"jobID {job} " in line for _, line in structured_lines(svc.stdout()))


def test_smuggled_request_behind_ambiguous_framing_is_not_answered(start_service):
    svc = start_service()
    for encoding in ("gzip", "chunked, identity", "gzip, chunked"):
        with socket.create_connection(("127.0.0.1", svc.port)) as s:
            s.sendall(f"POST /jobs HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: {encoding}\r\n"
                      f"Content-Length: 4\r\n\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: t\r\n\r\n".encode())
            answer = read_until_closed(s)
        assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (encoding, answer)
        assert answer.count(b"HTTP/1.1 ") == 1, (encoding, answer)


def test_out_of_descriptors_accepting_backs_off_and_recovers(start_service):
    svc = start_service()
    limit = 128
    resource.prlimit(svc.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
    held = []
    try:
        for _ in range(limit + 50):
            held.append(socket.create_connection(("127.0.0.1", svc.port), timeout=5))
        wait_for(lambda: any("Accept error" in m for m in svc.err_messages()), 10, what="an accept error")
        time.sleep(1)  # many failed accepts meanwhile
        assert svc.proc.poll() is None
        assert sum("Accept error" in m for m in svc.err_messages()) == 1  # once a minute at most
    finally:
        for s in held:
            s.close()

    def healthy():
        try:
            status, _, body = svc.request("GET", "/health")
            return status == 200 and body == b'{"status":"healthy"}\n'
        except OSError:
            return False

    wait_for(healthy, 20, interval=0.2, what="/health after descriptors were freed")


def thread_count(pid) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError("no thread count")


def read_answer(sock, limit=10.0) -> bytes:
    """One whole answer (header and Content-Length body) from a kept-alive connection."""
    sock.settimeout(limit)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, f"closed after {data!r}"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, f"closed after {data!r}"
        body += chunk
    return head + b"\r\n\r\n" + body


def post_jobs(fields) -> bytes:
    body = json.dumps(fields).encode()
    return b"POST /jobs HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def test_stalled_bodies_hold_no_handler_thread(start_service):
    """Bodies that stop after one byte cost a descriptor each, no thread, and
    the jobs endpoint keeps answering beside 200 of them."""
    svc = start_service()
    assert svc.jobs(action="no-such-action")["message"] == "Unknown action: no-such-action"
    threads = thread_count(svc.proc.pid)
    stalled = []
    try:
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
            s.sendall(b"POST /jobs HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n{")
            stalled.append(s)
        listed = svc.jobs(action="list")
        assert listed["success"], listed
        assert svc.jobs(action="no-such-action") == {"success": False,
                                                     "message": "Unknown action: no-such-action"}
        status, _, body = svc.request("GET", "/health")
        assert status == 200, body
        # The handler pool holds 64 threads; one list call starts at most a few.
        assert thread_count(svc.proc.pid) < threads + 16
        # A stalled body that completes is answered on its own connection.
        stalled[0].sendall(b'"x":1234}')
        answer = read_answer(stalled[0])
        assert answer.startswith(b"HTTP/1.1 200 "), answer
        assert answer.endswith(b'{"success":false,"message":"Unknown action: "}\n'), answer
    finally:
        for s in stalled:
            s.close()


@dev_server_only("it stops (SIGSTOP) a dev server of its own and uses nothing of the shared server")
def test_full_handler_queue_answers_503_and_recovers(start_service, tmp_path):
    """With the Temporal server stopped (SIGSTOP) every list call hangs: 64
    requests hold the handler threads, 256 wait, and the rest are answered
    503 with Retry-After at once, on connections that stay usable. Once the
    server runs again every waiting request is answered."""
    devserver = [sys.executable, str(Path(__file__).with_name("devserver.py"))]
    own = tmp_path / "own-server"
    assert subprocess.call([*devserver, "start", str(own)]) == 0
    server_pid = int((own / "pid").read_text())
    conns = []
    try:
        svc = start_service(address=(own / "address").read_text().strip())
        assert svc.jobs(action="list")["success"]
        os.kill(server_pid, signal.SIGSTOP)
        admitted, over = 64 + 256, 30
        first_sent = time.monotonic()
        for _ in range(admitted + over):
            s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
            s.sendall(post_jobs({"action": "list"}))
            conns.append(s)
        # The refusals come at once; the list calls wait for the server (10-s
        # deadline). On a loaded machine the first list calls may reach that
        # deadline before the last refusal is read: such an answer is the
        # listing's own (it logs the failed page) and ends that connection's wait.
        refused = []
        deadline = time.monotonic() + 8
        waiting = list(conns)
        while len(refused) < over and time.monotonic() < deadline:
            readable, _, _ = select.select(waiting, [], [], 0.2)
            for s in readable:
                answer = read_answer(s)
                if answer.startswith(b"HTTP/1.1 200 OK\r\n") and time.monotonic() - first_sent >= 9.5:
                    waiting.remove(s)
                    continue
                assert answer.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), answer
                assert b"\r\nRetry-After: 1\r\n" in answer, answer
                assert answer.endswith(b"\r\n\r\n503 Service Unavailable\n"), answer
                assert b"Connection: close" not in answer, answer
                refused.append(s)
                waiting.remove(s)
        assert len(refused) == over
        # Health needs no handler thread.
        status, _, _ = svc.request("GET", "/health")
        assert status == 200
        os.kill(server_pid, signal.SIGCONT)

        for s in waiting:  # answered when their calls end
            answer = read_answer(s, limit=60)
            assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
        for s in refused:  # the refused connections are served again
            s.sendall(post_jobs({"action": "list"}))
            answer = read_answer(s, limit=30)
            assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
            assert b'"success":true' in answer, answer
        msgs = svc.err_messages()
        assert sum("requests waiting for a handler thread" in m for m in msgs) == 1  # once a minute at most
    finally:
        os.kill(server_pid, signal.SIGCONT)
        for s in conns:
            s.close()
        subprocess.call([*devserver, "stop", str(own)])
