"""The deployment files docs/operations.md ships (the environment file, the access file,
the recipe tree, the systemd unit), taken from the page as printed: they start the real
binary in its locked form (principals only, recipes from the tree only), never open."""
import hashlib
import json
import os
import re
import secrets
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "operations.md"


def block_after(marker, lang):
    """The first ```lang block after the line holding `marker`."""
    text = PAGE.read_text()
    start = text.index(marker)
    m = re.compile(rf"^```{lang}\n(.*?)^```$", re.S | re.M).search(text, start)
    assert m, (marker, lang)
    return m.group(1)


def environment_file(text):
    """As systemd's EnvironmentFile= reads it: NAME=value lines, # comments."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, _, value = line.partition("=")
        env[name] = value
    return env


@pytest.fixture
def documented():
    env = environment_file(block_after("The settings live in an environment file", "sh"))
    unit = block_after("`/etc/systemd/system/drelk-scheduler.service`", "ini")
    access = block_after("`/etc/drelk-scheduler/access.toml`", "toml")
    tree = block_after("`/etc/drelk-scheduler/access.toml`", "sh")
    return env, unit, access, tree


def test_the_documented_files_lock_the_service(documented, start_service, tmp_path, temporal_address):
    env, unit, access, tree = documented
    # The unit reads the environment file and opens nothing itself.
    assert "EnvironmentFile=/etc/drelk-scheduler/env" in unit.splitlines()
    assert not [l for l in unit.splitlines() if l.startswith("Environment=")], unit
    assert "User=drelk" in unit.splitlines()
    # The environment file names an access file and the recipe tree, and does not open the API.
    assert env.get("DRELK_OPEN", "0") == "0", env
    assert env["DRELK_ACCESS_FILE"] == "/etc/drelk-scheduler/access.toml"
    assert env["DRELK_RECIPE_DIRS"] == "/srv/drelk/recipes"

    # The files where the page puts them, under the test's directory.
    def here(path):
        return str(tmp_path / path.lstrip("/"))

    for line in tree.splitlines():
        if line.startswith("sudo install -d "):
            for d in [w for w in line.split() if w.startswith("/")]:
                os.makedirs(here(d), exist_ok=True)
                os.chmod(here(d), 0o755)
    recipes = Path(here(env["DRELK_RECIPE_DIRS"]))
    recipe = recipes / "nightly.yaml"
    recipe.write_text("steps: []\n")
    recipe.chmod(0o644)
    token = "tok-" + secrets.token_hex(12)
    documented_hash = re.search(r'token_sha256 = "([0-9a-f]{64})"', access).group(1)
    access_path = Path(here(env["DRELK_ACCESS_FILE"]))
    access_path.parent.mkdir(parents=True, exist_ok=True)
    access_path.write_text(access.replace(documented_hash, hashlib.sha256(token.encode()).hexdigest()))
    access_path.chmod(0o640)

    # This test's server, in place of the page's cluster; every other line as printed.
    settings = dict(env, DRELK_ACCESS_FILE=str(access_path), DRELK_RECIPE_DIRS=str(recipes),
                    TEMPORAL_ADDRESS=temporal_address,
                    TEMPORAL_NAMESPACE=os.environ.get("TEMPORAL_NAMESPACE", "default"))
    del settings["PORT"]
    svc = start_service(extra_env=settings)
    lines = svc.err_messages()
    assert not [l for l in lines if l.startswith(("Protected mode", "Warning"))], lines

    def call(token, **fields):
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        status, _, body = svc.request("POST", "/jobs", json.dumps(fields), headers)
        return status, json.loads(body)

    status, _ = call(None, action="list")
    assert status == 401
    status, answer = call(token, action="create", job_id="deploy-" + secrets.token_hex(4), cron="0 0 1 1 *",
                          recipe_path="/etc/hosts")
    assert status == 200 and answer["message"].startswith("Invalid recipe path: "), answer
    job = "deploy-" + secrets.token_hex(4)
    status, answer = call(token, action="create", job_id=job, cron="0 0 1 1 *", recipe_path=str(recipe))
    try:
        assert status == 200 and answer["success"], answer
    finally:
        call(token, action="delete", job_id=job)
