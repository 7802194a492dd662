"""The API over HTTPS: real handshakes with certificates made here by the openssl
command, curl and Python's ssl module as clients, client certificates as
principals, certificate rotation on SIGHUP under load, stalled handshakes, and
the listen address."""
import hashlib
import http.client
import json
import signal
import socket
import ssl
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import free_port, wait_for

TOKEN = "https-test-token-81c4"


class Pki:
    """Certificates for the tests: a root CA and an intermediate that signs the
    server's certificates (the served file is a chain), a CA for client
    certificates, and a second, unrelated CA."""

    def __init__(self, d: Path):
        self.d = d
        self.ca("root", "Test Root")
        self.ca("inter", "Test Intermediate", signer="root")
        self.ca("clients", "Test Client CA")
        self.ca("other", "Unrelated CA")
        self.server("server1")
        self.server("server2")
        for name, signer in (("ops", "clients"), ("viewer", "clients"), ("stranger", "clients"),
                             ("ops-elsewhere", "other")):
            self.leaf(name, signer, cn=name.removesuffix("-elsewhere"), usage="clientAuth")

    def openssl(self, *args):
        subprocess.run(["openssl", *args], cwd=self.d, check=True, capture_output=True)

    def ca(self, name, cn, signer=None):
        self.openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f"{name}.key")
        ext = self.d / f"{name}.ext"
        ext.write_text("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
        if signer is None:
            self.openssl("req", "-x509", "-new", "-key", f"{name}.key", "-out", f"{name}.pem", "-days", "2",
                         "-subj", f"/CN={cn}", "-extensions", "v3_ca")
        else:
            self.sign(name, cn, signer, ext)

    def sign(self, name, cn, signer, ext):
        self.openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={cn}")
        self.openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{signer}.pem", "-CAkey", f"{signer}.key",
                     "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", str(ext))

    def leaf(self, name, signer, cn, usage, san=None):
        self.openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f"{name}.key")
        ext = self.d / f"{name}.ext"
        ext.write_text(f"extendedKeyUsage={usage}\n" + (f"subjectAltName={san}\n" if san else ""))
        self.sign(name, cn, signer, ext)

    def server(self, name):
        self.leaf(name, "inter", cn=name, usage="serverAuth", san="DNS:localhost,IP:127.0.0.1,IP:::1")
        # The served file: the certificate, then the intermediate.
        (self.d / f"{name}-chain.pem").write_text((self.d / f"{name}.pem").read_text() +
                                                  (self.d / "inter.pem").read_text())

    def path(self, name) -> str:
        return str(self.d / name)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def tls_env(pki, d: Path, client_ca=False, served="server1"):
    """Settings for a service whose certificate files live in `d` (so that a
    test can replace them); the files start as `served`'s."""
    (d / "cert.pem").write_text(Path(pki.path(f"{served}-chain.pem")).read_text())
    (d / "key.pem").write_text(Path(pki.path(f"{served}.key")).read_text())
    env = {"DRELK_TLS_CERT": str(d / "cert.pem"), "DRELK_TLS_KEY": str(d / "key.pem")}
    if client_ca:
        env["DRELK_TLS_CLIENT_CA"] = pki.path("clients.pem")
    return env


def client_context(pki, cert=None, version=None):
    ctx = ssl.create_default_context(cafile=pki.path("root.pem"))
    if cert:
        ctx.load_cert_chain(pki.path(f"{cert}.pem"), pki.path(f"{cert}.key"))
    if version:
        ctx.minimum_version = ctx.maximum_version = version
    return ctx


def wait_tls_ready(svc, pki, cert=None):
    def ready():
        if svc.proc.poll() is not None:
            raise AssertionError(f"service exited early:\n{svc.stderr()}")
        try:
            return call(svc, pki, "GET", "/health", cert=cert)[0] == 200
        except OSError:
            return False
    wait_for(ready, 20, what="HTTPS to answer")
    return svc


def call(svc, pki, method, path, body=None, cert=None, headers=None, conn=None, version=None):
    """(status, headers, body) of one request over HTTPS; on `conn` when given (kept open)."""
    own = conn is None
    if own:
        conn = http.client.HTTPSConnection("localhost", svc.port, timeout=30,
                                           context=client_context(pki, cert, version))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        if own:
            conn.close()


def curl(svc, pki, path, *args):
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", pki.path("root.pem"), *args,
                        f"https://localhost:{svc.port}{path}"], capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr


def test_https_answers_as_http_does_on_tls_12_and_13_only(start_service, pki, tmp_path):
    svc = wait_tls_ready(start_service(wait=False, extra_env=tls_env(pki, tmp_path)), pki)
    assert f"Health endpoint: https://localhost:{svc.port}/health" in svc.err_messages()

    rc, out, err = curl(svc, pki, "/health")
    assert (rc, out) == (0, '{"status":"healthy"}\n'), err
    rc, out, err = curl(svc, pki, "/jobs", "-d", '{"action":"frobnicate"}')
    assert rc == 0 and json.loads(out) == {"success": False, "message": "Unknown action: frobnicate"}, err

    # TLS 1.2 and 1.3, each with a kept-alive connection answering twice.
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        conn = http.client.HTTPSConnection("localhost", svc.port, timeout=30,
                                           context=client_context(pki, version=version))
        try:
            for _ in range(2):
                assert call(svc, pki, "GET", "/health", conn=conn)[0] == 200
            assert conn.sock.version() == {ssl.TLSVersion.TLSv1_2: "TLSv1.2", ssl.TLSVersion.TLSv1_3: "TLSv1.3"}[version]
        finally:
            conn.close()

    # TLS 1.1 is refused by the server (the client is told to allow it).
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{svc.port}", "-tls1_1",
                        "-cipher", "DEFAULT:@SECLEVEL=0"], input="", capture_output=True, text=True, timeout=20)
    assert r.returncode != 0 and "Cipher is (NONE)" in r.stdout + r.stderr
    wait_for(lambda: any(m.startswith("http: TLS handshake error from 127.0.0.1:") and "unsupported protocol" in m
                         for m in svc.err_messages()), what="the refused handshake's line")

    # Plain HTTP to the HTTPS port gets no HTTP answer.
    with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert not s.recv(4096).startswith(b"HTTP/")
    assert call(svc, pki, "GET", "/health")[0] == 200


def test_client_certificates_name_principals(start_service, pki, tmp_path):
    digest = hashlib.sha256(TOKEN.encode()).hexdigest()
    access = tmp_path / "access.toml"
    access.write_text('[[principal]]\nname = "ops"\nclient_cert_cn = "ops"\nrole = "admin"\njobs = ["*"]\n\n'
                      '[[principal]]\nname = "viewer"\nclient_cert_cn = "viewer"\nrole = "read"\njobs = ["*"]\n\n'
                      f'[[principal]]\nname = "ci"\ntoken_sha256 = "{digest}"\nrole = "read"\njobs = ["*"]\n')
    env = tls_env(pki, tmp_path, client_ca=True)
    env["DRELK_ACCESS_FILE"] = str(access)
    svc = wait_tls_ready(start_service(wait=False, extra_env=env), pki, cert="ops")
    assert any(m.endswith(f"client certificates required, signed by {pki.path('clients.pem')}")
               for m in svc.err_messages())

    # No client certificate, or one of another CA: no handshake, whatever the token.
    for args in ([], ["-H", f"Authorization: Bearer {TOKEN}"],
                 ["--cert", pki.path("ops-elsewhere.pem"), "--key", pki.path("ops-elsewhere.key")]):
        rc, out, _ = curl(svc, pki, "/health", *args)
        assert rc != 0 and out == "", args

    def jobs(cert, body, token=None):
        args = ["--cert", pki.path(f"{cert}.pem"), "--key", pki.path(f"{cert}.key"), "-d", json.dumps(body),
                "-w", "\n%{http_code}"]
        if token:
            args += ["-H", f"Authorization: Bearer {token}"]
        rc, out, err = curl(svc, pki, "/jobs", *args)
        assert rc == 0, err
        text, status = out.rsplit("\n", 1)
        return int(status), json.loads(text)

    create = {"action": "create", "job_id": "https-never", "cron": "0 0 1 1 *", "recipe_path": "/nowhere.yaml"}
    for cert, body, token, want_status in [
        ("ops", {"action": "list"}, None, 200),
        ("viewer", {"action": "list"}, None, 200),
        ("viewer", create, None, 403),
        ("stranger", {"action": "list"}, None, 401),   # signed by the CA, but of no principal
        ("stranger", {"action": "list"}, TOKEN, 200),  # the token decides
        ("ops", {"action": "delete", "job_id": "x"}, "wrong-token", 401),  # a wrong token is refused
    ]:
        status, answer = jobs(cert, body, token)
        assert status == want_status, (cert, body, token, answer)
        if status == 403:
            assert answer["success"] is False and "create" in answer["message"], answer
    assert TOKEN not in svc.stderr() + svc.stdout()


def test_certificate_rotation_on_sighup_under_load_fails_no_request(start_service, pki, tmp_path):
    svc = wait_tls_ready(start_service(wait=False, extra_env=tls_env(pki, tmp_path)), pki)
    failures, served, stop = [], [0], threading.Event()

    def served_cn():
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as raw:
            with client_context(pki).wrap_socket(raw, server_hostname="localhost") as s:
                return dict(x[0] for x in s.getpeercert()["subject"])["commonName"]

    def load(kept_alive):
        conn = None
        while not stop.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPSConnection("localhost", svc.port, timeout=30, context=client_context(pki))
                status = call(svc, pki, "GET", "/health", conn=conn)[0]
                if not kept_alive:
                    conn.close()
                    conn = None
                if status != 200:
                    failures.append(status)
                served[0] += 1
            except Exception as e:  # noqa: BLE001 - every failure counts
                failures.append(repr(e))
                conn = None
        if conn:
            conn.close()

    threads = [threading.Thread(target=load, args=(i % 2 == 0,)) for i in range(6)]
    for t in threads:
        t.start()
    try:
        assert served_cn() == "server1"
        # A good new pair: new connections get it.
        (tmp_path / "cert.pem").write_text(Path(pki.path("server2-chain.pem")).read_text())
        (tmp_path / "key.pem").write_text(Path(pki.path("server2.key")).read_text())
        svc.signal(signal.SIGHUP)
        wait_for(lambda: f"Received SIGHUP: TLS certificate read again from {tmp_path / 'cert.pem'}"
                 in svc.err_messages(), what="the reload line")
        assert served_cn() == "server2"
        # A key that does not match the certificate: the pair in force stays.
        (tmp_path / "key.pem").write_text(Path(pki.path("server1.key")).read_text())
        svc.signal(signal.SIGHUP)
        wait_for(lambda: any(m.startswith("Received SIGHUP: keeping the TLS certificate in force: ")
                             and "does not match" in m for m in svc.err_messages()), what="the refusal line")
        assert served_cn() == "server2"
        before = served[0]
        wait_for(lambda: served[0] > before + 50, what="more requests after the reloads")
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert failures == []
    assert "PRIVATE KEY" not in svc.stderr() + svc.stdout()


def test_stalled_handshakes_hold_no_thread_and_time_out(start_service, pki, tmp_path):
    svc = wait_tls_ready(start_service(wait=False, extra_env=tls_env(pki, tmp_path)), pki)
    stalled = []
    try:
        for i in range(200):
            s = socket.create_connection(("127.0.0.1", svc.port), timeout=30)
            # Half of them send the start of a ClientHello record, the rest nothing.
            if i % 2:
                s.sendall(b"\x16\x03\x01\x02\x00\x01")
            stalled.append(s)
        assert call(svc, pki, "GET", "/health")[0] == 200
        status, _, body = call(svc, pki, "POST", "/jobs", body=json.dumps({"action": "list"}))
        assert status == 200 and json.loads(body)["success"] is True
        # The handshake's own limit (10 s) closes every one of them.
        for s in stalled:
            assert s.recv(1) == b""
    finally:
        for s in stalled:
            s.close()


@pytest.mark.parametrize("listen,connect", [("127.0.0.1", ("127.0.0.1", socket.AF_INET)),
                                            ("localhost", ("127.0.0.1", socket.AF_INET)),
                                            ("[::1]", ("::1", socket.AF_INET6)),
                                            ("::1", ("::1", socket.AF_INET6))])
def test_listen_address(start_service, listen, connect):
    if connect[1] == socket.AF_INET6 and not socket.has_ipv6:
        pytest.skip("no IPv6")
    svc = start_service(wait=False, extra_env={"DRELK_LISTEN": listen})
    host, family = connect

    def answers():
        if svc.proc.poll() is not None:
            raise AssertionError(svc.stderr())
        try:
            conn = http.client.HTTPConnection(host, svc.port, timeout=5)
            conn.request("GET", "/health")
            return conn.getresponse().status == 200
        except OSError:
            return False
    wait_for(answers, 20, what=f"the service on {listen}")
    if listen != "localhost":  # a name may resolve to both families
        other = "::1" if family == socket.AF_INET else "127.0.0.1"
        with pytest.raises(OSError):
            socket.create_connection((other, svc.port), timeout=5).close()


@pytest.mark.parametrize("env,want", [
    ({"DRELK_LISTEN": "127.0.0.1:80"}, 'Invalid setting DRELK_LISTEN: "127.0.0.1:80": not an address'),
    ({"DRELK_LISTEN": "[127.0.0.1]"}, 'Invalid setting DRELK_LISTEN: "[127.0.0.1]": not an IPv6 address'),
    ({"DRELK_LISTEN": "no-such-host.invalid"}, 'Invalid setting DRELK_LISTEN: "no-such-host.invalid": cannot resolve'),
    ({"DRELK_TLS_CERT": "{server1-chain.pem}"}, "Invalid setting: DRELK_TLS_CERT and DRELK_TLS_KEY go together"),
    ({"DRELK_TLS_CLIENT_CA": "{clients.pem}"}, "Invalid setting DRELK_TLS_CLIENT_CA: needs DRELK_TLS_CERT"),
    ({"DRELK_TLS_CERT": "{server1-chain.pem}", "DRELK_TLS_KEY": "{server2.key}"},
     "Invalid TLS setting: {server2.key}: the key does not match the certificate"),
    ({"DRELK_TLS_CERT": "{server1.key}", "DRELK_TLS_KEY": "{server1.key}"},
     "Invalid TLS setting: {server1.key}: no certificate"),
    ({"DRELK_TLS_CERT": "{nowhere.pem}", "DRELK_TLS_KEY": "{server1.key}"},
     "Invalid TLS setting: {nowhere.pem}: No such file or directory"),
    ({"DRELK_TLS_CERT": "{server1-chain.pem}", "DRELK_TLS_KEY": "{server1.key}", "DRELK_TLS_CLIENT_CA": "{server1.key}"},
     "Invalid TLS setting: {server1.key}: no certificate"),
])
def test_unusable_listen_or_tls_settings_end_the_start(start_service, pki, env, want):
    fill = lambda text: text.replace("{", pki.path("") + "/").replace("}", "").replace("//", "/")  # noqa: E731
    svc = start_service(wait=False, port=free_port(), extra_env={k: fill(v) for k, v in env.items()})
    assert svc.wait(timeout=20) == 1
    last = svc.err_messages()[-1]
    assert last.startswith(fill(want)), last
