"""A peer that is not loopback: a network namespace made by the test, joined
to this one by a veth pair whose two private addresses exist only on that
pair. The client runs inside the namespace and reaches the service at the
pair's address on this side; the service sees the namespace's address as its
peer. Nothing else is ever a target: no route leads anywhere but the pair.

    with PeerNamespace() as peer:
        status = peer.run(["curl", "-s", f"http://{peer.host_address}:{port}/health"])

Needs root (ip netns); `available()` says whether it can be made here."""
import os
import shutil
import subprocess
import uuid

# A /30 of the private range, used by nothing else on a test machine.
HOST_ADDRESS = "10.213.7.1"
PEER_ADDRESS = "10.213.7.2"


def available():
    return os.geteuid() == 0 and shutil.which("ip") is not None


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=10)


class PeerNamespace:
    host_address = HOST_ADDRESS
    peer_address = PEER_ADDRESS

    def __init__(self):
        tag = uuid.uuid4().hex[:6]
        self.name = f"drelk-peer-{tag}"
        self._host_end = f"dp{tag}a"
        self._peer_end = f"dp{tag}b"

    def __enter__(self):
        _ip("netns", "add", self.name)
        try:
            _ip("link", "add", self._host_end, "type", "veth", "peer", "name", self._peer_end)
            _ip("link", "set", self._peer_end, "netns", self.name)
            _ip("addr", "add", f"{HOST_ADDRESS}/30", "dev", self._host_end)
            _ip("link", "set", self._host_end, "up")
            self._in(["ip", "addr", "add", f"{PEER_ADDRESS}/30", "dev", self._peer_end])
            self._in(["ip", "link", "set", self._peer_end, "up"])
            self._in(["ip", "link", "set", "lo", "up"])
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        _ip("link", "del", self._host_end, check=False)
        _ip("netns", "del", self.name, check=False)

    def _in(self, argv):
        return subprocess.run(["ip", "netns", "exec", self.name, *argv], check=True, capture_output=True,
                              text=True, timeout=10)

    def run(self, argv, timeout=30):
        """Runs `argv` inside the namespace; its CompletedProcess (text)."""
        return subprocess.run(["ip", "netns", "exec", self.name, *argv], capture_output=True, text=True,
                              timeout=timeout)
