"""Fixtures for the integration tests: the real service binary against the real
Temporal server that the CTest fixture started, checked with the Temporal CLI.
That server is the dev server, or, for the tests that the `cluster` label runs
again, the self-hosted cluster of scripts/cluster.sh: several frontends, its
visibility (what listings read) eventually consistent and rate-limited. A test
that only the dev server can serve is marked `dev_server_only(reason)`.

Environment (set by CTest): DRELK_SERVICE_BINARY, TEMPORAL_CLI, DRELK_DEVSERVER_DIR
(the directory whose file `address` holds the server's frontends, comma-separated),
DRELK_TEMPORAL_BACKEND (`cluster` on the cluster; unset on the dev server)."""
import base64
import http.client
import json
import os
import re
import signal
import socket
import stat
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from devserver import free_port  # noqa: F401  (the tests take it from here)

BINARY = os.environ.get("DRELK_SERVICE_BINARY", "")
CLI = os.environ.get("TEMPORAL_CLI", "temporal")
DEVSERVER_DIR = Path(os.environ.get("DRELK_DEVSERVER_DIR", "."))
ON_CLUSTER = os.environ.get("DRELK_TEMPORAL_BACKEND") == "cluster"


def dev_server_only(reason: str):
    """Marks a test that runs on the dev server alone, saying why."""
    return pytest.mark.skipif(ON_CLUSTER, reason=f"dev server only: {reason}")


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def alive(pid) -> bool:
    """Whether process `pid` still runs: a zombie (ended, not yet reaped by its
    parent) counts as gone."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


@pytest.fixture(scope="session")
def temporal_address() -> str:
    return (DEVSERVER_DIR / "address").read_text().strip()


class Temporal:
    """The Temporal CLI, an independent client of the server. Of several
    frontends (`a,b`, a cluster's) each call asks one after the other until one
    answers."""

    def __init__(self, address):
        self.frontends = address.split(",")
        self.address = self.frontends[0]

    def run(self, *args, check=True, timeout=60):
        for address in self.frontends:
            r = subprocess.run([CLI, *args, "--address", address], capture_output=True, text=True,
                               timeout=timeout)
            if r.returncode == 0:
                break
        if check and r.returncode != 0:
            raise AssertionError(f"temporal {' '.join(args)} failed: {r.stdout}\n{r.stderr}")
        return r

    def json(self, *args, **kw):
        out = self.run(*args, "-o", "json", **kw).stdout
        return json.loads(out) if out.strip() else None

    def describe_schedule(self, schedule_id):
        return self.json("schedule", "describe", "--schedule-id", schedule_id)

    def schedule_exists(self, schedule_id) -> bool:
        return self.run("schedule", "describe", "--schedule-id", schedule_id, check=False).returncode == 0

    def delete_schedule(self, schedule_id):
        self.run("schedule", "delete", "--schedule-id", schedule_id, check=False)

    def workflow_result(self, workflow_id, timeout=60):
        """Waits for the run to close and returns the CLI's JSON of `workflow result`."""
        return self.json("workflow", "result", "--workflow-id", workflow_id, check=False, timeout=timeout)

    def describe_workflow(self, workflow_id):
        return self.json("workflow", "describe", "--workflow-id", workflow_id)

    def history(self, workflow_id):
        return self.json("workflow", "show", "--workflow-id", workflow_id)

    def terminate(self, workflow_id):
        self.run("workflow", "terminate", "--workflow-id", workflow_id, "--reason", "test cleanup", check=False)


@pytest.fixture(scope="session")
def temporal(temporal_address) -> Temporal:
    return Temporal(temporal_address)


class Service:
    """One run of the real service binary."""

    def __init__(self, tmp: Path, env: dict, name: str):
        self.port = int(env["PORT"]) if env.get("PORT") else 8080
        self.out_path = tmp / f"{name}.stdout"
        self.err_path = tmp / f"{name}.stderr"
        self.proc = subprocess.Popen([BINARY], env=env, stdin=subprocess.DEVNULL,
                                     stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))

    def stdout(self) -> str:
        return self.out_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.err_path.read_text(errors="replace")

    def err_messages(self):
        """Process-log lines without their date and time."""
        return [strip_process_prefix(line) for line in self.stderr().splitlines()]

    def wait_ready(self, timeout=20.0):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"service exited early:\n{self.stderr()}\n{self.stdout()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return True
            except OSError:
                return False
        wait_for(ready, timeout, what="service to listen")
        return self

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def jobs(self, **fields):
        status, headers, body = self.request("POST", "/jobs", json.dumps(fields))
        assert status == 200, body
        assert headers.get("Content-Type") == "application/json"
        assert body.endswith(b"\n")
        return json.loads(body)

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=40.0) -> int:
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


PROCESS_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
STRUCTURED_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (DEBUG|INFO |WARN |ERROR) ")


def strip_process_prefix(line: str) -> str:
    assert PROCESS_PREFIX.match(line), f"not a process-log line: {line!r}"
    return line[20:]


LOG_ESCAPE = re.compile(r"\\(n|r|t|x[0-9a-f]{2})")


def unescape_log(text: str) -> str:
    """A logged message or value as it was before the log escaped its control
    characters ("\\n", "\\r", "\\t", "\\x1b")."""
    named = {"n": "\n", "r": "\r", "t": "\t"}
    return LOG_ESCAPE.sub(lambda m: named.get(m.group(1)) or chr(int(m.group(1)[1:], 16)), text)


def structured_lines(text: str):
    """(level, message-and-pairs) of each structured log line, with escaped
    control characters restored. Every line of the stream is one whole line
    of the log: control characters inside values are escaped."""
    out = []
    for line in text.splitlines():
        m = STRUCTURED_PREFIX.match(line)
        assert m, f"not a structured log line: {line!r}"
        out.append((m.group(1).strip(), unescape_log(line[len(m.group(0)):])))
    return out


class Executors:
    """A directory of recipe executors, first on the service's PATH."""

    def __init__(self, tmp: Path):
        self.dir = tmp / "bin"
        self.dir.mkdir(exist_ok=True)
        self.recipes = tmp / "recipes"
        self.recipes.mkdir(exist_ok=True)
        self.marks = tmp / "marks"
        self.marks.mkdir(exist_ok=True)
        self.use('printf "  session-%s\\n" "$DRELK_JOB_ID"')

    def use(self, body: str):
        """Makes drelk-scheduler-executor a /bin/sh script running `body`."""
        path = self.dir / "drelk-scheduler-executor"
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(path.stat().st_mode | stat.S_IEXEC | stat.S_IXGRP | stat.S_IXOTH)

    def recipe(self, name="recipe.yaml") -> str:
        p = self.recipes / name
        p.write_text("steps: []\n")
        return str(p)


@pytest.fixture
def executors(tmp_path) -> Executors:
    return Executors(tmp_path)


@pytest.fixture
def start_service(tmp_path, temporal_address, executors):
    """Starts service processes; every one is stopped at the end of the test."""
    started = []

    def start(wait=True, port=None, extra_env=None, address=None, name=None):
        env = dict(os.environ)
        env["PORT"] = str(port or free_port())
        env["TEMPORAL_ADDRESS"] = address or temporal_address
        env["PATH"] = f"{executors.dir}:{env.get('PATH', '/usr/bin:/bin')}"
        env["TZ"] = env.get("TZ", "UTC")
        # Run output stays in the test's directory (one directory per test, as one host's).
        env["DRELK_LOG_DIR"] = str(tmp_path / "logs")
        env.update(extra_env or {})
        svc = Service(tmp_path, env, name or f"service{len(started)}")
        started.append(svc)
        if not wait:
            return svc
        try:
            return svc.wait_ready()
        except AssertionError:
            # A port picked here and taken by another test in the meantime:
            # pick again (a port the test chose is its own business).
            if port is not None or "bind: Address already in use" not in svc.stderr():
                raise
            return start(wait, None, extra_env, address, name)

    yield start
    for svc in started:
        svc.stop()


@pytest.fixture
def job_ids(temporal):
    """Makes unique job identifiers and deletes their schedules afterwards."""
    made = []

    def make(prefix="job"):
        job = f"{prefix}-{uuid.uuid4().hex[:10]}"
        made.append(job)
        return job

    yield make
    for job in made:
        temporal.delete_schedule(f"drelk-job-{job}")


# Runs of the job workflow, started and followed through the Temporal CLI.

TASK_QUEUE = "drelk-task-queue"


def start_run(temporal, *inputs, workflow_id=None):
    workflow_id = workflow_id or f"test-run-{uuid.uuid4().hex[:10]}"
    args = ["workflow", "start", "--type", "DrelkJobWorkflow", "--task-queue", TASK_QUEUE,
            "--workflow-id", workflow_id]
    for value in inputs:
        args += ["--input", json.dumps(value)]
    temporal.run(*args)
    return workflow_id


def events(temporal, workflow_id):
    return temporal.history(workflow_id)["events"]


def event_type(e) -> str:
    # The CLI writes enums as strings ("EVENT_TYPE_ACTIVITY_TASK_SCHEDULED").
    return e["eventType"].removeprefix("EVENT_TYPE_")


def recipe_scheduled(e) -> bool:
    """Whether `e` schedules the recipe activity (a run's last step, which
    tells the jobs that wait for it, is another activity)."""
    return event_type(e) == "ACTIVITY_TASK_SCHEDULED" and attrs(e)["activityType"]["name"] == "ExecuteDrelkRecipe"


def recipe_events(evs):
    """The events of the recipe activity among a run's events: its schedulings
    and what became of each (not the run's last step's)."""
    ids = {e["eventId"] for e in evs if recipe_scheduled(e)}
    return [e for e in evs if e["eventId"] in ids or
            (event_type(e).startswith("ACTIVITY_TASK_") and attrs(e).get("scheduledEventId") in ids)]


def wait_closed(temporal, workflow_id, timeout=60):
    def closed():
        evs = events(temporal, workflow_id)
        last = event_type(evs[-1])
        return evs if last.startswith("WORKFLOW_EXECUTION_") and last not in (
            "WORKFLOW_EXECUTION_STARTED", "WORKFLOW_EXECUTION_CANCEL_REQUESTED", "WORKFLOW_EXECUTION_SIGNALED") else None
    return wait_for(closed, timeout, interval=0.3, what=f"run {workflow_id} to close")


def payload_data(p) -> bytes:
    return base64.b64decode(p["data"])


def attrs(e):
    return next(v for k, v in e.items() if k.endswith("EventAttributes"))


S3_SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "s3.sh"


class S3Server:
    """A real S3 server (SeaweedFS, scripts/s3.sh) on free loopback ports: its
    endpoint and bucket, the credentials file the service is given
    (DRELK_LOG_STORE_CREDENTIALS) and the store setting (DRELK_LOG_STORE) for a
    prefix of the caller's."""

    def __init__(self, directory: Path):
        self.directory = directory
        self.endpoint = (directory / "endpoint").read_text().strip()
        self.bucket = (directory / "bucket").read_text().strip()
        self.credentials = directory / "credentials"

    def location(self, prefix: str) -> str:
        return f"s3://{self.bucket}/{prefix}?endpoint={self.endpoint}"

    def curl(self, *args, check=True):
        """A signed request with curl, a client no one here wrote; returns its output."""
        fields = dict(line.split(" = ", 1) for line in self.credentials.read_text().splitlines() if " = " in line)
        user = f"{fields['access_key_id'].strip(chr(34))}:{fields['secret_access_key'].strip(chr(34))}"
        r = subprocess.run(["curl", "-sS", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", user, *args],
                           capture_output=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError(f"curl {args} failed: {r.stderr.decode(errors='replace')}")
        return r.stdout


@pytest.fixture(scope="session")
def s3_server(tmp_path_factory) -> S3Server:
    """Started once for the test session that asks for it, stopped after it."""
    directory = tmp_path_factory.mktemp("s3")
    subprocess.run([str(S3_SCRIPT), "start", str(directory)], check=True, stdout=subprocess.DEVNULL, timeout=180)
    try:
        yield S3Server(directory)
    finally:
        subprocess.run([str(S3_SCRIPT), "stop", str(directory)], check=False, timeout=60)
