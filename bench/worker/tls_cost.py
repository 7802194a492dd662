#!/usr/bin/env python3
"""Driver of tls.sh: starts a dev server and three nginx front ends (plain
HTTP/2, TLS, mutual TLS), runs call_bench against each with one caller and with
eight, prints the figures and stops everything."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "integration"))
from tls_proxy import SERVER_NAME, NginxGrpcProxy, Pki  # noqa: E402

DEVSERVER = REPO / "tests" / "integration" / "devserver.py"


def main():
    call_bench, calls = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="drelk-tls-bench.") as tmp:
        tmp = Path(tmp)
        subprocess.run([sys.executable, str(DEVSERVER), "start", str(tmp / "dev")], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        proxies = []
        try:
            upstream = (tmp / "dev" / "address").read_text().strip()
            pki = Pki(tmp / "pki")
            tls_env = {"TEMPORAL_TLS_SERVER_CA_CERT_PATH": pki.path("ca.pem"), "TEMPORAL_TLS_SERVER_NAME": SERVER_NAME}
            mtls_env = dict(tls_env, TEMPORAL_TLS_CLIENT_CERT_PATH=pki.path("client.pem"),
                            TEMPORAL_TLS_CLIENT_KEY_PATH=pki.path("client.key"))
            # Each proxy is listed as soon as it runs, so a failed start stops the others.
            for proxy in (NginxGrpcProxy(tmp / "plain", upstream, tls=False), NginxGrpcProxy(tmp / "tls", upstream, pki),
                          NginxGrpcProxy(tmp / "mtls", upstream, pki, client_certs=True)):
                proxies.append(proxy.start())
            plain, tls, mtls = proxies
            rows = [("direct, plain", upstream, {}), ("nginx, plain HTTP/2", plain.address, {}),
                    ("nginx, TLS", tls.address, tls_env), ("nginx, mutual TLS", mtls.address, mtls_env)]
            print(f"DescribeNamespace through our client, {calls} calls per row (load average "
                  f"{open('/proc/loadavg').read().split()[0]})")
            for threads in ("1", "8"):
                for name, address, env in rows:
                    clean = {k: v for k, v in os.environ.items() if not k.startswith("TEMPORAL_TLS")
                             and k != "TEMPORAL_API_KEY"}
                    r = subprocess.run([call_bench, address, calls, threads], env={**clean, **env},
                                       capture_output=True, text=True, timeout=300)
                    out = r.stdout.strip().splitlines()[-1] if r.returncode == 0 else "FAILED: " + r.stderr.strip()[-300:]
                    print(f"  {name:22} {out}")
            print("TLS per call = (nginx, TLS) - (nginx, plain HTTP/2): the handshake is paid once, at connect.")
        finally:
            for p in proxies:
                p.stop()
            subprocess.run([sys.executable, str(DEVSERVER), "stop", str(tmp / "dev")], timeout=60)


if __name__ == "__main__":
    main()
