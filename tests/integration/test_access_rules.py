"""Who may do what on /jobs: the principals of an access file (tokens made
here, only their hashes in the file), checked through the real binary, with
the effects on the server checked with the Temporal CLI."""
import hashlib
import json
import secrets
import signal
import time

import pytest

from conftest import event_type, wait_closed, wait_for

FAR_CRON = "0 0 1 1 *"  # once a year: never fires during a test


def make_token():
    return "tok-" + secrets.token_hex(12)


def write_access_file(path, principals):
    """principals: (name, token, role, jobs or None)."""
    text = ""
    for name, token, role, jobs in principals:
        text += f'[[principal]]\nname = "{name}"\n'
        text += f'token_sha256 = "{hashlib.sha256(token.encode()).hexdigest()}"\nrole = "{role}"\n'
        text += "jobs = [" + ", ".join(f'"{j}"' for j in (jobs if jobs is not None else ["*"])) + "]\n"
        text += "\n"
    path.write_text(text)
    return path


def call(svc, token, raw_auth=None, **fields):
    headers = {}
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"
    if raw_auth is not None:
        headers["Authorization"] = raw_auth
    status, hdrs, body = svc.request("POST", "/jobs", json.dumps(fields), headers)
    assert hdrs.get("Content-Type") == "application/json", (status, hdrs, body)
    return status, hdrs, json.loads(body)


def assert_no_token_logged(svc, tokens):
    text = svc.stderr() + svc.stdout()
    for t in tokens:
        assert t not in text
        assert hashlib.sha256(t.encode()).hexdigest() not in text


@pytest.fixture
def principals():
    return {
        "reader": (make_token(), "read", None),
        "runner": (make_token(), "run", ["billing-*"]),
        "billing-admin": (make_token(), "admin", ["billing-*"]),
        "admin": (make_token(), "admin", None),
    }


@pytest.fixture
def secured(start_service, tmp_path, principals):
    path = write_access_file(tmp_path / "access.toml",
                             [(name, tok, role, jobs) for name, (tok, role, jobs) in principals.items()])
    svc = start_service(extra_env={"DRELK_ACCESS_FILE": str(path)})
    yield svc, path
    assert_no_token_logged(svc, [tok for tok, _, _ in principals.values()])


# Each principal against each action, on a job its patterns match (billing-)
# and one they do not (other-): True when allowed.
ROLE_TABLE = {
    #                 reader        runner        billing-admin  admin
    "history":       ((True, True), (True, False), (True, False), (True, True)),
    "run_now":       ((False, False), (True, False), (True, False), (True, True)),
    "cancel":        ((False, False), (True, False), (True, False), (True, True)),
    "backfill":      ((False, False), (True, False), (True, False), (True, True)),
    "pause":         ((False, False), (False, False), (True, False), (True, True)),
    "unpause":       ((False, False), (False, False), (True, False), (True, True)),
    "update":        ((False, False), (False, False), (True, False), (True, True)),
    "create":        ((False, False), (False, False), (True, False), (True, True)),
    "delete":        ((False, False), (False, False), (True, False), (True, True)),
}
ORDER = ["reader", "runner", "billing-admin", "admin"]


def test_each_role_and_pattern_allows_exactly_its_actions(secured, principals, temporal, executors, job_ids):
    svc, _ = secured
    admin = principals["admin"][0]
    recipe = executors.recipe()
    for action, row in ROLE_TABLE.items():
        for who, allowed_pair in zip(ORDER, row):
            for matching, allowed in zip((True, False), allowed_pair):
                job = job_ids("billing" if matching else "other")
                if action != "create":
                    status, _, answer = call(svc, admin, action="create", job_id=job, cron=FAR_CRON,
                                             recipe_path=recipe)
                    assert status == 200 and answer["success"], answer
                fields = {"action": action, "job_id": job}
                if action in ("create", "update"):
                    fields.update(cron=FAR_CRON, recipe_path=recipe)
                status, _, answer = call(svc, principals[who][0], **fields)
                case = f"{who} {action} {job}"
                if allowed:
                    assert status == 200, (case, answer)
                    assert not answer["message"].startswith("Forbidden"), (case, answer)
                else:
                    assert status == 403, (case, answer)
                    assert answer["success"] is False
                    # Names the action, never a token nor another job.
                    assert f"'{action}'" in answer["message"], (case, answer)
                    for tok, _, _ in principals.values():
                        assert tok not in answer["message"]
                # What was refused never reached the server.
                sid = f"drelk-job-{job}"
                if action == "create":
                    assert temporal.schedule_exists(sid) == allowed, case
                elif action == "delete":
                    wait_for(lambda: temporal.schedule_exists(sid) != allowed, what=f"{case} on the server")
                elif action == "pause" and not allowed:
                    assert not temporal.describe_schedule(sid)["schedule"]["state"].get("paused", False), case
    # Every action that changes something wrote its audit line, refused or not.
    msgs = svc.err_messages()
    assert any(m.startswith('Audit: principal="billing-admin" action=pause job="billing-') and
               m.endswith('outcome="success"') for m in msgs), msgs
    assert any(m.startswith('Audit: principal="runner" action=delete job="billing-') and
               m.endswith('outcome="forbidden"') for m in msgs), msgs
    assert not any(m.startswith("Audit:") and "action=history" in m for m in msgs)


def test_listing_shows_only_the_jobs_a_principal_sees(secured, principals, executors, job_ids):
    svc, _ = secured
    admin = principals["admin"][0]
    billing, other = job_ids("billing"), job_ids("other")
    for job in (billing, other):
        assert call(svc, admin, action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())[0] == 200
    # The server's listing catches up with new schedules after a moment.
    wait_for(lambda: {billing, other} <= {j["id"] for j in call(svc, admin, action="list")[2].get("jobs", [])},
             what="both jobs listed")
    for who, sees_other in (("reader", True), ("runner", False), ("billing-admin", False), ("admin", True)):
        status, _, answer = call(svc, principals[who][0], action="list")
        assert status == 200 and answer["success"], answer
        ids = [j["id"] for j in answer.get("jobs", [])]
        assert billing in ids, who
        assert (other in ids) == sees_other, who
        if not sees_other:
            assert all(i.startswith("billing-") for i in ids), (who, ids)


def test_the_principal_is_the_identity_of_the_calls_it_causes(secured, principals, temporal, executors, job_ids):
    """The server records who asked on the events of the runs a principal starts and cancels."""
    svc, _ = secured
    executors.use("exec sleep 120")
    job = job_ids("billing")
    status, _, answer = call(svc, principals["billing-admin"][0], action="create", job_id=job, cron=FAR_CRON,
                             recipe_path=executors.recipe())
    assert status == 200 and answer["success"], answer
    status, _, answer = call(svc, principals["runner"][0], action="run_now", job_id=job)
    assert status == 200 and answer["success"], answer
    wid = answer["data"]["session_id"]
    status, _, answer = call(svc, principals["admin"][0], action="cancel", job_id=job, workflow_id=wid)
    assert status == 200 and answer["success"], answer
    identities = {}
    for e in wait_closed(temporal, wid):
        for key, attributes in e.items():
            if key.endswith("EventAttributes") and "identity" in attributes:
                identities.setdefault(event_type(e), attributes["identity"])
    assert identities["WORKFLOW_EXECUTION_STARTED"] == "runner", identities
    assert identities["WORKFLOW_EXECUTION_CANCEL_REQUESTED"] == "admin", identities
    # The worker's own calls keep the service's identity.
    assert identities["WORKFLOW_TASK_COMPLETED"] not in ("runner", "admin"), identities


@pytest.mark.parametrize("auth,challenge", [
    (None, "Bearer"),
    ("Bearer wrong-token-value", 'Bearer error="invalid_token"'),
    ("Bearer", 'Bearer error="invalid_request"'),
    ("Bearer ", 'Bearer error="invalid_request"'),
    ("Basic YWRtaW46YWRtaW4=", 'Bearer error="invalid_request"'),
    ("Bearer two words", 'Bearer error="invalid_request"'),
])
@pytest.mark.parametrize("body", [{"action": "list"}, {"action": "delete", "job_id": "billing-1"}, {"action": "x"}])
def test_missing_wrong_or_malformed_credentials_are_401(secured, auth, challenge, body):
    svc, _ = secured
    status, hdrs, answer = call(svc, None, raw_auth=auth, **body)
    assert status == 401
    assert hdrs.get("WWW-Authenticate") == challenge
    assert answer["success"] is False and answer["message"].startswith("Unauthorized")
    assert "wrong-token-value" not in svc.stderr() + svc.stdout()


def test_health_stays_open_and_405_names_post(secured):
    svc, _ = secured
    status, _, body = svc.request("GET", "/health")
    assert status == 200 and json.loads(body) == {"status": "healthy"}
    status, hdrs, body = svc.request("GET", "/jobs")
    assert status == 405 and hdrs.get("Allow") == "POST"
    assert json.loads(body) == {"success": False, "message": "Method not allowed"}


def test_refused_credentials_are_logged_at_most_once_a_second(secured):
    svc, _ = secured
    began = time.monotonic()
    for _ in range(40):
        assert call(svc, "nobody-token")[0] == 401
    elapsed = time.monotonic() - began
    wait_for(lambda: any(m.startswith("Refused credentials on /jobs") for m in svc.err_messages()),
             what="the refusal line")
    lines = [m for m in svc.err_messages() if m.startswith("Refused credentials on /jobs")]
    # One line per clock second at most: the requests spanned at most
    # ceil(elapsed) + 1 distinct seconds.
    assert 1 <= len(lines) <= int(elapsed) + 2, lines
    assert "nobody-token" not in svc.stderr()


def test_sighup_reads_the_file_again_and_keeps_the_old_rules_when_it_is_broken(start_service, tmp_path):
    old, new = make_token(), make_token()
    path = write_access_file(tmp_path / "access.toml", [("ops", old, "admin", None)])
    svc = start_service(extra_env={"DRELK_ACCESS_FILE": str(path)})
    assert call(svc, old, action="list")[0] == 200

    # Rotation: the new token works, the old one no longer.
    write_access_file(path, [("ops", new, "admin", None)])
    svc.signal(signal.SIGHUP)
    wait_for(lambda: call(svc, new, action="list")[0] == 200, what="the new token to work")
    assert call(svc, old, action="list")[0] == 401
    assert f"Received SIGHUP: access rules read again from {path}" in svc.err_messages()

    # A broken file: the rules in force stay, and the log says why.
    path.write_text('[[principal]]\nname = "ops"\nrole = "root"\n')
    svc.signal(signal.SIGHUP)
    wait_for(lambda: any(m.startswith("Received SIGHUP: keeping the access rules in force: ")
                         for m in svc.err_messages()), what="the kept-rules line")
    line = [m for m in svc.err_messages() if m.startswith("Received SIGHUP: keeping")][0]
    assert f"{path}: line " in line
    assert call(svc, new, action="list")[0] == 200
    assert call(svc, old, action="list")[0] == 401
    assert svc.proc.poll() is None
    assert_no_token_logged(svc, [old, new])


def test_sighup_without_access_file_keeps_serving(start_service):
    svc = start_service()
    line = "Received SIGHUP: no DRELK_ACCESS_FILE to read again; the API still answers this machine only"
    # One at a time: signals of one kind that arrive together may merge.
    for n in range(1, 4):
        svc.signal(signal.SIGHUP)
        wait_for(lambda: svc.err_messages().count(line) == n, what=f"line {n}")
    assert svc.proc.poll() is None
    assert svc.jobs(action="list")["success"]
    # SIGTERM still stops it as before.
    svc.signal(signal.SIGTERM)
    assert svc.wait() == 0


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def whole_answer(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return False


def test_bodies_of_callers_without_credentials_are_never_kept(start_service, tmp_path):
    """1,000 connections at once, each sending a 1 MiB body with no credential:
    each is refused from its header, the service's memory stays far below the
    bodies' total (peak resident set under 64 MiB), and /health answers
    throughout."""
    import resource
    import selectors
    import socket
    import struct
    import threading

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    count, size = 1000, 1 << 20
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 2 * count + 200:
        pytest.skip("too few descriptors for both ends of 1,000 connections")
    path = write_access_file(tmp_path / "access.toml", [("admin", make_token(), "admin", None)])
    svc = start_service(extra_env={"DRELK_ACCESS_FILE": str(path)})
    pid = svc.proc.pid
    before = vm_kib(pid, "VmRSS")

    # /health, again and again, on its own thread while the bodies go out.
    stop = threading.Event()
    health = {"answered": 0, "failed": []}

    def ask_health():
        while not stop.is_set():
            try:
                status, _, body = svc.request("GET", "/health")
                if status == 200 and json.loads(body) == {"status": "healthy"}:
                    health["answered"] += 1
                else:
                    health["failed"].append(status)
            except OSError as e:
                health["failed"].append(repr(e))
            time.sleep(0.02)

    asker = threading.Thread(target=ask_health, daemon=True)
    asker.start()
    header = (f"POST /jobs HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
              f"Content-Length: {size}\r\n\r\n").encode()
    piece = b"x" * (64 << 10)
    sel = selectors.DefaultSelector()
    left = {}
    answers = {}
    peak = before
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
        # Closed with a reset: no socket of this test outlives it with unsent bytes.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.setblocking(False)
        left[s] = size
        answers[s] = b""
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    for s in left:
        s.send(header)
    deadline = time.monotonic() + 120
    while sel.get_map() and time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                if events & selectors.EVENT_READ:
                    data = s.recv(65536)
                    answers[s] += data
                    if not data or (left[s] == 0 and whole_answer(answers[s])):
                        raise ConnectionResetError  # done with this one
                if events & selectors.EVENT_WRITE and left[s] > 0:
                    left[s] -= s.send(piece[:left[s]])
                    if left[s] == 0:
                        sel.modify(s, selectors.EVENT_READ)
            except OSError:  # the service closed after its answer, with most of the body unsent
                sel.unregister(s)
                s.close()
        peak = max(peak, vm_kib(pid, "VmRSS"))
    finished = not sel.get_map()
    stop.set()
    asker.join(timeout=30)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    high_water = vm_kib(pid, "VmHWM")
    statuses = {}
    for data in answers.values():
        status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/1.1 ") else "none"
        statuses[status] = statuses.get(status, 0) + 1
    sent = sum(size - n for n in left.values()) >> 20
    print(f"\nRSS before {before} KiB, peak seen {peak} KiB, high-water mark {high_water} KiB; "
          f"{sent} MiB of bodies sent; answers {statuses}; /health answered {health['answered']} times")
    assert finished, "connections still open after 120 s"
    assert max(peak, high_water) < 64 * 1024, f"peak resident set {max(peak, high_water)} KiB"
    assert set(statuses) <= {"401", "none"}, statuses  # a reset may beat the answer to the client
    assert statuses.get("401", 0) >= count // 2, statuses
    assert health["answered"] > 0 and not health["failed"], health


def test_max_jobs_caps_what_a_principal_owns_across_processes(start_service, tmp_path, temporal, executors, job_ids):
    """A principal's max_jobs counts the jobs it created, as the schedules keep their
    creator: a burst of creates stops at the limit, a delete frees a place, another
    principal is not counted, and a process started later counts the same."""
    capped_name = "capped-" + secrets.token_hex(4)  # the server is shared: a name no other test owns jobs by
    capped, other = make_token(), make_token()
    path = write_access_file(tmp_path / "access.toml",
                             [(capped_name, capped, "admin", None), ("other", other, "admin", None)])
    path.write_text(path.read_text().replace('jobs = ["*"]\n', 'jobs = ["*"]\nmax_jobs = 3\n', 1))
    recipe = executors.recipe()
    env = {"DRELK_ACCESS_FILE": str(path)}
    svc = start_service(extra_env=env)

    def create(token, job, on=svc):
        status, _, answer = call(on, token, action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)
        assert status == 200, answer
        return answer

    # At once, from one process: exactly three get through.
    from concurrent.futures import ThreadPoolExecutor
    burst = [job_ids("capped") for _ in range(8)]
    with ThreadPoolExecutor(len(burst)) as pool:
        answers = list(pool.map(lambda j: create(capped, j), burst))
    made = [j for j, a in zip(burst, answers) if a["success"]]
    refused = [a for a in answers if not a["success"]]
    assert len(made) == 3, answers
    for a in refused:
        assert a["message"] == (f"Job limit reached: '{capped_name}' owns 3 jobs and may own at most 3 "
                                "(max_jobs in DRELK_ACCESS_FILE); delete one first"), a
    for j in burst:
        assert temporal.schedule_exists(f"drelk-job-{j}") == (j in made), j
    # The schedule names its creator (a plain string in its memo).
    memo = temporal.describe_schedule(f"drelk-job-{made[0]}")["memo"]["fields"]
    assert "drelk_owner" in memo, memo

    # Another principal's jobs are its own; an update by it does not move ownership.
    theirs = job_ids("other")
    assert create(other, theirs)["success"]
    status, _, answer = call(svc, other, action="update", job_id=made[0], cron="0 0 2 1 *", recipe_path=recipe)
    assert status == 200 and answer["success"], answer
    assert not create(capped, job_ids("capped"))["success"]

    # A delete frees a place at once (the pages may still show the job).
    status, _, answer = call(svc, capped, action="delete", job_id=made[0])
    assert answer["success"], answer
    again = job_ids("capped")
    assert create(capped, again)["success"]
    assert not create(capped, job_ids("capped"))["success"]

    # A second process knows nothing of the first's creates but what the server keeps.
    svc.stop()
    later = start_service(extra_env=env)
    listed = lambda: {j["id"] for j in call(later, capped, action="list")[2]["jobs"]}
    wait_for(lambda: again in listed() and made[0] not in listed(), what="the pages to show the last create")
    answer = create(capped, job_ids("capped"), on=later)
    assert answer["message"].startswith(f"Job limit reached: '{capped_name}' owns 3 jobs"), answer


def test_two_authorization_headers_are_400(secured, principals):
    """Read two ways (by us and a proxy in front), they could name two principals."""
    svc, _ = secured
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=30)
    try:
        conn.putrequest("POST", "/jobs")
        conn.putheader("Authorization", f"Bearer {principals['reader'][0]}")
        conn.putheader("Authorization", f"Bearer {principals['admin'][0]}")
        body = json.dumps({"action": "list"}).encode()
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        assert resp.status == 400
        assert json.loads(resp.read())["message"] == "Invalid request: more than one Authorization header"
    finally:
        conn.close()


def test_refusals_of_a_known_principal_cannot_flood_the_log(secured, principals):
    """Refused deletes with a job id of almost 1 MiB: their audit lines are throttled as
    refused credentials are, and each id in them cut short."""
    svc, _ = secured
    before = len(svc.stderr()) + len(svc.stdout())
    huge = "x" * ((1 << 20) - 200)  # the body stays within its 1 MiB bound
    for _ in range(20):
        status, _, answer = call(svc, principals["reader"][0], action="delete", job_id=huge)
        assert status == 403, answer
    time.sleep(1.5)  # the throttled line of what came since may follow a second later
    call(svc, principals["reader"][0], action="delete", job_id="billing-1")
    grown = len(svc.stderr()) + len(svc.stdout()) - before
    assert grown < 64 * 1024, grown
