"""DRELK_EXECUTOR_USER through the real binary: every executor runs as that
user, so it reads neither the operator's files (the access file) nor the
service's own /proc files, and the service's API key never reaches it."""
import hashlib
import json
import os
import pwd
import shutil
import tempfile
from pathlib import Path

import pytest

FAR_CRON = "0 0 1 1 *"
TOKEN = "executor-user-token-7c1d"


@pytest.fixture
def public_dir():
    """A directory every user may enter (the test's own temporary tree is
    closed to others): the executor and its recipe live there."""
    path = Path(tempfile.mkdtemp(prefix="drelk-executor-user-", dir="/tmp"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may run executors as another user")
def test_executors_run_as_the_executor_user_and_read_none_of_the_services_secrets(
        start_service, temporal, job_ids, tmp_path, public_dir):
    nobody = pwd.getpwnam("nobody")
    access = tmp_path / "access.toml"
    digest = hashlib.sha256(TOKEN.encode()).hexdigest()
    access.write_text(f'[[principal]]\nname = "ops"\ntoken_sha256 = "{digest}"\nrole = "admin"\njobs = ["*"]\n')
    access.chmod(0o600)
    executor = public_dir / "drelk-scheduler-executor"
    # Prints who it runs as and what it could read, one word each.
    executor.write_text(f"""#!/bin/sh
printf 'uid=%s ' "$(id -u)"
if cat {access} >/dev/null 2>&1; then printf 'access=read '; else printf 'access=refused '; fi
if tr '\\0' '\\n' </proc/$PPID/environ >/dev/null 2>&1; then printf 'environ=read '; else printf 'environ=refused '; fi
if env | grep -q TEMPORAL_API_KEY; then printf 'key=inherited'; else printf 'key=absent'; fi
""")
    executor.chmod(0o755)
    recipe = public_dir / "recipe.yaml"
    recipe.write_text("steps: []\n")
    recipe.chmod(0o644)
    svc = start_service(extra_env={"DRELK_EXECUTOR_USER": "nobody", "DRELK_ACCESS_FILE": str(access),
                                   "PATH": f"{public_dir}:/usr/bin:/bin"})
    def jobs(**fields):
        status, _, body = svc.request("POST", "/jobs", json.dumps(fields), headers={"Authorization": f"Bearer {TOKEN}"})
        assert status == 200, body
        return json.loads(body)

    job = job_ids("as-nobody")
    assert jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=str(recipe))["success"]
    wid = jobs(action="run_now", job_id=job)["data"]["session_id"]
    result = temporal.workflow_result(wid)
    assert result["status"] == "COMPLETED", result
    assert result["result"] == f"uid={nobody.pw_uid} access=refused environ=refused key=absent"
