"""Fixtures for the tests against a self-hosted Temporal cluster that the CTest
fixture started with scripts/cluster.sh: the integration tests' fixtures, with
the service given every frontend (TEMPORAL_ADDRESS=a,b) and the Temporal CLI
asking whichever frontend answers.

Environment (set by CTest): DRELK_CLUSTER_SCRIPT and the cluster's settings
(DRELK_CLUSTER_*), DRELK_SERVICE_BINARY, TEMPORAL_CLI."""
import importlib.util
import os
import re
import signal
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

INTEGRATION = Path(__file__).resolve().parent.parent / "integration"
# Its own imports (devserver, ...) come from its directory, whatever the
# working directory holds under the same names.
sys.path.insert(0, str(INTEGRATION))
_spec = importlib.util.spec_from_file_location("integration_conftest", INTEGRATION / "conftest.py")
_integration = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_integration)
# Its helpers and fixtures (start_service, executors, job_ids, ...), as ours.
globals().update({k: v for k, v in vars(_integration).items() if not k.startswith("__")})

SCRIPT = os.environ.get("DRELK_CLUSTER_SCRIPT", "scripts/cluster.sh")
FAR_CRON = "0 0 1 1 *"
EVERY_2S = "*/2 * * * * * *"


class Cluster:
    """The running cluster, through scripts/cluster.sh."""

    def script(self, *args, timeout=300, env=None):
        r = subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=timeout,
                           env=dict(os.environ, **(env or {})))
        if r.returncode != 0:
            raise AssertionError(f"cluster.sh {' '.join(args)} failed:\n{r.stderr}")
        return r.stdout

    def status(self) -> dict:
        """name -> pid (None when down), and "address"."""
        out = {}
        for line in self.script("status").splitlines():
            if line.startswith("TEMPORAL_ADDRESS="):
                out["address"] = line.split("=", 1)[1]
                continue
            name, rest = line.split(" ", 1)
            m = re.match(r"pid=(\d+)", rest)
            out[name] = int(m.group(1)) if m else None
        return out

    @property
    def address(self) -> str:
        return self.status()["address"]

    @property
    def frontends(self):
        return self.address.split(",")

    def kill(self, name, sig=signal.SIGKILL):
        pid = self.status()[name]
        assert pid, f"{name} is not running"
        os.kill(pid, sig)
        # Gone (not merely signalled) before the test goes on.
        _integration.wait_for(lambda: not alive(pid), 60, interval=0.05, what=f"{name} to exit")

    def start(self, visibility_rps=None):
        """Starts whatever is down, and waits until the cluster is healthy. The
        frontends take a new visibility rate limit within 10 s (unset: the
        server's default, 10 calls per second per namespace and frontend)."""
        self.script("start", env={"DRELK_CLUSTER_VISIBILITY_RPS": str(visibility_rps)} if visibility_rps else None)


@pytest.fixture(scope="session")
def cluster() -> Cluster:
    return Cluster()


@pytest.fixture(scope="session")
def temporal_address(cluster) -> str:
    return cluster.address


@pytest.fixture(scope="session")
def temporal(cluster) -> _integration.Temporal:
    """The Temporal CLI, asking whichever frontend answers."""
    return _integration.Temporal(cluster.address)


@pytest.fixture(autouse=True)
def whole_cluster_after(cluster):
    """Every part of the cluster runs again after each test, whatever it killed,
    with the default visibility rate limit."""
    yield
    cluster.start()


def rfc3339(t: float) -> str:
    return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def runs_since(temporal, since: float, status=None):
    """The job workflow runs started since `since` (a time.time()), by id."""
    query = f'WorkflowType="DrelkJobWorkflow" AND StartTime >= "{rfc3339(since)}"'
    if status:
        query += f' AND ExecutionStatus="{status}"'
    listed = temporal.json("workflow", "list", "--query", query, "--limit", "100000") or []
    return {w["execution"]["workflowId"]: w["status"].removeprefix("WORKFLOW_EXECUTION_STATUS_") for w in listed}


def listed_jobs(svc, prefix):
    answer = svc.jobs(action="list")
    assert answer["success"] is True and answer["message"] == "", answer
    return [j for j in answer.get("jobs", []) if j["id"].startswith(prefix)]


def quick_executor(executors):
    """An executor that prints its session id after a short pause."""
    executors.use('sleep 0.$(($$ % 5)); printf "session-%s" "$DRELK_JOB_ID"')


def now() -> float:
    return time.time()
