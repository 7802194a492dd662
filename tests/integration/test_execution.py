"""Job runs started by an independent client (the Temporal CLI) on the task queue:
the workflow, the recipe activity and the executor child process."""
import json
import os
import signal
import time
import uuid

import pytest

from conftest import (attrs, event_type, events, payload_data, recipe_events, recipe_scheduled, start_run,
                      structured_lines, wait_closed, wait_for)

def test_run_completes_with_trimmed_output(start_service, temporal, executors):
    recipe = executors.recipe()
    executors.use('printf "\\n  session <%s> for %s \\n\\n" "$DRELK_JOB_ID" "$2"')
    svc = start_service()
    wid = start_run(temporal, "job<1>", recipe)
    evs = wait_closed(temporal, wid)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
    result = payload_data(attrs(evs[-1])["result"]["payloads"][0])
    assert result == json.dumps(f"session <job<1>> for {recipe}").replace("<", "\\u003c").replace(">", "\\u003e").encode()
    scheduled = [attrs(e) for e in evs if recipe_scheduled(e)]
    assert len(scheduled) == 1
    act = scheduled[0]
    assert act["activityId"] == "5" and act["activityType"]["name"] == "ExecuteDrelkRecipe"
    assert act["startToCloseTimeout"] == "7200s"
    assert act["retryPolicy"]["maximumAttempts"] == 3
    assert act["retryPolicy"]["nonRetryableErrorTypes"] == ["InvalidRecipeError"]
    assert [payload_data(p) for p in act["input"]["payloads"]] == [b'"job\\u003c1\\u003e"', json.dumps(recipe).encode()]

    out = [line for _, line in structured_lines(svc.stdout())]
    starts = [l for l in out if l.startswith("Starting Drelk job workflow ")]
    assert len(starts) == 1
    assert f"WorkflowType DrelkJobWorkflow WorkflowID {wid} RunID " in starts[0]
    assert starts[0].endswith(f"Attempt 1 jobID job<1> recipePath {recipe}")
    done = [l for l in out if l.startswith("Drelk job workflow completed ")]
    assert len(done) == 1 and done[0].endswith(f"jobID job<1> sessionID session <job<1>> for {recipe}")
    executed = [l for l in out if l.startswith("Executing Drelk recipe ")]
    assert "ActivityID 5 ActivityType ExecuteDrelkRecipe Attempt 1 WorkflowType DrelkJobWorkflow" in executed[0]
    msgs = svc.err_messages()
    assert "Marked job job<1> as running" in msgs and "Marked job job<1> as not running" in msgs


def test_failing_executor_is_retried_three_times(start_service, temporal, executors):
    recipe = executors.recipe()
    executors.use('echo "boom on attempt" >&2; exit 3')
    svc = start_service()
    wid = start_run(temporal, "failing", recipe)
    evs = wait_closed(temporal, wid)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_FAILED"
    failure = attrs(evs[-1])["failure"]
    assert failure["cause"]["message"] == "recipe execution failed: boom on attempt\n"
    started = [e for e in recipe_events(evs) if event_type(e) == "ACTIVITY_TASK_STARTED"]
    assert attrs(started[0])["attempt"] == 3
    lines = [l for _, l in structured_lines(svc.stdout()) if l.startswith("Executing Drelk recipe ")]
    assert len(lines) == 3
    failed_lines = [l for lvl, l in structured_lines(svc.stdout()) if lvl == "ERROR" and l.startswith("Recipe execution failed ")]
    assert len(failed_lines) == 3 and failed_lines[0].endswith("jobID failing stderr boom on attempt\n")


def test_missing_recipe_fails_after_one_attempt(start_service, temporal, executors, tmp_path):
    svc = start_service()
    wid = start_run(temporal, "norecipe", str(tmp_path / "absent.yaml"))
    evs = wait_closed(temporal, wid)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_FAILED"
    cause = attrs(evs[-1])["failure"]["cause"]
    assert cause["message"] == f"recipe file not found: {tmp_path / 'absent.yaml'}"
    info = cause["applicationFailureInfo"]
    assert info["type"] == "InvalidRecipeError" and info["nonRetryable"] is True
    assert "no such file" in cause["cause"]["message"].lower()
    assert len([e for e in recipe_events(evs) if event_type(e) == "ACTIVITY_TASK_STARTED"]) == 1
    wait_for(lambda: "Marked job norecipe as not running" in svc.err_messages(), what="unmark line")


def test_run_with_one_argument_fails_after_one_attempt(start_service, temporal, executors):
    start_service()
    wid = start_run(temporal, "onlyjob")
    evs = wait_closed(temporal, wid)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_FAILED"
    assert attrs(evs[-1])["failure"]["cause"]["applicationFailureInfo"]["type"] == "InvalidRecipeError"


def test_running_set_holds_job_while_executor_runs(start_service, temporal, executors):
    recipe = executors.recipe()
    gate = executors.marks / "go"
    executors.use(f'touch {executors.marks}/started; while [ ! -e {gate} ]; do sleep 0.05; done; echo done')
    svc = start_service()
    wid = start_run(temporal, "busy", recipe)
    wait_for(lambda: (executors.marks / "started").exists(), 30, what="executor start")
    msgs = svc.err_messages()
    assert "Marked job busy as running" in msgs and "Marked job busy as not running" not in msgs
    gate.touch()
    assert event_type(wait_closed(temporal, wid)[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
    wait_for(lambda: "Marked job busy as not running" in svc.err_messages(), what="unmark line")


def test_completion_task_on_a_fresh_process_replays_without_repeating(start_service, temporal, executors):
    # Attempt 1 fails on the first process; the retry (not eager) waits on the
    # queue until a second process, which never saw the run, polls it. That
    # process then handles the completion task from the full history.
    recipe = executors.recipe()
    first_mark = executors.marks / "first"
    executors.use(f'if [ ! -e {first_mark} ]; then touch {first_mark}; exit 1; fi; echo second-try')
    first = start_service(name="first")
    wid = start_run(temporal, "replay", recipe)

    def retry_pending():
        pending = temporal.describe_workflow(wid).get("pendingActivities") or []
        return pending and pending[0].get("attempt", 1) >= 2
    wait_for(retry_pending, 30, interval=0.2, what="first attempt to fail")
    first.stop()
    assert first.proc.returncode == 0
    second = start_service(name="second")
    evs = wait_closed(temporal, wid)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_COMPLETED"
    assert payload_data(attrs(evs[-1])["result"]["payloads"][0]) == b'"second-try"'
    assert len([e for e in evs if recipe_scheduled(e)]) == 1
    out = second.stdout()
    assert "Starting Drelk job workflow" not in out
    assert "Drelk job workflow completed" in out


def test_stop_kills_running_executor_and_returns(start_service, temporal, executors):
    recipe = executors.recipe()
    executors.use(f'echo $$ > {executors.marks}/pid; exec sleep 60')
    svc = start_service()
    wid = start_run(temporal, "sleepy", recipe)
    pid_file = executors.marks / "pid"
    wait_for(pid_file.exists, 30, what="executor start")
    pid = int(wait_for(lambda: pid_file.read_text().strip(), what="pid"))
    started = time.monotonic()
    svc.signal(signal.SIGTERM)
    assert svc.wait() == 0
    assert time.monotonic() - started < 10
    def gone():
        try:
            os.kill(pid, 0)
            return False
        except ProcessLookupError:
            return True
    wait_for(gone, 5, what="executor killed")
    assert "Received shutdown signal" in svc.err_messages()
    temporal.terminate(wid)
