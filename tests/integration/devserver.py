#!/usr/bin/env python3
"""Starts and stops the Temporal dev server that the integration tests share.

    devserver.py start DIR [--port P]
                             start the server on a free loopback port (or P),
                             wait until it answers, write DIR/address and DIR/pid
    devserver.py stop DIR    stop the server started in DIR
    devserver.py run DIR -- CMD...
                             run CMD with TEMPORAL_ADDRESS set from DIR/address

The server keeps its state in memory and listens on 127.0.0.1 only."""
import os
import random
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

CLI = os.environ.get("TEMPORAL_CLI", "temporal")


def free_port() -> int:
    """A port free now, below the kernel's range of ephemeral ports (32768 and
    up here): the source port of any outgoing connection of this machine comes
    from that range, so a port taken from it by bind(0) could be taken again
    by a connection before the service binds it. Here only another test's
    pick can collide, and every pick is random and checked."""
    low, _ = _ephemeral_range()
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _ephemeral_range():
    try:
        low, high = Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()
        return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


def healthy(address: str) -> bool:
    r = subprocess.run([CLI, "operator", "cluster", "health", "--address", address],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    return r.returncode == 0


def start(d: Path, port: int = 0) -> int:
    stop(d)
    d.mkdir(parents=True, exist_ok=True)
    port = port or free_port()
    address = f"127.0.0.1:{port}"
    log = open(d / "server.log", "wb")
    proc = subprocess.Popen(
        [CLI, "server", "start-dev", "--headless", "--ip", "127.0.0.1", "--port", str(port),
         "--ui-port", str(port + 1), "--log-level", "error",
         "--dynamic-config-value", "frontend.enableServerVersionCheck=false",
         # The jobs' labels' search attribute is not made here: the service
         # registers it at start.
         "--dynamic-config-value", "system.enableActivityEagerExecution=true"],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    (d / "pid").write_text(str(proc.pid))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            print((d / "server.log").read_text(), file=sys.stderr)
            return 1
        try:
            if healthy(address):
                (d / "address").write_text(address)
                print(f"dev server at {address}")
                return 0
        except subprocess.TimeoutExpired:
            pass
        time.sleep(0.3)
    print("dev server did not come up", file=sys.stderr)
    return 1


def stop(d: Path) -> int:
    pid_file = d / "pid"
    if not pid_file.exists():
        return 0
    pid = int(pid_file.read_text())
    try:
        os.killpg(pid, signal.SIGTERM)
        for _ in range(100):
            os.kill(pid, 0)
            time.sleep(0.05)
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    pid_file.unlink(missing_ok=True)
    (d / "address").unlink(missing_ok=True)
    return 0


def run(d: Path, cmd: list) -> int:
    env = dict(os.environ, TEMPORAL_ADDRESS=(d / "address").read_text().strip())
    return subprocess.call(cmd, env=env)


if __name__ == "__main__":
    what, where = sys.argv[1], Path(sys.argv[2])
    if what == "start":
        sys.exit(start(where, int(sys.argv[4]) if sys.argv[3:4] == ["--port"] else 0))
    if what == "stop":
        sys.exit(stop(where))
    if what == "run":
        sys.exit(run(where, sys.argv[sys.argv.index("--") + 1:]))
    sys.exit(f"unknown command {what}")
