"""The HTTP front of the real service as an attacker would try it: forged log
lines through a job id, a smuggled request, and running out of descriptors."""
import resource
import socket
import time
import uuid

from conftest import STRUCTURED_PREFIX, structured_lines, wait_for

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
    prefix = f"lf-{uuid.uuid4().hex[:10]}"
    job = f"{prefix}\n{FORGED}"
    svc = start_service()
    try:
        assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())["success"]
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
    for message in ("Created schedule for job: ", "Deleted schedule for job: ", "Marked job "):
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
