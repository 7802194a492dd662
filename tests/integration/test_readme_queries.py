"""The run ids and list queries the documentation (README.md and docs/) gives
operators, run as printed (with the example job `nightly` replaced by a job of
the test) against the real server through the Temporal CLI."""
import re
import shlex
import uuid
from pathlib import Path

from conftest import wait_for

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def readme_commands(prefix):
    """The documentation's `temporal ...` command lines that start with `prefix`, as argument lists."""
    lines = [line.strip() for page in PAGES for line in page.read_text().splitlines()]
    return [shlex.split(line)[1:] for line in lines if line.startswith(prefix)]


def test_readme_queries_find_the_jobs_runs(start_service, temporal, executors, job_ids):
    queries = readme_commands("temporal workflow list --query")
    by_kind = {kind: [q for q in queries if kind in q[-1]] for kind in ("TemporalScheduledById", "manual-nightly-")}
    assert all(len(q) == 1 for q in by_kind.values()), queries

    svc = start_service()
    job = job_ids("readme")
    # A job whose id extends this one's must not show among its scheduled runs.
    other = f"{job}-2"
    both = [job, other]
    for j in both:
        assert svc.jobs(action="create", job_id=j, cron="*/2 * * * * * *", recipe_path=executors.recipe())["success"]
    manual = svc.jobs(action="run_now", job_id=job)["data"]["session_id"]
    try:
        def runs(kind):
            args = [a.replace("nightly", job) for a in by_kind[kind][0]]
            return temporal.json(*args) or []

        scheduled = wait_for(lambda: runs("TemporalScheduledById"), 30, interval=0.5, what="a scheduled run")
        # The id form the documentation gives: workflow-<job>-{{.ScheduledTime.Unix}}-<RFC 3339 UTC>.
        form = re.compile(re.escape(f"workflow-{job}-{{{{.ScheduledTime.Unix}}}}-") + r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        for run in scheduled:
            assert form.match(run["execution"]["workflowId"]), run["execution"]["workflowId"]
        manual_runs = wait_for(lambda: runs("manual-nightly-"), 30, interval=0.5, what="the manual run")
        assert manual in [r["execution"]["workflowId"] for r in manual_runs]
    finally:
        for j in both:
            svc.jobs(action="delete", job_id=j)


def test_the_documented_search_attribute_command_registers_the_labels_attribute(temporal):
    [command] = readme_commands("temporal operator search-attribute create")
    namespace = f"ns-{uuid.uuid4().hex[:10]}"
    temporal.run("operator", "namespace", "create", "--namespace", namespace)
    try:
        at = command.index("--namespace") + 1
        temporal.run(*command[:at], namespace, *command[at + 1:])
        listed = temporal.run("operator", "search-attribute", "list", "--namespace", namespace).stdout
        assert re.search(r"\bDrelkLabels\b.*KeywordList", listed), listed
    finally:
        temporal.run("operator", "namespace", "delete", "--namespace", namespace, "--yes", check=False)
