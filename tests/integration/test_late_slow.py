"""Runs that start late or run long: run.late and run.slow through the job's
notification targets, against the real server, a real webhook receiver that
checks every signature, and real service processes that are stopped, killed
and replaced while the run is open."""
import json
import signal
import time
import urllib.request

import pytest

from conftest import event_type, events, free_port, wait_closed, wait_for
from test_notifications import Receiver, notify_file

# "ok" prints a session id; "sleepy" runs for 8 s first.
EXECUTOR = r'''
case "$(basename "$2")" in
  *sleepy*) sleep 8; echo "session-$1" ;;
  *) echo "session-$1" ;;
esac
'''


@pytest.fixture
def late_env(tmp_path, executors):
    receiver = Receiver()
    executors.use(EXECUTOR)
    env = {"DRELK_NOTIFY_FILE": notify_file(tmp_path, receiver.port, free_port()),
           "DRELK_NOTIFY_BACKOFF": "200ms", "DRELK_NOTIFY_GIVE_UP": "60s"}
    yield receiver, env
    receiver.close()


def moments(receiver, job, kind):
    return [(h, e) for h, e, _ in receiver.requests("/ok", job) if e["type"] == kind]


def triggered_run(temporal, sched):
    """Triggers the schedule and answers its new run (workflow id, run id)."""
    temporal.run("schedule", "trigger", "--schedule-id", sched)

    def started():
        actions = temporal.describe_schedule(sched)["info"].get("recentActions", [])
        return actions[-1]["startWorkflowResult"] if actions else None
    r = wait_for(started, 30, what="the triggered run")
    return r["workflowId"], r["runId"]


def history_of(svc, job):
    answer = svc.jobs(action="history", job_id=job)
    assert answer["success"], answer
    return answer["data"]["runs"]


def test_a_run_is_late_when_no_worker_takes_it_past_late_after(late_env, temporal, executors, start_service, job_ids):
    """The service is stopped when the schedule fires; the process started
    after late_after finds the run late at its first task, says so once, and
    still runs it."""
    receiver, env = late_env
    job = job_ids("late")
    first = start_service(extra_env=env)
    created = first.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=executors.recipe("ok.yaml"),
                         late_after="3s", notify=["ok"])
    assert created["success"], created
    listed = wait_for(lambda: next((j for j in first.jobs(action="list").get("jobs", []) if j["id"] == job), None),
                      what="the job in the listing")
    assert listed["late_after"] == "3s" and "slow_after" not in listed
    first.stop()

    sched = f"drelk-job-{job}"
    wf, run = triggered_run(temporal, sched)
    time.sleep(4)  # past late_after with no worker
    second = start_service(extra_env=env)
    evs = wait_closed(temporal, wf)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED"

    wait_for(lambda: moments(receiver, job, "run.late"), 30, what="run.late")
    time.sleep(1)  # a repeat would come now
    got = moments(receiver, job, "run.late")
    assert len(got) == 1, got
    headers, event = got[0]
    assert headers["webhook-id"] == f"{run}-late:ok"
    assert event["run_id"] == run and event["kind"] == "scheduled"
    assert "scheduled_at" in event and "noticed_at" in event and "closed_at" not in event
    assert event["noticed_at"] >= event["scheduled_at"]
    assert receiver.refused == []
    # The moment's own child, under an id of its own, delivered.
    child = temporal.describe_workflow(f"drelk-notify-{run}-late")
    assert child["workflowExecutionInfo"]["type"]["name"] == "DrelkNotifyWorkflow"

    def marked():
        runs = history_of(second, job)
        return runs if runs and runs[0].get("late") is True else None
    runs = wait_for(marked, 30, what="history to mark the run late")
    assert "slow" not in runs[0]


def test_an_on_time_run_with_late_after_costs_no_extra_task(late_env, temporal, executors, start_service, job_ids):
    """With a worker waiting, the run starts in time: no run.late, and its
    history is the plain one (the late moment rides on the activity): the
    first task, the attempt's end (with the run's last step, which tells the
    jobs that wait for it) and the close."""
    receiver, env = late_env
    job = job_ids("ontime")
    svc = start_service(extra_env=env)
    assert svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=executors.recipe("ok.yaml"),
                    late_after="30s", slow_after="1h", notify=["ok"])["success"]
    wf, run = triggered_run(temporal, f"drelk-job-{job}")
    evs = wait_closed(temporal, wf)
    kinds = [event_type(e) for e in evs]
    assert kinds.count("WORKFLOW_TASK_COMPLETED") == 3, kinds
    assert "START_CHILD_WORKFLOW_EXECUTION_INITIATED" not in kinds
    scheduled = next(e for e in evs if event_type(e) == "ACTIVITY_TASK_SCHEDULED")
    left = scheduled["activityTaskScheduledEventAttributes"]["scheduleToStartTimeout"]
    assert 0 < float(left.removesuffix("s")) <= 30
    assert "TIMER_CANCELED" in kinds  # the slow timer's cancel went out with the close
    assert moments(receiver, job, "run.late") == [] and moments(receiver, job, "run.slow") == []
    assert "late" not in history_of(svc, job)[0]


def test_a_run_is_slow_even_when_the_process_that_started_it_was_killed(late_env, temporal, executors, start_service,
                                                                        job_ids):
    """The run's service is SIGKILLed while the recipe runs; another process
    carries the workflow: the slow timer is the server's, so it sends
    run.slow once, and the run still completes."""
    receiver, env = late_env
    env = dict(env, DRELK_HEARTBEAT_TIMEOUT="2s")
    job = job_ids("slow")
    first = start_service(extra_env=env)
    assert first.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=executors.recipe("sleepy.yaml"),
                      slow_after="4s", notify=["ok"])["success"]
    wf, run = triggered_run(temporal, f"drelk-job-{job}")
    wait_for(lambda: temporal.describe_workflow(wf).get("pendingActivities", [{}])[0].get("state")
             == "PENDING_ACTIVITY_STATE_STARTED", 20, what="the attempt to start")
    first.proc.send_signal(signal.SIGKILL)
    first.wait()
    started = time.time()
    second = start_service(extra_env=env)
    wait_for(lambda: moments(receiver, job, "run.slow"), 40, what="run.slow")
    print(f"run.slow delivered {time.time() - started:.1f} s after the kill (slow_after 4 s)")
    evs = wait_closed(temporal, wf, timeout=90)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED", json.dumps(evs[-3:], indent=1)
    got = moments(receiver, job, "run.slow")
    assert len(got) == 1, got
    headers, event = got[0]
    assert headers["webhook-id"] == f"{run}-slow:ok"
    assert event["run_id"] == run and "noticed_at" in event
    assert moments(receiver, job, "run.late") == []
    assert receiver.refused == []

    def marked():
        runs = history_of(second, job)
        return runs if runs and runs[0].get("slow") is True else None
    wait_for(marked, 30, what="history to mark the run slow")


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        return r.read().decode()


def sample(text, series):
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.split()[-1])
    return None


def test_per_job_series_are_scraped_from_the_process_that_ran_the_runs(start_service, executors, temporal, job_ids):
    port = free_port()
    executors.use('case "$(basename "$2")" in *fail*) exit 3 ;; *) echo "session-$1" ;; esac')
    svc = start_service(extra_env={"METRICS_PORT": str(port), "DRELK_METRICS_PER_JOB": "1"})
    good, bad = job_ids("series-ok"), job_ids("series-fail")
    for job, recipe, extra in ((good, "ok.yaml", {}), (bad, "fail.yaml", {"retries": 1})):
        assert svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=executors.recipe(recipe), **extra)["success"]
    before = time.time()
    closed = {}
    for job in (good, bad):
        wf, _ = triggered_run(temporal, f"drelk-job-{job}")
        closed[job] = wait_closed(temporal, wf)
    # The series are set before the run's close is sent.
    text = scrape(port)
    ok_success = sample(text, f'drelk_job_last_success_timestamp_seconds{{job="{good}"}}')
    assert ok_success is not None and before - 5 <= ok_success <= time.time() + 5, text
    assert sample(text, f'drelk_job_last_run_start_timestamp_seconds{{job="{good}"}}') <= ok_success
    assert sample(text, f'drelk_job_last_run_end_timestamp_seconds{{job="{good}"}}') == ok_success
    assert sample(text, f'drelk_job_runs_finished_total{{job="{good}",outcome="succeeded"}}') == 1
    assert sample(text, f'drelk_job_last_failure_timestamp_seconds{{job="{good}"}}') is None
    assert sample(text, f'drelk_job_last_failure_timestamp_seconds{{job="{bad}"}}') is not None
    assert sample(text, f'drelk_job_last_success_timestamp_seconds{{job="{bad}"}}') is None
    assert sample(text, f'drelk_job_runs_finished_total{{job="{bad}",outcome="failed"}}') == 1
    assert sample(text, "drelk_job_series_dropped_total") == 0


def test_without_the_setting_there_are_no_per_job_series(start_service, executors, temporal, job_ids):
    port = free_port()
    svc = start_service(extra_env={"METRICS_PORT": str(port)})
    job = job_ids("series-off")
    assert svc.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=executors.recipe())["success"]
    wf, _ = triggered_run(temporal, f"drelk-job-{job}")
    wait_closed(temporal, wf)
    text = scrape(port)
    assert "drelk_job_last_success_timestamp_seconds{" not in text
    assert "drelk_job_runs_finished_total{" not in text


def test_a_bad_per_job_setting_ends_the_start(start_service):
    svc = start_service(wait=False, extra_env={"DRELK_METRICS_PER_JOB": "yes"})
    assert svc.wait() != 0
    assert any('Invalid DRELK_METRICS_PER_JOB: "yes" is not 0 or 1' in m for m in svc.err_messages())


def test_a_retry_scheduled_again_after_waiting_past_late_after_keeps_the_earlier_logs(
        late_env, temporal, executors, start_service, job_ids):
    """The first attempt fails while the service drains; its retry waits in
    the queue past late_after, so the recipe is scheduled again, its attempts
    numbered from 1 again by the server. The run's logs go on from 2: none
    replaces the first attempt's."""
    _, env = late_env
    marks = executors.marks
    executors.use(f'''
n=$(( $(cat {marks}/count 2>/dev/null || echo 0) + 1 )); echo $n > {marks}/count
echo "attempt $n"
if [ $n -eq 1 ]; then touch {marks}/started1; while [ ! -e {marks}/go ]; do sleep 0.05; done; exit 1; fi
echo "  session-$n"
''')
    job = job_ids("requeued")
    first = start_service(extra_env=env)
    assert first.jobs(action="create", job_id=job, cron="0 0 1 1 *", recipe_path=executors.recipe(),
                      late_after="3s", notify=["ok"])["success"]
    wf, run = triggered_run(temporal, f"drelk-job-{job}")
    wait_for(lambda: (marks / "started1").exists(), 30, what="the first attempt")
    first.signal(signal.SIGTERM)  # takes no new work; the running attempt ends (failed or stopped), and it exits
    (marks / "go").touch()
    first.wait()
    time.sleep(6)  # the retry waits past its schedule-to-start time-out
    second = start_service(extra_env=env)
    evs = wait_closed(temporal, wf)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
    recipes = [e for e in evs if event_type(e) == "ACTIVITY_TASK_SCHEDULED" and
               e["activityTaskScheduledEventAttributes"]["activityType"]["name"] == "ExecuteDrelkRecipe"]
    assert len(recipes) == 2 and "ACTIVITY_TASK_TIMED_OUT" in [event_type(e) for e in evs], evs

    every = second.jobs(action="history", job_id=job, attempts=True)["data"]["runs"][0]
    assert [a["attempt"] for a in every["attempts"]] == [1, 2], every
    assert every["attempts"][0].get("exit_code") != 0 and every["attempts"][1]["exit_code"] == 0, every
    assert every["last_attempt"]["attempt"] == 2
    for n in (1, 2):
        answer = second.jobs(action="logs", job_id=job, workflow_id=wf, attempt=n)
        assert answer["success"], answer
        assert answer["data"]["attempts"] == 2 and answer["data"]["complete"] is True
        assert "".join(c.get("text", "") for c in answer["data"]["chunks"]).startswith(f"attempt {n}\n")
    assert second.jobs(action="logs", job_id=job, workflow_id=wf)["data"]["attempt"] == 2
    past = second.jobs(action="logs", job_id=job, workflow_id=wf, attempt=3)
    assert not past["success"], past
