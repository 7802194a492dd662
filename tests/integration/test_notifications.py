"""Notifications of runs' final outcomes against the real server and a real
webhook receiver that checks every signature with the `standardwebhooks`
package (an implementation of the scheme that no one here wrote)."""
import base64
import json
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from standardwebhooks import Webhook

from conftest import event_type, events, free_port, start_run, wait_closed, wait_for

SECRET = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"
KEY_TEXT = "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"

# By recipe: "ok" prints a session id, "fail" fails every attempt, "flip"
# fails its job's first attempt only, "block" sleeps (to be canceled), "slow"
# sleeps past a 1 s time limit.
EXECUTOR = r'''
case "$(basename "$2")" in
  *fail*) echo "boom <$1>" >&2; exit 3 ;;
  *flip*) if [ -e "{marks}/flip-$1" ]; then echo "session-$1"; else : > "{marks}/flip-$1"; exit 3; fi ;;
  *block*) : > "{marks}/block-$1"; exec sleep 120 ;;
  *slow*) exec sleep 5 ;;
  *) echo "session-$1" ;;
esac
'''


class Receiver:
    """Answers POSTs by path with the statuses planned for it (the last one
    repeats); keeps each request whose signature verified, and each that did not."""

    def __init__(self, port=0):
        self.webhook = Webhook(SECRET)
        self.lock = threading.Lock()
        self.plans = {}
        self.accepted = []  # (path, headers, event)
        self.first_seen = {}  # webhook-id -> when it was first answered 2xx (Unix seconds)
        self.refused = []
        self.release = threading.Event()  # lets "/slow" answer
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                headers = {k.lower(): v for k, v in self.headers.items()}
                try:
                    event = receiver.webhook.verify(body, headers)
                except Exception as e:  # the package's WebhookVerificationError and friends
                    with receiver.lock:
                        receiver.refused.append((self.path, repr(e)))
                    self.send_response(400)
                    self.end_headers()
                    return
                if self.path == "/slow":
                    receiver.release.wait(60)
                with receiver.lock:
                    plan = receiver.plans.setdefault(self.path, [200])
                    status = plan.pop(0) if len(plan) > 1 else plan[0]
                    receiver.accepted.append((self.path, headers, event, status))
                    if 200 <= status < 300:
                        receiver.first_seen.setdefault(headers.get("webhook-id"), time.time())
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def requests(self, path, job=None):
        with self.lock:
            return [(h, e, s) for p, h, e, s in self.accepted if p == path and (job is None or e["job_id"] == job)]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def notify_file(tmp_path, port, down_port):
    targets = [("ok", port, "/ok"), ("flaky", port, "/flaky"), ("gone", port, "/gone"),
               ("slow", port, "/slow"), ("down", down_port, "/down")]
    text = "".join(f'[[target]]\nname = "{n}"\nurl = "http://127.0.0.1:{p}{path}"\nsecret = "{SECRET}"\n\n'
                   for n, p, path in targets)
    path = tmp_path / "notify.toml"
    path.write_text(text)
    return str(path)


@pytest.fixture
def notifying(tmp_path, start_service, executors):
    receiver = Receiver()
    down_port = free_port()
    executors.use(EXECUTOR.replace("{marks}", str(executors.marks)))
    env = {"DRELK_NOTIFY_FILE": notify_file(tmp_path, receiver.port, down_port),
           "DRELK_NOTIFY_BACKOFF": "200ms", "DRELK_NOTIFY_GIVE_UP": "60s"}
    svc = start_service(extra_env=env)
    yield svc, receiver, env, down_port
    receiver.close()


def run_job(temporal, executors, kind, limits, job=None):
    job = job or f"n-{kind}-{uuid.uuid4().hex[:8]}"
    recipe = executors.recipe(f"{kind}.yaml")
    wf = start_run(temporal, job, recipe, limits, workflow_id=f"manual-{job}-1")
    return job, wf


def run_id(temporal, wf):
    return events(temporal, wf)[0]["workflowExecutionStartedEventAttributes"]["originalExecutionRunId"]


def child_id(temporal, wf):
    return f"drelk-notify-{run_id(temporal, wf)}"


def has_child(temporal, wf):
    return any(event_type(e) == "START_CHILD_WORKFLOW_EXECUTION_INITIATED" for e in events(temporal, wf))


def child_result(temporal, wf):
    evs = wait_closed(temporal, child_id(temporal, wf))
    done = evs[-1]["workflowExecutionCompletedEventAttributes"]["result"]["payloads"][0]["data"]
    return json.loads(json.loads(base64.b64decode(done)))


def first_done(temporal, wf):
    """The targets the run's own first attempts were done with (the marker
    its outcome task recorded), or None when it made none."""
    for e in events(temporal, wf):
        if event_type(e) != "MARKER_RECORDED":
            continue
        marker = e["markerRecordedEventAttributes"]
        if marker["markerName"] == "DeliverDrelkNotification":
            return json.loads(json.loads(base64.b64decode(marker["details"]["result"]["payloads"][0]["data"])))
    return None


def has_notice(temporal, wf):
    return first_done(temporal, wf) is not None or has_child(temporal, wf)


def told(temporal, wf):
    """Each target's end: the run's first attempts, then the child's for the
    targets they left to it."""
    ends = dict(first_done(temporal, wf) or {})
    if has_child(temporal, wf):
        ends.update(child_result(temporal, wf))
    return ends


OUTCOMES = {
    # outcome: (recipe kind, limits, status the run closes with)
    "completed": ("ok", {}, "COMPLETED"),
    "failed": ("fail", {"retries": 2}, "FAILED"),
    "retried": ("flip", {"retries": 2}, "COMPLETED"),
    "canceled": ("block", {}, "CANCELED"),
    "timed_out": ("slow", {"timeout": "1s", "retries": 1}, "FAILED"),
}
# notify_on x outcome: the event type the "ok" target gets, or None.
TABLE = {
    ("failure", "completed"): None, ("always", "completed"): "run.completed", ("change", "completed"): None,
    ("failure", "failed"): "run.failed", ("always", "failed"): "run.failed", ("change", "failed"): "run.failed",
    ("failure", "retried"): None, ("always", "retried"): "run.completed", ("change", "retried"): None,
    ("failure", "canceled"): None, ("always", "canceled"): "run.canceled", ("change", "canceled"): None,
    ("failure", "timed_out"): "run.timed_out", ("always", "timed_out"): "run.timed_out",
    ("change", "timed_out"): "run.timed_out",
}


def test_notify_on_by_outcome(notifying, temporal, executors):
    svc, receiver, _, _ = notifying
    runs = {}
    for (on, outcome) in TABLE:
        kind, limits, _ = OUTCOMES[outcome]
        runs[(on, outcome)] = run_job(temporal, executors, kind, dict(limits, notify=["ok"], notify_on=on))
    for (on, outcome), (job, wf) in runs.items():
        if outcome == "canceled":
            wait_for(lambda: (executors.marks / f"block-{job}").exists(), 30, what="executor to start")
            temporal.run("workflow", "cancel", "--workflow-id", wf)
    for cell, (job, wf) in runs.items():
        evs = wait_closed(temporal, wf)
        assert event_type(evs[-1]) == f"WORKFLOW_EXECUTION_{OUTCOMES[cell[1]][2]}", cell
    for cell, (job, wf) in runs.items():
        want = TABLE[cell]
        if want is None:
            # The notice would have been recorded before the run closed.
            assert not has_notice(temporal, wf), cell
            continue
        # A receiver that answers is told by the run itself: no child.
        assert first_done(temporal, wf) == {"ok": {"state": "delivered"}}, cell
        assert not has_child(temporal, wf), cell
        got = receiver.requests("/ok", job)
        assert len(got) == 1, (cell, got)
        headers, event, _ = got[0]
        assert event["type"] == want, cell
        assert event["job_id"] == job and event["workflow_id"] == wf and event["kind"] == "manual"
        assert event["run_id"] == run_id(temporal, wf)
        assert headers["webhook-id"] == f'{event["run_id"]}:ok'
        if cell[1] in ("completed", "retried"):
            assert event["session_id"] == f"session-{job}" and "failure" not in event
            assert event["attempts"] == (2 if cell[1] == "retried" else 1)
        elif cell[1] == "failed":
            assert event["attempts"] == 2 and "boom" in event["failure"]
        elif cell[1] == "timed_out":
            assert event["attempts"] == 1 and "failure" in event
    assert receiver.refused == []


def test_recovered_after_a_failed_scheduled_run(notifying, temporal, executors, job_ids):
    """A schedule hands each run its previous run's outcome: with change, the
    failure and the first success after it are told, the next success is not."""
    svc, receiver, _, _ = notifying
    job = job_ids("recover")
    recipe = executors.recipe("flip.yaml")
    sched = f"drelk-job-{job}"
    temporal.run("schedule", "create", "--schedule-id", sched, "--interval", "8760h",
                 "--workflow-id", f"drelk-job-{job}", "--type", "DrelkJobWorkflow", "--task-queue", "drelk-task-queue",
                 "--input", json.dumps(job), "--input", json.dumps(recipe),
                 "--input", json.dumps({"retries": 1, "notify": ["ok"], "notify_on": "change"}))
    seen = []
    for n, want in enumerate(["run.failed", "run.recovered", None]):
        temporal.run("schedule", "trigger", "--schedule-id", sched)

        def new_run():
            # Two runs in one second share a workflow id: tell them by run id.
            actions = temporal.describe_schedule(sched)["info"].get("recentActions", [])
            fresh = [a["startWorkflowResult"] for a in actions if a["startWorkflowResult"]["runId"] not in seen]
            return fresh[0] if fresh else None
        started = wait_for(new_run, 30, what=f"triggered run {n}")
        seen.append(started["runId"])
        wf = started["workflowId"]
        wait_closed(temporal, wf)
        # The scheduler records the outcome before it starts the next run.
        wait_for(lambda: not temporal.describe_schedule(sched)["info"].get("runningWorkflows"), 30,
                 what="the schedule to see the run close")
        if want is None:
            assert not has_notice(temporal, wf)
        else:
            assert has_notice(temporal, wf), json.dumps(events(temporal, wf), indent=1)
            assert told(temporal, wf) == {"ok": {"state": "delivered"}}
            assert [e["type"] for _, e, _ in receiver.requests("/ok", job)][-1] == want
    assert len(receiver.requests("/ok", job)) == 2
    temporal.run("schedule", "delete", "--schedule-id", sched)


def test_receivers_that_fail_go_away_or_stall(notifying, temporal, executors):
    svc, receiver, _, _ = notifying
    receiver.plans["/flaky"] = [500, 200]
    receiver.plans["/gone"] = [410]
    limits = {"retries": 1, "notify": ["flaky", "gone"]}
    job, wf = run_job(temporal, executors, "fail", limits)
    slow_job, slow_wf = run_job(temporal, executors, "ok", {"notify": ["slow"], "notify_on": "always"})
    # A slow receiver delays the run's close by the first attempt's few
    # seconds at most: the run is closed while the receiver still holds the
    # request, and the child carries the delivery on.
    wait_closed(temporal, slow_wf)
    wait_for(lambda: has_child(temporal, slow_wf), 10, what="the child")
    assert receiver.requests("/slow") == []
    receiver.release.set()

    # The first attempts: gone answered 410 (done with), flaky 500 (left to the child).
    assert first_done(temporal, wf) == {"gone": {"state": "gave_up",
                                                 "error": "answered HTTP 410: the receiver wants no more"}}
    assert told(temporal, wf) == {"flaky": {"state": "delivered"},
                                  "gone": {"state": "gave_up", "error": "answered HTTP 410: the receiver wants no more"}}
    flaky = receiver.requests("/flaky", job)
    assert [s for _, _, s in flaky] == [500, 200]
    assert flaky[0][0]["webhook-id"] == flaky[1][0]["webhook-id"]
    assert len(receiver.requests("/gone", job)) == 1  # 410 stops retries
    # history shows both: the run's own end for gone, the child's for flaky.
    run = wait_for(lambda: next((r for r in svc.jobs(action="history", job_id=job)["data"]["runs"]
                                 if r["workflow_id"] == wf), None), 20, what="the run in history")
    assert run["notifications"] == [
        {"target": "flaky", "state": "delivered"},
        {"target": "gone", "state": "gave_up", "error": "answered HTTP 410: the receiver wants no more"}]
    gave_up = [m for m in svc.err_messages() if m.startswith("Notification to gone gave up")]
    assert len(gave_up) == 1 and job in gave_up[0]
    assert told(temporal, slow_wf) == {"slow": {"state": "delivered"}}
    assert receiver.refused == []

    # No secret, no URL in the histories as the CLI shows them.
    for w in (wf, child_id(temporal, wf)):
        shown = temporal.run("workflow", "show", "--workflow-id", w, "-o", "json").stdout
        for secret in (SECRET, KEY_TEXT, f"127.0.0.1:{receiver.port}", "/flaky"):
            assert secret not in shown, (w, secret)


def test_delivered_after_a_receiver_outage_and_a_service_restart(notifying, temporal, executors, start_service):
    svc, receiver, env, down_port = notifying
    job, wf = run_job(temporal, executors, "fail", {"retries": 1, "notify": ["down"]})
    wait_closed(temporal, wf)
    child = child_id(temporal, wf)

    def attempts():
        pending = temporal.describe_workflow(child).get("pendingActivities", [])
        return pending and int(pending[0].get("attempt", 1)) >= 3
    wait_for(attempts, 60, interval=0.3, what="failed delivery attempts")
    svc.stop()
    back = Receiver(down_port)
    try:
        start_service(extra_env=env)
        assert told(temporal, wf) == {"down": {"state": "delivered"}}
        got = back.requests("/down", job)
        assert len(got) >= 1 and {e["type"] for _, e, _ in got} == {"run.failed"}
        assert back.refused == []
    finally:
        back.close()


def test_jobs_name_their_targets(notifying, temporal, executors, job_ids):
    """notify and notify_on on create and update, shown by list, refused for a
    name the file does not hold; a manual run of the job is told as its
    schedule's runs are."""
    svc, receiver, _, _ = notifying
    job = job_ids("api")
    recipe = executors.recipe("fail.yaml")
    refused = svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=recipe, notify=["ok", "pager"])
    assert refused == {"success": False, "message": 'Invalid notify: no target named "pager" in DRELK_NOTIFY_FILE'}
    bad = svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=recipe, notify=["ok"], notify_on="never")
    assert bad["success"] is False and bad["message"].startswith("Invalid notify_on:"), bad
    made = svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=recipe, notify=["ok"], retries=1)
    assert made["success"] is True, made
    def listed():
        # Listings read the server's visibility store, which lags a little.
        return next((j for j in svc.jobs(action="list").get("jobs", []) if j["id"] == job), None)
    assert wait_for(listed, 20, what="the job in the listing")["notify"] == ["ok"]
    assert "notify_on" not in listed()
    assert svc.jobs(action="update", job_id=job, notify_on="always", notify=["ok", "flaky"])["success"] is True
    assert svc.jobs(action="update", job_id=job, notify=["nobody"])["success"] is False
    assert listed()["notify"] == ["ok", "flaky"] and listed()["notify_on"] == "always"

    wf = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    evs = wait_closed(temporal, wf)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_FAILED"
    assert told(temporal, wf) == {"ok": {"state": "delivered"}, "flaky": {"state": "delivered"}}
    [(_, event, _)] = receiver.requests("/ok", job)
    assert event["type"] == "run.failed" and event["kind"] == "manual" and event["attempts"] == 1
    # history shows what each target got.
    run = wait_for(lambda: next((r for r in svc.jobs(action="history", job_id=job)["data"]["runs"]
                                 if r["workflow_id"] == wf), None), 20, what="the run in history")
    assert run["notifications"] == [{"target": "flaky", "state": "delivered"}, {"target": "ok", "state": "delivered"}]
