"""Jobs that wait for others over POST /jobs: the `after` links kept on the
schedule (checked with the Temporal CLI) and listed, a job with no cron of its
own, and the graph's refusals (an unknown job, itself, a cycle closed by an
update, an unknown `on`)."""
import base64
import json

from conftest import wait_for

FAR_CRON = "0 0 1 1 *"  # once a year: never fires during a test


def definition(described):
    """The job as the schedule keeps it (the action's fourth input)."""
    payloads = described["schedule"]["action"]["startWorkflow"]["input"]["payloads"]
    return json.loads(base64.b64decode(payloads[3]["data"]))


def listed(svc, job):
    def find():
        found = [j for j in svc.jobs(action="list").get("jobs", []) if j["id"] == job]
        return found[0] if found else None
    return wait_for(find, what=f"{job} in the listing")


def test_a_pipeline_is_kept_listed_and_its_faults_refused(start_service, temporal, executors, job_ids):
    svc = start_service()
    recipe = executors.recipe()
    extract, transform, load = job_ids("extract"), job_ids("transform"), job_ids("load")

    ok = svc.jobs(action="create", job_id=extract, cron=FAR_CRON, recipe_path=recipe)
    assert ok["success"], ok
    # No cron of its own: it runs only after extract.
    ok = svc.jobs(action="create", job_id=transform, cron="", recipe_path=recipe,
                  after=[{"job": extract, "on": "success"}])
    assert ok == {"success": True, "message": "Schedule created successfully"}, ok
    ok = svc.jobs(action="create", job_id=load, cron=FAR_CRON, recipe_path=recipe,
                  after=[{"job": transform, "on": "always"}])
    assert ok["success"], ok

    described = temporal.describe_schedule(f"drelk-job-{transform}")
    assert not described["schedule"]["spec"].get("cronString"), described["schedule"]["spec"]
    assert definition(described)["settings"] == {"after": [{"job": extract, "on": "success"}]}
    assert listed(svc, transform)["after"] == [{"job": extract, "on": "success"}]
    assert listed(svc, load)["after"] == [{"job": transform, "on": "always"}]
    assert listed(svc, extract)["waited_by"] == [transform]
    assert "waited_by" not in listed(svc, load)

    refused = [
        ({"action": "create", "job_id": job_ids("orphan"), "cron": "", "recipe_path": recipe},
         "Missing required fields: job_id, cron, recipe_path"),
        ({"action": "create", "job_id": job_ids("typo"), "cron": FAR_CRON, "recipe_path": recipe,
          "after": [{"job": "no-such-job-here"}]},
         'Invalid after: job "no-such-job-here" does not exist'),
        ({"action": "update", "job_id": load, "after": [{"job": load}]},
         "Invalid after: a job cannot wait for itself"),
        ({"action": "update", "job_id": load, "after": [{"job": extract, "on": "done"}]},
         f'Invalid after: on "done" for job "{extract}" is not one of success, failure, always'),
        # extract after load closes extract -> transform -> load -> extract.
        ({"action": "update", "job_id": extract, "after": [{"job": load, "on": "failure"}]},
         f'Invalid after: waiting for "{load}" would close a cycle: '
         f'{extract} after {load} after {transform} after {extract}'),
        # transform has no cron: it must keep waiting for something.
        ({"action": "update", "job_id": transform, "after": None},
         "Invalid after: a job with no cron must wait for another job"),
    ]
    for fields, message in refused:
        answer = svc.jobs(**fields)
        assert answer == {"success": False, "message": message}, (fields, answer)
    # Nothing refused was written.
    assert definition(temporal.describe_schedule(f"drelk-job-{extract}"))["settings"] == {}
    assert definition(temporal.describe_schedule(f"drelk-job-{transform}"))["settings"] == {
        "after": [{"job": extract, "on": "success"}]}

    # An update that moves load to wait for extract directly is taken.
    ok = svc.jobs(action="update", job_id=load, after=[{"job": extract, "on": "failure"}])
    assert ok["success"], ok
    assert definition(temporal.describe_schedule(f"drelk-job-{load}"))["settings"] == {
        "after": [{"job": extract, "on": "failure"}]}
