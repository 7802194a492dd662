"""DRELK_RECIPE_DIRS through the real binary: create and update refuse recipe
paths that resolve outside the directories, and a run whose recipe link was
swapped after the create fails as an invalid recipe after one attempt,
checked on the server with the Temporal CLI."""
import os
import subprocess
import sys

import pytest

from conftest import attrs, event_type, events, recipe_events, wait_closed, wait_for

FAR_CRON = "0 0 1 1 *"  # once a year: never fires during a test


@pytest.fixture
def layout(tmp_path, executors):
    """The recipe directory (the executors' one), a file inside, and a file elsewhere."""
    inside = executors.recipe("inside.yaml")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    outside = elsewhere / "outside.yaml"
    outside.write_text("steps: []\n")
    return executors.recipes, inside, outside


@pytest.fixture
def restricted(start_service, layout):
    recipes, _, _ = layout
    return start_service(extra_env={"DRELK_RECIPE_DIRS": str(recipes)})


def refusal(path):
    return {"success": False,
            "message": f"Invalid recipe path: recipe path {path} is outside the recipe directories (DRELK_RECIPE_DIRS)"}


def test_create_and_update_refuse_paths_that_resolve_outside(restricted, layout, temporal, job_ids):
    recipes, inside, outside = layout
    link = recipes / "link.yaml"
    os.symlink(outside, link)
    # A path outside is answered the same whether a file is there or not.
    escapes = [str(recipes / ".." / "elsewhere" / "outside.yaml"), str(link), str(outside),
               str(outside.parent / "no-such.yaml"), "/etc/shadow", "/etc/no-such-file"]

    for path in escapes:
        job = job_ids("escape")
        assert restricted.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=path) == refusal(path)
        assert not temporal.schedule_exists(f"drelk-job-{job}")

    job = job_ids("inside")
    assert restricted.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=inside)["success"]
    for path in escapes:
        assert restricted.jobs(action="update", job_id=job, recipe_path=path) == refusal(path)
    # The schedule still runs the recipe it was made with.
    start = temporal.describe_schedule(f"drelk-job-{job}")["schedule"]["action"]["startWorkflow"]
    assert outside.name not in str(start["input"])
    assert restricted.jobs(action="update", job_id=job, cron="0 3 * * *")["success"]


def test_a_recipe_must_be_a_regular_file(restricted, layout, temporal, job_ids):
    recipes, _, _ = layout
    directory = recipes / "a-directory.yaml"
    directory.mkdir(mode=0o755)
    fifo = recipes / "a-fifo.yaml"
    os.mkfifo(fifo, 0o644)
    for path in (directory, fifo):
        job = job_ids("irregular")
        answer = restricted.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=str(path))
        assert answer == {"success": False,
                          "message": f"Invalid recipe path: recipe path {path} is not a regular file"}, answer
        assert not temporal.schedule_exists(f"drelk-job-{job}")


def test_unset_accepts_paths_anywhere(start_service, layout, job_ids):
    _, _, outside = layout
    svc = start_service()
    assert svc.jobs(action="create", job_id=job_ids("anywhere"), cron=FAR_CRON, recipe_path=str(outside))["success"]


def test_link_swapped_after_create_fails_the_run_without_retry(restricted, layout, temporal, executors, job_ids,
                                                               tmp_path):
    recipes, inside, outside = layout
    marker = tmp_path / "executor-ran"
    executors.use(f'touch {marker}; printf "session-%s\\n" "$DRELK_JOB_ID"')
    link = recipes / "nightly.yaml"
    os.symlink(inside, link)
    job = job_ids("swap")
    assert restricted.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=str(link))["success"]

    # Swapped after the create: the link now leads outside.
    link.unlink()
    os.symlink(outside, link)
    answer = restricted.jobs(action="run_now", job_id=job)
    assert answer["success"], answer
    wid = answer["data"]["session_id"]
    evs = wait_closed(temporal, wid)
    assert event_type(evs[-1]) == "WORKFLOW_EXECUTION_FAILED"
    cause = attrs(evs[-1])["failure"]["cause"]
    assert cause["message"] == f"invalid recipe: {refusal(str(link))['message'].removeprefix('Invalid recipe path: ')}"
    info = cause["applicationFailureInfo"]
    assert info["type"] == "InvalidRecipeError" and info["nonRetryable"] is True
    assert len([e for e in recipe_events(evs) if event_type(e) == "ACTIVITY_TASK_STARTED"]) == 1
    assert temporal.describe_workflow(wid)["workflowExecutionInfo"]["status"] == "WORKFLOW_EXECUTION_STATUS_FAILED"
    assert not marker.exists(), "the executor never started"

    # Swapped back: the next run goes through, and the executor gets the resolved path.
    link.unlink()
    os.symlink(inside, link)
    executors.use('printf "%s\\n" "$2"')
    wid = restricted.jobs(action="run_now", job_id=job)["data"]["session_id"]
    result = temporal.workflow_result(wid)
    assert result["status"] == "COMPLETED" and result["result"] == os.path.realpath(inside)


SWAPPER = r"""
import os, sys, time
target, outside, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
swaps = 0
while time.monotonic() < end:
    tmp = target + ".tmp"
    if swaps % 2:
        with open(tmp, "w") as f:
            f.write("steps: []\n")
    else:
        os.symlink(outside, tmp)
    os.rename(tmp, target)
    swaps += 1
print(swaps)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give the directory to another user")
def test_a_recipe_swapped_by_another_user_is_never_read_outside(restricted, layout, executors, job_ids, tmp_path):
    """Four jobs firing every second on a recipe that another user keeps
    swapping between a file and a link out of the directory, for 20 s: no
    executor ever reads the file outside, and every run says why it was
    refused."""
    recipes, _, outside = layout
    outside.write_text("SECRET\n")
    shared = recipes / "shared"
    shared.mkdir()
    recipe = shared / "r.yaml"
    recipe.write_text("steps: []\n")
    executors.use(f'grep -q SECRET "$2" && touch {executors.marks}/outside-$$; echo ok')
    jobs = [job_ids("swapped") for _ in range(4)]
    for job in jobs:
        assert restricted.jobs(action="create", job_id=job, cron="@every 1s", recipe_path=str(recipe))["success"]
    # From now on the directory on the way is another user's, who swaps the
    # recipe in it (the swaps are made from here: what counts is whose the
    # directory is, and the test's temporary tree is closed to that user).
    os.chown(shared, 65534, 65534)
    swapper = subprocess.run([sys.executable, "-c", SWAPPER, str(recipe), str(outside), "20"],
                             capture_output=True, text=True, timeout=60, check=True)
    assert int(swapper.stdout) > 1000, swapper.stdout
    for job in jobs:
        assert restricted.jobs(action="pause", job_id=job)["success"]
    assert list(executors.marks.glob("outside-*")) == []

    def refused_runs():
        runs = restricted.jobs(action="history", job_id=jobs[0], limit=100)["data"]["runs"]
        failures = [r.get("failure", "") for r in runs if r["status"] == "failed"]
        return failures if len(failures) >= 5 else None
    failures = wait_for(refused_runs, 30, interval=0.5, what="refused runs")
    assert all("owned by another user (uid 65534)" in f or "is outside the recipe directories" in f for f in failures), \
        sorted({f[-120:] for f in failures})
