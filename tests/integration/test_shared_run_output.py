"""Run output in a shared S3 store (a real SeaweedFS the session starts):
a run executed by one service process is read, while it runs and after, from
another that never ran it; the objects are checked with curl, a client no one
here wrote; a store that refuses the service's identity stops its start, and
a credentials file others may read is said to be one."""
import re
import uuid

from conftest import event_type, start_run, wait_closed, wait_for


def shared(s3_server, prefix):
    return {"DRELK_LOG_STORE": s3_server.location(prefix),
            "DRELK_LOG_STORE_CREDENTIALS": str(s3_server.credentials)}


def logs(svc, job, wid, **fields):
    return svc.jobs(action="logs", job_id=job, workflow_id=wid, **fields)


def text_of(answer):
    if not answer.get("success"):
        return ""
    return "".join(c.get("text", "") for c in answer["data"]["chunks"])


def test_a_run_is_read_and_followed_from_another_process(start_service, temporal, executors, s3_server, tmp_path):
    marks = executors.marks
    executors.use(f'''
printf 'first line\\n'
while [ ! -e {marks}/go ]; do sleep 0.05; done
printf 'complaint\\n' >&2
while [ ! -e {marks}/go2 ]; do sleep 0.05; done
printf '  session-9\\n'
''')
    prefix = f"shared-{uuid.uuid4().hex[:8]}"
    env = shared(s3_server, prefix)
    # Each process with a directory of its own too: the shared store is what they share.
    runner = start_service(extra_env={**env, "DRELK_LOG_DIR": str(tmp_path / "runner-logs")}, name="runner")
    wid = start_run(temporal, "shared", executors.recipe())
    wait_for(lambda: text_of(logs(runner, "shared", wid)) == "first line\n", timeout=30, what="the first line")

    # Started once the attempt runs on the first: this one never ran it.
    reader = start_service(extra_env={**env, "DRELK_LOG_DIR": str(tmp_path / "reader-logs")}, name="reader")
    wait_for(lambda: text_of(logs(reader, "shared", wid)) == "first line\n", timeout=30,
             what="the first line from the other process")
    running = logs(reader, "shared", wid)["data"]
    assert running["complete"] is False
    ran_on = running["process"]
    assert ran_on, running

    # Each write waits for the one before to be read: the order is the one written.
    (marks / "go").touch()
    wait_for(lambda: text_of(logs(reader, "shared", wid)) == "first line\ncomplaint\n", timeout=30,
             what="the next line, followed from the other process")
    (marks / "go2").touch()
    want = "first line\ncomplaint\n  session-9\n"
    wait_for(lambda: logs(reader, "shared", wid)["data"]["complete"], timeout=60,
             what="the end, followed from the other process")
    assert event_type(wait_closed(temporal, wid)[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
    for svc in (reader, runner):
        data = logs(svc, "shared", wid)["data"]
        assert [(c["stream"], c["text"]) for c in data["chunks"]] == [
            ("stdout", "first line\n"), ("stderr", "complaint\n"), ("stdout", "  session-9\n")]
        assert (data["size"], data["exit_code"], data["process"]) == (len(want), 0, ran_on)
    tail = logs(reader, "shared", wid, tail=12)["data"]
    assert [c["text"] for c in tail["chunks"]] == ["  session-9\n"]

    # The objects, as an S3 client sees them: one folder for the attempt,
    # <job>/<workflow id>.<run id>.<attempt>/.
    listing = s3_server.curl(f"{s3_server.endpoint}/{s3_server.bucket}?list-type=2&prefix={prefix}%2F").decode()
    keys = re.findall(r"<Key>([^<]*)</Key>", listing)
    folders = {k.rsplit("/", 1)[0] for k in keys}
    assert len(folders) == 1 and re.fullmatch(rf"{prefix}/shared/{re.escape(wid)}\.[0-9a-f-]+\.1", folders.pop()), keys
    names = sorted(k.rsplit("/", 1)[1] for k in keys)
    assert names[:2] == ["end", "meta"] and names[2:] and all(n.startswith("part-") for n in names[2:]), names


def test_store_settings_checked_at_start(start_service, s3_server, tmp_path):
    wrong = tmp_path / "wrong.toml"
    fields = dict(line.split(" = ", 1) for line in s3_server.credentials.read_text().splitlines())
    wrong.write_text(f"access_key_id = {fields['access_key_id']}\nsecret_access_key = \"not-the-secret\"\n")
    wrong.chmod(0o644)
    cases = [
        ({"DRELK_LOG_STORE": s3_server.location("x"), "DRELK_LOG_STORE_CREDENTIALS": str(wrong)},
         "HTTP 403 SignatureDoesNotMatch"),
        ({"DRELK_LOG_STORE": s3_server.location("x"), "DRELK_LOG_STORE_CREDENTIALS": str(tmp_path / "none")},
         "DRELK_LOG_STORE_CREDENTIALS"),
        ({"DRELK_LOG_STORE": "s3://Bad_Bucket", "DRELK_LOG_STORE_CREDENTIALS": str(wrong)}, "bucket name"),
    ]
    for env, reason in cases:
        svc = start_service(wait=False, extra_env=env, name=f"refused{cases.index((env, reason))}")
        assert svc.wait() != 0
        err = svc.stderr()
        assert "Invalid setting DRELK_LOG_STORE" in err and reason in err, err
        assert "not-the-secret" not in err + svc.stdout()

    # The right identity in a file others may read: the service starts and says so.
    loose = tmp_path / "loose.toml"
    loose.write_text(s3_server.credentials.read_text())
    loose.chmod(0o644)
    svc = start_service(extra_env={"DRELK_LOG_STORE": s3_server.location("x"),
                                   "DRELK_LOG_STORE_CREDENTIALS": str(loose)}, name="loose")
    warnings = [m for m in svc.err_messages() if m.startswith("Warning: DRELK_LOG_STORE_CREDENTIALS")]
    assert len(warnings) == 1 and "readable by other users" in warnings[0], svc.stderr()
    secret = fields["secret_access_key"].strip('"')
    assert secret not in svc.stderr() + svc.stdout()
