"""A TLS endpoint for the Temporal dev server: nginx terminating TLS (optionally
mutual TLS, optionally checking a bearer API key) and passing gRPC on in plain
text, with certificates made by openssl. Used by the secure-connection tests
and by bench/worker/tls.sh.

    pki = Pki(directory)                 # CA, server and client pairs, decoys
    proxy = NginxGrpcProxy(directory, upstream="127.0.0.1:7233", pki=pki,
                           client_certs=True, api_key="k").start()
    proxy.address                        # "127.0.0.1:<port>"
    proxy.stop()
"""
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

SERVER_NAME = "temporal.test"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Pki:
    """Certificates in DIR, all P-256:

    ca.pem/ca.key          the CA that signs the server and the client
    server.pem/server.key  the server, for the name temporal.test only (no IP)
    client.pem/client.key  a client certificate signed by the CA
    other-ca.pem           a CA that signed nothing here (a wrong CA)
    other.key              a key that belongs to no certificate here (a wrong key)
    """

    def __init__(self, directory: Path):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        d = str(self.dir)
        for name in ("ca", "other-ca"):
            _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2",
                     "-subj", f"/CN=drelk test {name}", cwd=d)
        for name, ext in (("server", f"subjectAltName=DNS:{SERVER_NAME}\nextendedKeyUsage=serverAuth"),
                          ("client", "extendedKeyUsage=clientAuth")):
            (self.dir / f"{name}.ext").write_text(ext + "\n")
            _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN=drelk test {name}", cwd=d)
            _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=d)
        _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "other.key", cwd=d)

    def path(self, name: str) -> str:
        return str(self.dir / name)


class NginxGrpcProxy:
    """nginx on a free loopback port in front of UPSTREAM (a plain gRPC server).

    tls=False gives a plain HTTP/2 listener (to measure the proxy without TLS).
    client_certs=True demands a client certificate signed by the CA.
    api_key answers 401 to any call whose authorization is not "Bearer <api_key>"."""

    def __init__(self, directory: Path, upstream: str, pki: Pki = None, tls=True, client_certs=False, api_key=None):
        self.dir = Path(directory)
        self.upstream = upstream
        self.pki = pki
        self.tls = tls
        self.client_certs = client_certs
        self.api_key = api_key
        self.port = _free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.proc = None

    def _config(self) -> str:
        d = self.dir
        tls = ""
        if self.tls:
            tls = f"""
            ssl_certificate {self.pki.path('server.pem')};
            ssl_certificate_key {self.pki.path('server.key')};
            ssl_protocols TLSv1.2 TLSv1.3;"""
            if self.client_certs:
                tls += f"""
            ssl_client_certificate {self.pki.path('ca.pem')};
            ssl_verify_client on;"""
        key_check = ""
        if self.api_key is not None:
            key_check = f"""
                if ($http_authorization != "Bearer {self.api_key}") {{ return 401; }}"""
        return f"""
daemon off;
master_process on;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 4096; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/tmp/body;
    proxy_temp_path {d}/tmp/proxy;
    fastcgi_temp_path {d}/tmp/fastcgi;
    uwsgi_temp_path {d}/tmp/uwsgi;
    scgi_temp_path {d}/tmp/scgi;
    client_max_body_size 0;
    http2_max_requests 10000000;
    http2_max_concurrent_streams 2048;
    keepalive_timeout 600s;
    server {{
        listen 127.0.0.1:{self.port} {'ssl ' if self.tls else ''}http2;{tls}
        location / {{{key_check}
            grpc_pass grpc://{self.upstream};
            grpc_read_timeout 300s;
            grpc_send_timeout 300s;
        }}
    }}
}}
"""

    def start(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "tmp").mkdir(exist_ok=True)
        conf = self.dir / "nginx.conf"
        conf.write_text(self._config())
        self.proc = subprocess.Popen([nginx, "-p", str(self.dir), "-e", str(self.dir / "error.log"), "-c", str(conf)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.dir / "nginx.stderr", "wb"), start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx exited: " + (self.dir / "nginx.stderr").read_text() +
                                   (self.dir / "error.log").read_text(errors="replace"))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not listen")

    def access_log(self) -> str:
        p = self.dir / "access.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
