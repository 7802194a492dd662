"""list and run_now over POST /jobs against the real server."""
import json
import re
import time
from pathlib import Path
from concurrent.futures import ThreadPoolExecutor

from conftest import wait_for

FAR_CRON = "0 0 1 1 *"
UTC_SECONDS = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")


def listed(svc, prefix):
    answer = svc.jobs(action="list")
    assert answer["success"] is True and answer["message"] == ""
    return [j for j in answer.get("jobs", []) if j["id"].startswith(prefix)]


def test_listing_after_restart_refills_the_registry(start_service, temporal, executors, job_ids):
    first = start_service(name="first")
    job = job_ids("refill")
    recipe = executors.recipe()
    assert first.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    # Listings come from the server's visibility store, which follows a create shortly after.
    mine = wait_for(lambda: listed(first, job), what="the new schedule in the listing")
    assert len(mine) == 1
    record = mine[0]
    assert list(record) == ["id", "cron", "recipe_path", "next_run", "currently_running", "paused", "created_at"]
    assert (record["cron"], record["recipe_path"], record["paused"]) == (FAR_CRON, recipe, False)
    assert UTC_SECONDS.match(record["next_run"]) and record["next_run"].endswith("-01-01T00:00:00Z")
    first.stop()

    second = start_service(name="second")
    assert second.jobs(action="run_now", job_id=job)["message"] == f"Job '{job}' not found"
    before = time.time()
    [refilled] = listed(second, job)
    # The schedule keeps the job as create gave it: the cron text and the recipe path.
    assert refilled["cron"] == FAR_CRON and refilled["recipe_path"] == recipe
    assert refilled["created_at"] != record["created_at"]
    # Later listings keep the first listing's values.
    assert listed(second, job)[0]["created_at"] == refilled["created_at"]
    # run_now now finds the job and runs its recipe; the request's path is ignored.
    answer = second.jobs(action="run_now", job_id=job, recipe_path="/ignored")
    assert answer["success"] and answer["message"] == "Job execution started"
    wid = answer["data"]["session_id"]
    assert wid.startswith(f"manual-{job}-") and int(wid.rsplit("-", 1)[1]) >= int(before) - 1
    start = temporal.describe_workflow(wid)
    assert start["workflowExecutionInfo"]["type"]["name"] == "DrelkJobWorkflow"
    result = temporal.workflow_result(wid)
    assert result["status"] == "COMPLETED" and result["result"] == f"session-{job}"
    starts = [l for l in second.stdout().splitlines() if "Starting Drelk job workflow" in l]
    assert starts and starts[0].endswith(f"jobID {job} recipePath {recipe}")


def test_jobs_deleted_elsewhere_can_be_created_again(start_service, temporal, executors, job_ids):
    a = start_service(name="a")
    b = start_service(name="b")
    recipe = executors.recipe()

    # Deleted through the Temporal CLI, with no listing in between.
    job = job_ids("cli")
    assert a.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    assert a.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["message"] == \
        f"Job with ID '{job}' already exists"
    temporal.delete_schedule(f"drelk-job-{job}")
    assert a.jobs(action="create", job_id=job, cron="0 3 * * *", recipe_path=recipe) == \
        {"success": True, "message": "Schedule created successfully"}
    assert temporal.schedule_exists(f"drelk-job-{job}")

    # Created through one process, deleted through another: the first one may
    # create it again at once.
    job = job_ids("across")
    assert a.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    assert b.jobs(action="delete", job_id=job)["success"]
    assert a.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    assert temporal.schedule_exists(f"drelk-job-{job}")


def test_complete_listing_answer_byte_for_byte(start_service, executors, job_ids):
    # A complete listing answers the fields every answer has and nothing after the jobs.
    svc = start_service()
    job = job_ids("bytes")
    recipe = executors.recipe()
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    wait_for(lambda: listed(svc, job), what="the new schedule in the listing")
    status, _, body = svc.request("POST", "/jobs", json.dumps({"action": "list"}))
    assert status == 200
    answer = json.loads(body)
    assert list(answer) == ["success", "message", "jobs"]
    assert body == (json.dumps(answer, separators=(",", ":"), ensure_ascii=False) + "\n").encode()
    [mine] = [j for j in answer["jobs"] if j["id"] == job]
    expected = (f'{{"id":"{job}","cron":"{FAR_CRON}","recipe_path":"{recipe}","next_run":"{mine["next_run"]}",'
                f'"currently_running":false,"paused":false,"created_at":"{mine["created_at"]}"}}').encode()
    assert expected in body
    assert body.endswith(b"}]}\n")


def test_listing_follows_the_server(start_service, temporal, executors, job_ids):
    svc = start_service()
    job = job_ids("outside")
    recipe = executors.recipe()
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    wait_for(lambda: listed(svc, job), what="the new schedule in the listing")
    temporal.run("schedule", "toggle", "--schedule-id", f"drelk-job-{job}", "--pause", "--reason", "by hand")
    wait_for(lambda: listed(svc, job)[0]["paused"] is True, what="paused by another client")
    assert "next_run" not in listed(svc, job)[0]

    # Schedules that are not job schedules are passed over; the empty job id is listed.
    upper = job_ids("upper")
    temporal.run("schedule", "create", "--schedule-id", f"DRELK-JOB-{upper}", "--cron", FAR_CRON,
                 "--workflow-id", "w", "--type", "DrelkJobWorkflow", "--task-queue", "other")
    temporal.run("schedule", "create", "--schedule-id", "drelk-job-", "--cron", FAR_CRON,
                 "--workflow-id", "w2", "--type", "DrelkJobWorkflow", "--task-queue", "other")
    try:
        def both_visible():
            ids = [j["id"] for j in svc.jobs(action="list").get("jobs", [])]
            return "" in ids and job in ids
        wait_for(both_visible, 20, interval=0.5, what="listing to show the new schedules")
        ids = [j["id"] for j in svc.jobs(action="list")["jobs"]]
        assert not any(upper in i for i in ids)
    finally:
        temporal.delete_schedule(f"DRELK-JOB-{upper}")
        temporal.delete_schedule("drelk-job-")


def test_last_run_next_run_and_currently_running(start_service, temporal, executors, job_ids):
    recipe = executors.recipe()
    gate = executors.marks / "go"
    executors.use(f'touch {executors.marks}/started; while [ ! -e {gate} ]; do sleep 0.05; done; echo ok')
    svc = start_service()
    job = job_ids("lastrun")
    assert svc.jobs(action="create", job_id=job, cron="*/2 * * * * * *", recipe_path=recipe)["success"]
    wait_for(lambda: (executors.marks / "started").exists(), 30, interval=0.1, what="a firing")
    [record] = wait_for(lambda: [r for r in listed(svc, job) if r.get("last_run")], 10, what="last_run")
    assert record["currently_running"] is True
    assert UTC_SECONDS.match(record["last_run"]) and UTC_SECONDS.match(record["next_run"])
    assert record["next_run"] > record["last_run"]
    assert svc.jobs(action="pause", job_id=job)["success"]
    gate.touch()
    wait_for(lambda: not listed(svc, job)[0]["currently_running"], 20, interval=0.3, what="run to end")


def test_overlapping_runs_keep_the_job_running_until_both_end(start_service, temporal, executors, job_ids):
    # Each executor waits for its own gate, named after its pid.
    marks = executors.marks
    executors.use(f'touch {marks}/started-$$; while [ ! -e {marks}/go-$$ ]; do sleep 0.05; done; echo "run $$"')
    svc = start_service()
    job = job_ids("overlap")
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())["success"]

    def started():
        return sorted(p.name.removeprefix("started-") for p in marks.glob("started-*"))

    def running():
        return listed(svc, job)[0]["currently_running"]

    first = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    wait_for(lambda: len(started()) == 1, 30, what="the first executor")
    wait_for(lambda: svc.jobs(action="run_now", job_id=job)["data"]["session_id"] != first, 5, interval=0.2,
             what="a second run (a new second)")
    [pid1, pid2] = wait_for(lambda: len(started()) == 2 and started(), 30, what="the second executor")
    assert running()
    (marks / f"go-{pid1}").touch()
    wait_for(lambda: not (Path(f"/proc/{pid1}")).exists(), 20, what="the first executor to end")
    wait_for(lambda: "Marked job {} as not running".format(job) in svc.err_messages(), 10, what="one run ended")
    assert running(), "one attempt still runs"
    (marks / f"go-{pid2}").touch()
    wait_for(lambda: not running(), 20, interval=0.3, what="both runs to end")


MANUAL_ID = re.compile(r"^manual-(?P<job>.+)-(?P<seconds>\d{10})(?:-(?P<ordinal>[2-9]|[1-9]\d{1,3}))?$")


def test_run_now(start_service, temporal, executors, job_ids):
    recipe = executors.recipe()
    gate = executors.marks / "go"
    executors.use(f'while [ ! -e {gate} ]; do sleep 0.05; done; echo "manual $2"')
    svc = start_service()
    assert svc.jobs(action="run_now", job_id="") == {"success": False, "message": "Missing job_id"}
    unknown = job_ids("unknown")
    assert svc.jobs(action="run_now", job_id=unknown) == {"success": False, "message": f"Job '{unknown}' not found"}

    job = job_ids("manual")
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    assert svc.jobs(action="pause", job_id=job)["success"]  # a paused job still runs
    # Two within one second while the first run is open: two runs, each named by its answer.
    wait_for(lambda: time.time() % 1 < 0.3, what="the start of a second", interval=0.01)
    first = svc.jobs(action="run_now", job_id=job, recipe_path="/ignored")
    second = svc.jobs(action="run_now", job_id=job)
    assert list(first) == ["success", "message", "data"]
    assert first["message"] == second["message"] == "Job execution started"
    wids = [first["data"]["session_id"], second["data"]["session_id"]]
    seconds = int(wids[0].rsplit("-", 1)[1])
    assert wids == [f"manual-{job}-{seconds}", f"manual-{job}-{seconds}-2"]
    gate.touch()
    for wid in wids:
        result = temporal.workflow_result(wid)
        assert result["status"] == "COMPLETED" and result["result"] == f"manual {recipe}", (wid, result)
        assert f"Manual execution started for job: {job}, workflow: {wid}" in svc.err_messages()
    # Once both have closed, two more in a later second: the first of it keeps the plain id.
    wait_for(lambda: time.time() > seconds + 1 and time.time() % 1 < 0.3, what="a later second", interval=0.01)
    third = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    fourth = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    assert fourth == f"{third}-2"
    for wid in (third, fourth):
        assert temporal.workflow_result(wid)["status"] == "COMPLETED"
    # History counts every one of them as a manual run.
    def listed_runs():
        runs = svc.jobs(action="history", job_id=job).get("data", {}).get("runs", [])
        return runs if len(runs) == 4 else None
    runs = wait_for(listed_runs, 20, interval=0.3, what="four runs in the history")
    assert sorted(r["workflow_id"] for r in runs) == sorted(wids + [third, fourth])
    assert {r["kind"] for r in runs} == {"manual"}


def test_run_now_at_once_each_starts_its_own_run(start_service, temporal, executors, job_ids):
    # Twenty at once over two processes: every answer names a run of its own, and each completes.
    recipe = executors.recipe()
    executors.use('echo "manual $2"')
    one, other = start_service(name="one"), start_service(name="other")
    job = job_ids("burst")
    assert one.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    wait_for(lambda: listed(other, job), 20, interval=0.3, what="the job in the other process's listing")
    wait_for(lambda: time.time() % 1 < 0.2, what="the start of a second", interval=0.01)
    with ThreadPoolExecutor(20) as pool:
        answers = list(pool.map(lambda i: (one if i % 2 else other).jobs(action="run_now", job_id=job), range(20)))
    assert all(a["success"] and a["message"] == "Job execution started" for a in answers), answers
    wids = [a["data"]["session_id"] for a in answers]
    assert len(set(wids)) == 20, wids
    for wid in wids:
        m = MANUAL_ID.match(wid)
        assert m and m["job"] == job, wid
    for wid in wids:
        result = temporal.workflow_result(wid)
        assert result["status"] == "COMPLETED" and result["result"] == f"manual {recipe}", (wid, result)
    def visible():
        runs = temporal.json("workflow", "list", "--query", f'WorkflowId STARTS_WITH "manual-{job}-"') or []
        return {r["execution"]["workflowId"] for r in runs} == set(wids)
    wait_for(visible, 10, interval=0.3, what="the twenty runs, and no other, in visibility")


def create_many(svc, jobs, recipe, threads=8):
    def create(job):
        return svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)
    with ThreadPoolExecutor(threads) as pool:
        answers = list(pool.map(create, jobs))
    assert all(a["success"] for a in answers), [a for a in answers if not a["success"]][:1]


def test_schedule_deleted_between_listing_and_describe_stays_gone(start_service, temporal, executors, job_ids):
    # Schedules made elsewhere (the CLI: no definition on their pages) are described by every fresh process's
    # listing, one describe at a time here, so that the page is read well before the describe of its last entry;
    # the schedule is deleted in between.
    sequential = {"DRELK_LIST_CONCURRENCY": "1"}
    prefix = job_ids("gone")
    jobs = [f"{prefix}-{i:03d}" for i in range(60)]
    recipe = executors.recipe()

    def make(job):
        temporal.run("schedule", "create", "--schedule-id", f"drelk-job-{job}", "--cron", FAR_CRON,
                     "--workflow-id", f"workflow-{job}", "--type", "DrelkJobWorkflow", "--task-queue", "other",
                     "--input", json.dumps(job), "--input", json.dumps(recipe))
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(make, jobs))
    try:
        probe = start_service(name="probe", extra_env=sequential)
        wait_for(lambda: len(listed(probe, prefix)) == len(jobs), 60, interval=0.5, what="all schedules listed")
        for attempt in range(3):
            lister = start_service(name=f"lister{attempt}", extra_env=sequential)
            started = time.monotonic()
            order = [j["id"] for j in listed(lister, prefix)]
            took = time.monotonic() - started
            target = order[-1]
            lister.stop()
            lister = start_service(name=f"lister{attempt}b", extra_env=sequential)
            with ThreadPoolExecutor(1) as pool:
                answer = pool.submit(lister.jobs, action="list")
                time.sleep(took / 2)
                temporal.delete_schedule(f"drelk-job-{target}")
                answer = answer.result()
            ids = [j["id"] for j in answer["jobs"]]
            warnings = [m for m in lister.err_messages()
                        if m.startswith(f"Warning: Could not get detailed info for schedule drelk-job-{target}: ")]
            if target in ids or not warnings:
                # The delete came after the describe (or before the page): try again.
                make(target)
                wait_for(lambda: target in [j["id"] for j in listed(probe, prefix)], 30, interval=0.5,
                         what="the schedule made again")
                lister.stop()
                continue
            assert answer["success"] is True and answer["message"] == ""
            assert len(warnings) == 1 and "NotFound" in warnings[0], warnings
            assert len([i for i in ids if i.startswith(prefix)]) == len(jobs) - 1
            assert not temporal.schedule_exists(f"drelk-job-{target}")
            # No record came back: run_now does not find the job, and create makes it anew.
            assert lister.jobs(action="run_now", job_id=target)["message"] == f"Job '{target}' not found"
            assert lister.jobs(action="create", job_id=target, cron=FAR_CRON, recipe_path=recipe)["success"]
            assert temporal.schedule_exists(f"drelk-job-{target}")
            return
        raise AssertionError("the delete never fell between the listing's page and its describe")
    finally:
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda j: temporal.delete_schedule(f"drelk-job-{j}"), jobs))


def test_listing_is_never_older_than_this_process_word(start_service, temporal, executors, job_ids):
    # Each answer right after an acknowledged command shows it, whatever the
    # server's listing (its visibility store) has caught up with.
    svc = start_service()
    job = job_ids("word")
    recipe = executors.recipe()
    assert svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    assert [j["id"] for j in listed(svc, job)] == [job], "created: listed at once"
    for _ in range(50):
        assert svc.jobs(action="pause", job_id=job)["success"]
        [record] = listed(svc, job)
        assert record["paused"] is True and "next_run" not in record
        assert svc.jobs(action="unpause", job_id=job)["success"]
        [record] = listed(svc, job)
        assert record["paused"] is False and record["next_run"].endswith("-01-01T00:00:00Z")
    assert svc.jobs(action="update", job_id=job, cron="0 3 * * *")["success"]
    [record] = listed(svc, job)
    assert record["cron"] == "0 3 * * *" and record["next_run"].endswith("T03:00:00Z")
    assert svc.jobs(action="delete", job_id=job)["success"]
    assert listed(svc, job) == []


def test_changes_made_elsewhere_show_once_the_server_lists_them(start_service, temporal, executors, job_ids):
    a = start_service(name="a")
    b = start_service(name="b")
    job = job_ids("elsewhere")
    recipe = executors.recipe()
    other = executors.recipe("other.yaml")
    assert a.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)["success"]
    wait_for(lambda: listed(a, job) and listed(b, job), what="the new schedule in both listings")

    # Updated through another process: the cron shows (the page's spec changed);
    # run_now here starts the recipe the schedule now runs.
    assert b.jobs(action="update", job_id=job, cron="0 4 * * *", recipe_path=other)["success"]
    [record] = wait_for(lambda: [r for r in listed(a, job) if r["cron"] == "0 4 * * *"], what="the update in a")
    assert record["recipe_path"] == other and record["next_run"].endswith("T04:00:00Z")
    wid = a.jobs(action="run_now", job_id=job)["data"]["session_id"]
    assert temporal.workflow_result(wid)["status"] == "COMPLETED"
    starts = [l for l in a.stdout().splitlines() if "Starting Drelk job workflow" in l]
    assert starts and starts[-1].endswith(f"jobID {job} recipePath {other}")

    # Paused through another process.
    assert b.jobs(action="pause", job_id=job)["success"]
    wait_for(lambda: listed(a, job)[0]["paused"] is True, what="paused elsewhere")

    # Deleted through the Temporal CLI: gone from the listing, and run_now finds no job.
    temporal.delete_schedule(f"drelk-job-{job}")
    wait_for(lambda: listed(a, job) == [], what="the deleted schedule out of the listing")
    assert a.jobs(action="run_now", job_id=job)["message"] == f"Job '{job}' not found"
