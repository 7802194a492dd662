"""The service against a real TLS endpoint: nginx terminating TLS in front of the
dev server (tls_proxy.py), with server-only TLS, mutual TLS and a bearer API
key, configured through the Temporal CLI's own settings. The CLI is checked
against the same endpoint first, so a broken proxy is not taken for a broken
service."""
import os
import re
import subprocess
import uuid

import pytest

from conftest import CLI, PROCESS_PREFIX, strip_process_prefix, wait_for
from tls_proxy import SERVER_NAME, NginxGrpcProxy, Pki

API_KEY = "test-key-" + uuid.uuid4().hex  # a secret: must never reach a log line


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def proxies(tmp_path_factory, temporal_address, pki):
    """One endpoint per kind, shared by the module's tests."""
    made = {
        "tls": NginxGrpcProxy(tmp_path_factory.mktemp("nginx-tls"), temporal_address, pki),
        "mtls": NginxGrpcProxy(tmp_path_factory.mktemp("nginx-mtls"), temporal_address, pki, client_certs=True),
        "api-key": NginxGrpcProxy(tmp_path_factory.mktemp("nginx-key"), temporal_address, pki, api_key=API_KEY),
    }
    try:
        for p in made.values():
            p.start()
        yield made
    finally:
        for p in made.values():
            p.stop()  # safe on one that never started


def settings(pki, kind, **overrides):
    env = {"TEMPORAL_TLS_SERVER_CA_CERT_PATH": pki.path("ca.pem"), "TEMPORAL_TLS_SERVER_NAME": SERVER_NAME}
    if kind == "mtls":
        env["TEMPORAL_TLS_CLIENT_CERT_PATH"] = pki.path("client.pem")
        env["TEMPORAL_TLS_CLIENT_KEY_PATH"] = pki.path("client.key")
    if kind == "api-key":
        env["TEMPORAL_API_KEY"] = API_KEY
    env.update(overrides)
    return {k: v for k, v in env.items() if v is not None}


def process_log(svc):
    """The process-log lines without date and time. gRPC's core library writes
    lines of its own to standard error when a handshake or a response fails
    ("E1217 06:13:11.565 ... ssl_transport_security.cc ..."): skipped here."""
    return [strip_process_prefix(l) for l in svc.stderr().splitlines() if PROCESS_PREFIX.match(l)]


def cli_health(address, env):
    r = subprocess.run([CLI, "operator", "cluster", "health", "--address", address],
                       env={**os.environ, **env}, capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout + r.stderr


@pytest.mark.parametrize("kind", ["tls", "mtls", "api-key"])
def test_the_cli_reaches_each_endpoint_with_the_same_settings(proxies, pki, kind):
    code, out = cli_health(proxies[kind].address, settings(pki, kind))
    assert code == 0 and "SERVING" in out, out


@pytest.mark.parametrize("kind", ["tls", "mtls", "api-key"])
def test_jobs_and_runs_go_through_the_secure_endpoint(start_service, executors, job_ids, temporal, proxies, pki, kind):
    proxy = proxies[kind]
    svc = start_service(address=proxy.address, extra_env=settings(pki, kind))
    job = job_ids("tls")
    recipe = executors.recipe()

    assert svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=recipe)["success"]
    listed = wait_for(lambda: [j for j in svc.jobs(action="list").get("jobs", []) if j["id"] == job],
                      timeout=20, what="job in the listing")
    assert listed[0]["recipe_path"] == recipe
    started = svc.jobs(action="run_now", job_id=job)
    assert started["success"], started
    run_id = started["data"]["session_id"]
    # Checked on the plain address by an independent client: the run completed
    # with the executor's output, so the worker polled and reported through TLS.
    result = temporal.workflow_result(run_id)
    assert result["status"] == "COMPLETED", result
    assert result["result"] == f"session-{job}"

    calls = proxy.access_log()
    for method in ("GetSystemInfo", "CreateSchedule", "ListSchedules", "StartWorkflowExecution",
                   "PollWorkflowTaskQueue", "RespondActivityTaskCompleted"):
        assert f"WorkflowService/{method}" in calls, method
    svc.stop()
    assert svc.proc.returncode == 0
    messages = svc.err_messages()
    assert messages[3].startswith("Temporal connection: TLS, "), messages
    if kind == "api-key":
        assert messages[3].endswith(", API key"), messages
    assert API_KEY not in svc.stderr() + svc.stdout()


# kind of endpoint, settings changed from the good ones, what the fatal line must say
FAILURES = [
    ("wrong CA", "tls", {"TEMPORAL_TLS_SERVER_CA_CERT_PATH": "other-ca.pem"},
     r"failed to create temporal client: rpc error: code = Unavailable desc = .*(certificate verify failed|CERTIFICATE_VERIFY_FAILED)"),
    ("the system's roots do not know our CA", "tls", {"TEMPORAL_TLS_SERVER_CA_CERT_PATH": None},
     r"failed to create temporal client: rpc error: code = Unavailable desc = .*(certificate verify failed|CERTIFICATE_VERIFY_FAILED)"),
    ("a name the certificate does not carry", "tls", {"TEMPORAL_TLS_SERVER_NAME": None},
     r"failed to create temporal client: rpc error: code = Unavailable desc = "),
    ("missing client certificate", "mtls",
     {"TEMPORAL_TLS_CLIENT_CERT_PATH": None, "TEMPORAL_TLS_CLIENT_KEY_PATH": None},
     r"failed to create temporal client: rpc error: code = \w+ desc = .*400"),
    ("wrong key", "mtls", {"TEMPORAL_TLS_CLIENT_KEY_PATH": "other.key"},
     r"invalid setting TEMPORAL_TLS_CLIENT_KEY_PATH: the key in \S+other.key does not belong to the certificate"),
    ("unreadable CA file", "tls", {"TEMPORAL_TLS_SERVER_CA_CERT_PATH": "no-such.pem"},
     r"invalid setting TEMPORAL_TLS_SERVER_CA_CERT_PATH: cannot read \S+no-such.pem: No such file or directory"),
    ("a certificate file that is not PEM", "mtls", {"TEMPORAL_TLS_CLIENT_CERT_PATH": "client.ext"},
     r"invalid setting TEMPORAL_TLS_CLIENT_CERT_PATH: \S+client.ext holds no PEM certificate"),
    ("wrong API key", "api-key", {"TEMPORAL_API_KEY": "not-" + API_KEY},
     r"failed to create temporal client: rpc error: code = Unauthenticated desc = "),
    ("no API key", "api-key", {"TEMPORAL_API_KEY": None},
     r"failed to create temporal client: rpc error: code = Unauthenticated desc = "),
    ("TLS switched off against a TLS endpoint", "tls", {"TEMPORAL_TLS": "false"},
     r"failed to create temporal client: rpc error: code = Unavailable desc = "),
    ("a malformed boolean", "tls", {"TEMPORAL_TLS": "maybe"},
     r'invalid setting TEMPORAL_TLS: not a boolean: "maybe"'),
]


@pytest.mark.parametrize("kind,changes,says", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_a_bad_setting_or_a_refusal_ends_the_start_with_a_clear_fatal_line(start_service, proxies, pki, kind,
                                                                           changes, says):
    changes = {k: (pki.path(v) if v and v.endswith((".pem", ".key", ".ext")) else v) for k, v in changes.items()}
    svc = start_service(address=proxies[kind].address, extra_env=settings(pki, kind, **changes), wait=False)
    assert svc.wait(timeout=30) == 1
    last = process_log(svc)[-1]
    assert last.startswith("Failed to create Temporal service: "), last
    assert re.search(says, last), last
    assert API_KEY not in svc.stderr() + svc.stdout()


def test_host_verification_can_be_switched_off_but_the_chain_is_still_checked(start_service, proxies, pki):
    address = proxies["tls"].address
    svc = start_service(address=address, extra_env=settings(pki, "tls", TEMPORAL_TLS_SERVER_NAME=None,
                                                            TEMPORAL_TLS_DISABLE_HOST_VERIFICATION="true"))
    assert svc.jobs(action="list")["success"]
    svc.stop()
    assert "host name not verified" in svc.err_messages()[3]

    wrong_ca = start_service(address=address, wait=False, extra_env=settings(
        pki, "tls", TEMPORAL_TLS_SERVER_NAME=None, TEMPORAL_TLS_DISABLE_HOST_VERIFICATION="true",
        TEMPORAL_TLS_SERVER_CA_CERT_PATH=pki.path("other-ca.pem")))
    assert wrong_ca.wait(timeout=30) == 1


def test_without_any_setting_the_start_lines_are_unchanged(start_service, temporal_address):
    svc = start_service()
    svc.stop()
    messages = svc.err_messages()
    assert messages[:4] == [
        "Starting Temporal service...",
        f"Note: This service requires a running Temporal server at {temporal_address}",
        "Start Temporal server with: temporal server start-dev",
        "Connected to Temporal server successfully",
    ]
    assert not any(m.startswith("Temporal connection:") for m in messages)
