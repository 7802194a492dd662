"""The API's OpenAPI document: served as kept in the repository, and every answer
of the running service conforms to it, as Schemathesis (a checker none of us
wrote) finds by generating requests from the document."""
import hashlib
import json
import os
import secrets
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
DOCUMENT = REPO / "temporal-service" / "openapi" / "openapi.json"
SCHEMATHESIS = Path(os.environ.get("DRELK_SCHEMATHESIS") or
                    Path.home() / ".cache" / "drelk-scheduler" / "schemathesis-venv" / "bin" / "schemathesis")

HOOKS = Path(__file__).resolve().parent / "schemathesis_hooks.py"

# Checks left out of the run over every operation, each for its reason:
# - ignored_auth: the document declares the bearer and client-certificate
#   schemes with anonymous access allowed (the API is open without an access
#   file), so Schemathesis has nothing to hold the answers to: it skips the
#   check ("No checks ran") even against a service with an access file. The
#   refusals are checked by test_access_rules.py instead.
# - unsupported_method: /health answers every method (even QUERY, which no
#   OpenAPI 3.1 document can declare). The second run applies it to
#   /openapi.json, the run with an access file to /jobs (405 with Allow: POST).
EXCLUDED_CHECKS = ["ignored_auth", "unsupported_method"]


def test_document_is_served_as_kept(start_service):
    svc = start_service()
    status, headers, body = svc.request("GET", "/openapi.json")
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    assert body == DOCUMENT.read_bytes()
    assert json.loads(body)["openapi"] == "3.1.0"
    status, headers, body = svc.request("POST", "/openapi.json", body=b"{}")
    assert (status, headers["Allow"]) == (405, "GET, HEAD")
    assert json.loads(body) == {"success": False, "message": "Method not allowed"}


def run_schemathesis(svc, tmp_path, *selection, max_examples=300):
    cmd = [str(SCHEMATHESIS), "--no-color", "run", f"http://127.0.0.1:{svc.port}/openapi.json", *selection,
           # Bounded: each operation gets at most this many generated
           # cases, from a fixed seed, so a run is repeatable and short.
           "--max-examples", str(max_examples), "--seed", "20261218", "--workers", "1",
           "--request-timeout", "30", "--output-sanitize", "false"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=600, cwd=tmp_path,
                       env={**os.environ, "SCHEMATHESIS_HOOKS": str(HOOKS)})
    assert r.returncode == 0, \
        f"answers that do not conform ({' '.join(selection)}):\n{r.stdout[-20000:]}\n{r.stderr[-4000:]}"
    assert " passed" in r.stdout and " generated" in r.stdout, r.stdout
    return r.stdout


def test_with_an_access_file_every_answer_conforms(start_service, tmp_path):
    """The generated requests carry a reader's token: the actions it may not
    use are answered 403, and every answer, refusals and 405s included, must
    conform to the document."""
    if not SCHEMATHESIS.exists():
        pytest.fail(f"{SCHEMATHESIS} missing: run scripts/setup.sh --test")
    token = "reader-" + secrets.token_hex(12)
    access = tmp_path / "access.toml"
    access.write_text(f'[[principal]]\nname = "reader"\n'
                      f'token_sha256 = "{hashlib.sha256(token.encode()).hexdigest()}"\nrole = "read"\njobs = ["*"]\n')
    svc = start_service(extra_env={"DRELK_ACCESS_FILE": str(access)})
    out = run_schemathesis(svc, tmp_path, "--checks", "all", "--include-path", "/jobs",
                     "--header", f"Authorization: Bearer {token}", max_examples=100)
    assert "No checks ran" not in out, out
    assert token not in svc.stderr() + svc.stdout()


def test_every_answer_conforms_to_the_document(start_service, executors, job_ids, tmp_path):
    if not SCHEMATHESIS.exists():
        pytest.fail(f"{SCHEMATHESIS} missing: run scripts/setup.sh --test")
    svc = start_service()
    # A job to act on, so that some generated requests find one.
    recipe = executors.recipe()
    probe = job_ids("openapi")
    created = svc.jobs(action="create", job_id=probe, cron="0 0 1 1 *", recipe_path=recipe)
    assert created["success"], created

    before = {j["id"] for j in svc.jobs(action="list").get("jobs", [])} - {probe}
    try:
        run_schemathesis(svc, tmp_path, "--checks", "all", "--exclude-checks", ",".join(EXCLUDED_CHECKS))
        run_schemathesis(svc, tmp_path, "--checks", "all", "--include-path", "/openapi.json")
    finally:
        # The probe, and any job a generated request managed to create (the
        # dev server is shared with the other tests).
        for job in svc.jobs(action="list").get("jobs", []):
            if job["id"] not in before:
                svc.jobs(action="delete", job_id=job["id"])
    # The service stayed up through it all.
    assert svc.proc.poll() is None
    status, _, _ = svc.request("GET", "/health")
    assert status == 200
