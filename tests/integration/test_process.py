"""The process: start lines, routing, health, shutdown and the fatal paths."""
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import free_port, structured_lines, wait_for
from fault_proxy import FaultProxy


def test_start_lines_in_order_on_both_streams(start_service, temporal_address):
    svc = start_service()
    port = svc.port
    wait_for(lambda: "Jobs endpoint: " in svc.stderr(), what="start lines")
    msgs = svc.err_messages()
    assert msgs[:4] == [
        "Starting Temporal service...",
        f"Note: This service requires a running Temporal server at {temporal_address}",
        "Start Temporal server with: temporal server start-dev",
        "Connected to Temporal server successfully",
    ]
    assert msgs[4] == f"Temporal service starting on port {port}"
    assert msgs[5].startswith("Health endpoint: http://") and msgs[5].endswith(f":{port}/health")
    assert msgs[6] == msgs[5].replace("Health endpoint: ", "Jobs endpoint: ").replace("/health", "/jobs")
    out = structured_lines(svc.stdout())
    assert out[0] == ("INFO", "No logger configured for temporal client. Created default one.")
    assert out[1][0] == "INFO" and out[1][1].startswith("Started Worker Namespace default TaskQueue drelk-task-queue WorkerID ")
    worker_id = out[1][1].split("WorkerID ")[1]
    assert worker_id == f"{svc.proc.pid}@{socket.gethostname()}@"


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE", "PATCH", "BREW"])
def test_health_answers_every_method(start_service, method):
    svc = start_service()
    status, headers, body = svc.request(method, "/health", body=b"ignored" if method != "GET" else None)
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    assert body == b'{"status":"healthy"}\n'


def raw_request(port, data: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
        return b"".join(chunks)


def test_router_default_answers(start_service):
    svc = start_service()
    for path in ["/jobs/", "/status", "/Jobs", "/health/", "/jobs/x"]:
        status, headers, body = svc.request("GET", path)
        assert (status, body) == (404, b"404 page not found\n"), path
        assert headers["Content-Type"] == "text/plain; charset=utf-8"
        assert headers["X-Content-Type-Options"] == "nosniff"
    for target, location in [("//health", "/health"), ("/x/../health", "/health"),
                              ("/x/../health?a=1", "/health?a=1"), ("/./jobs", "/jobs")]:
        status, headers, body = svc.request("POST", target)
        assert (status, headers["Location"], body) == (301, location, b""), target
    status, headers, body = svc.request("GET", "//health")
    assert status == 301 and headers["Content-Type"] == "text/html; charset=utf-8" and b"/health" in body

    options = raw_request(svc.port, b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert options.startswith(b"HTTP/1.1 200")
    get_star = raw_request(svc.port, b"GET * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert get_star.startswith(b"HTTP/1.1 400")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_in_order_with_status_zero(start_service, sig):
    svc = start_service()
    wait_for(lambda: "Jobs endpoint: " in svc.stderr(), what="start lines")
    svc.signal(sig)
    assert svc.wait() == 0
    msgs = svc.err_messages()
    assert msgs[-3:] == ["Received shutdown signal", "Shutting down Temporal service...", "Temporal service stopped"]
    assert structured_lines(svc.stdout())[-1][1].startswith("Stopped Worker Namespace default")


def test_request_in_flight_during_sigint_is_answered(start_service):
    svc = start_service()
    wait_for(lambda: "Jobs endpoint: " in svc.stderr(), what="start lines")
    body = b'{"action":"nothing"}'
    s = socket.create_connection(("127.0.0.1", svc.port))
    s.sendall(b"POST /jobs HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:5])
    time.sleep(0.3)
    svc.signal(signal.SIGINT)
    wait_for(lambda: "Received shutdown signal" in svc.stderr(), what="shutdown to begin")
    svc.signal(signal.SIGINT)  # a second signal changes nothing
    time.sleep(0.3)
    assert svc.proc.poll() is None
    s.sendall(body[5:])
    answer = s.recv(65536)
    s.close()
    assert answer.startswith(b"HTTP/1.1 200")
    assert b'"message":"Unknown action: nothing"' in answer
    assert svc.wait() == 0
    assert "Received another shutdown signal; still stopping" in svc.err_messages()


# A signal that comes while the service connects (the Temporal server held
# behind a partition) is kept: the start completes, then the stop runs in order.
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_during_start_stops_in_order_once_started(start_service, temporal_address, sig):
    proxy = FaultProxy(temporal_address).start()
    try:
        proxy.partition()
        svc = start_service(wait=False, address=proxy.address)
        wait_for(lambda: "Start Temporal server with" in svc.stderr(), what="the start to begin")
        svc.signal(sig)
        time.sleep(0.3)
        assert svc.proc.poll() is None, svc.stderr()
        assert "Connected to Temporal server successfully" not in svc.stderr()
        proxy.heal()
        assert svc.wait() == 0
    finally:
        proxy.stop()
    msgs = svc.err_messages()
    connected = msgs.index("Connected to Temporal server successfully")
    assert msgs.index(f"Temporal service starting on port {svc.port}") > connected
    assert msgs[-3:] == ["Received shutdown signal", "Shutting down Temporal service...", "Temporal service stopped"]
    assert structured_lines(svc.stdout())[-1][1].startswith("Stopped Worker Namespace default")


def test_idle_connection_does_not_hold_up_shutdown(start_service):
    svc = start_service()
    idle = socket.create_connection(("127.0.0.1", svc.port))
    status, _, _ = svc.request("GET", "/health")
    assert status == 200
    started = time.monotonic()
    svc.signal(signal.SIGTERM)
    assert svc.wait() == 0
    assert time.monotonic() - started < 20  # far below the 30 s grace period
    idle.close()


def test_no_temporal_server_is_fatal_without_listening(start_service):
    port = free_port()
    dead = f"127.0.0.1:{free_port()}"
    svc = start_service(wait=False, port=port, address=dead)
    started = time.monotonic()
    assert svc.wait(timeout=10) == 1
    assert time.monotonic() - started < 3
    msgs = svc.err_messages()
    assert msgs[:3] == ["Starting Temporal service...",
                        f"Note: This service requires a running Temporal server at {dead}",
                        "Start Temporal server with: temporal server start-dev"]
    assert len(msgs) == 4 and msgs[3].startswith("Failed to create Temporal service: failed to create temporal client: ")
    assert structured_lines(svc.stdout()) == [("INFO", "No logger configured for temporal client. Created default one.")]
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=0.5)


def test_server_that_never_answers_fails_after_about_five_seconds(start_service):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    accepted = []
    stop = threading.Event()

    def accept():
        silent.settimeout(0.2)
        while not stop.is_set():
            try:
                accepted.append(silent.accept()[0])
            except OSError:
                pass

    t = threading.Thread(target=accept)
    t.start()
    try:
        svc = start_service(wait=False, address=f"127.0.0.1:{silent.getsockname()[1]}")
        started = time.monotonic()
        assert svc.wait(timeout=20) == 1
        elapsed = time.monotonic() - started
        assert 4 <= elapsed < 9, elapsed
        assert svc.err_messages()[-1].startswith("Failed to create Temporal service: failed to create temporal client: ")
    finally:
        stop.set()
        t.join()
        for c in accepted:
            c.close()
        silent.close()


def test_port_in_use_is_fatal_after_start_lines(start_service):
    taken = socket.socket()
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        svc = start_service(wait=False, port=port)
        assert svc.wait(timeout=20) == 1
        msgs = svc.err_messages()
        assert msgs[3] == "Connected to Temporal server successfully"
        assert msgs[6].startswith("Jobs endpoint: ")
        assert msgs[7].startswith("HTTP server failed: ")
        assert len(msgs) == 8
    finally:
        taken.close()


def test_slow_request_does_not_delay_health_on_another_connection(start_service):
    svc = start_service()
    # A request whose body never completes keeps its connection busy.
    s = socket.create_connection(("127.0.0.1", svc.port))
    s.sendall(b"POST /jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
    for _ in range(20):
        status, _, body = svc.request("GET", "/health")
        assert status == 200 and body == b'{"status":"healthy"}\n'
    s.close()


def test_worker_resumes_after_the_server_comes_back(start_service, executors, tmp_path):
    """A server restart under a running service: polls back off while it is
    away, resume when it returns, and say so once each rather than per poll."""
    import os
    import subprocess as sp
    import sys

    from conftest import Temporal

    devserver = [sys.executable, str(Path(__file__).with_name("devserver.py"))]
    own = tmp_path / "own-server"
    assert sp.call([*devserver, "start", str(own)]) == 0
    try:
        address = (own / "address").read_text().strip()
        svc = start_service(address=address)
        port = address.rsplit(":", 1)[1]
        sp.call([*devserver, "stop", str(own)])
        time.sleep(3)
        assert sp.call([*devserver, "start", str(own), "--port", port]) == 0
        temporal = Temporal(address)
        recipe = executors.recipe()
        temporal.run("workflow", "start", "--type", "DrelkJobWorkflow", "--task-queue", "drelk-task-queue",
                     "--workflow-id", "after-restart", "--input", '"again"', "--input", f'"{recipe}"')
        result = temporal.workflow_result("after-restart", timeout=60)
        assert result["status"] == "COMPLETED" and result["result"] == "session-again"
        levels = [lvl for lvl, _ in structured_lines(svc.stdout())]
        assert levels.count("WARN") <= 2, svc.stdout()  # the outage is told once, not per failed poll
    finally:
        sp.call([*devserver, "stop", str(own)])
