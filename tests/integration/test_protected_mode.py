"""Safe by default, seen from a peer that is not loopback: a client in a
network namespace the test makes (netns.py) reaches the service through a
veth pair. Without an access file the service answers it 403 naming the way
to open the door, and serves it with DRELK_OPEN=1 or an access file; its
health answers either way."""
import hashlib
import json
import urllib.request

import pytest

import netns
from conftest import free_port, wait_for

pytestmark = pytest.mark.skipif(not netns.available(), reason="needs root and ip(8) for a network namespace")


@pytest.fixture(scope="module")
def peer():
    with netns.PeerNamespace() as ns:
        yield ns


def call(peer, port, path, body=None, token=None):
    """curl from inside the namespace: (status, body)."""
    argv = ["curl", "-s", "-m", "10", "-o", "-", "-w", "\n%{http_code}"]
    if body is not None:
        argv += ["-X", "POST", "-d", json.dumps(body)]
    if token:
        argv += ["-H", f"Authorization: Bearer {token}"]
    out = peer.run([*argv, f"http://{peer.host_address}:{port}{path}"]).stdout
    text, _, status = out.rpartition("\n")
    return int(status or 0), text


def test_without_an_access_file_only_this_machine_is_served(start_service, peer):
    metrics = free_port()
    svc = start_service(extra_env={"METRICS_PORT": str(metrics)})
    status, body = call(peer, svc.port, "/jobs", {"action": "list"})
    assert status == 403, body
    message = json.loads(body)["message"]
    assert "DRELK_ACCESS_FILE" in message and "DRELK_OPEN=1" in message
    for path in ("/ui/", "/openapi.json"):
        assert call(peer, svc.port, path)[0] == 403, path
    assert call(peer, svc.port, "/health")[0] == 200
    # The metrics listener binds this machine's address alone: the peer cannot connect.
    assert call(peer, metrics, "/metrics")[0] == 0
    # This machine is served as before.
    assert svc.jobs(action="list")["success"]
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics}/metrics", timeout=10) as r:
        assert r.status == 200


def test_the_door_opens_by_a_setting_or_by_credentials(start_service, peer, tmp_path):
    opened = start_service(extra_env={"DRELK_OPEN": "1"})
    status, body = call(peer, opened.port, "/jobs", {"action": "list"})
    assert status == 200 and json.loads(body)["success"], body

    token = "protected-mode-token-3a9f"
    access = tmp_path / "access.toml"
    access.write_text(f'[[principal]]\nname = "ci"\ntoken_sha256 = "{hashlib.sha256(token.encode()).hexdigest()}"\n'
                      'role = "read"\njobs = ["*"]\n')
    access.chmod(0o600)
    guarded = start_service(extra_env={"DRELK_ACCESS_FILE": str(access)})
    assert call(peer, guarded.port, "/jobs", {"action": "list"})[0] == 401
    status, body = call(peer, guarded.port, "/jobs", {"action": "list"}, token=token)
    assert status == 200 and json.loads(body)["success"], body
