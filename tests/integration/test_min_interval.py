"""DRELK_MIN_INTERVAL: a job whose firings come closer than the setting is refused at
create and update, as the server reckons the firings; a backfill does not run firings
closer than it either. Checked through the real binary, the server's side with the
Temporal CLI."""
from datetime import datetime, timedelta, timezone

import pytest

from conftest import wait_for


def utc(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


@pytest.fixture
def service(start_service):
    return start_service(extra_env={"DRELK_MIN_INTERVAL": "90s"})


CREATES = [
    # cron, settings, allowed
    ("@every 1s", {}, False),
    ("@every 60s", {}, False),
    ("* * * * *", {}, False),
    ("0,1 9 * * *", {}, False),           # one close pair a day
    ("0,1 9 * * *", {"timezone": "Asia/Tokyo"}, False),
    ("@every 90s", {}, True),             # exactly the least
    ("0,5 9 * * *", {}, True),
    ("0 3 * * *", {"jitter": "1h"}, True),  # jitter only delays a firing
    ("@every 10s", {"start_at": "2031-01-01T00:00:00Z"}, False),  # years away, reckoned from its start
]


@pytest.mark.parametrize("cron,settings,allowed", CREATES)
def test_create_refuses_firings_closer_than_the_setting(service, temporal, executors, job_ids, cron, settings,
                                                        allowed):
    job = job_ids("gap")
    answer = service.jobs(action="create", job_id=job, cron=cron, recipe_path=executors.recipe(), **settings)
    assert answer["success"] == allowed, answer
    assert temporal.schedule_exists(f"drelk-job-{job}") == allowed
    if not allowed:
        assert answer["message"].startswith("Invalid cron: firings "), answer
        assert answer["message"].endswith(", closer than DRELK_MIN_INTERVAL=1m30s"), answer


def test_update_is_held_to_it_and_no_probe_stays(service, temporal, executors, job_ids):
    job = job_ids("gap")
    recipe = executors.recipe()
    assert service.jobs(action="create", job_id=job, cron="0 3 * * *", recipe_path=recipe)["success"]
    answer = service.jobs(action="update", job_id=job, cron="@every 10s")
    assert answer["success"] is False
    assert answer["message"].startswith("Invalid cron: firings 10s apart"), answer
    spec = temporal.describe_schedule(f"drelk-job-{job}")["schedule"]["spec"]
    assert "interval" not in spec, spec  # still the cron it had
    assert service.jobs(action="update", job_id=job, cron="0 4 * * *")["success"]
    # The probes are gone from the server, and no listing showed one.
    listed = temporal.json("schedule", "list") or []
    assert not [s for s in listed if s.get("scheduleId", "").startswith("drelk-probe-")], listed
    assert all(not j["id"].startswith("probe") for j in service.jobs(action="list")["jobs"])


def test_backfill_does_not_run_firings_closer_than_the_setting(start_service, executors, job_ids):
    # A job made before the setting keeps its schedule...
    free = start_service()
    job = job_ids("gap")
    assert free.jobs(action="create", job_id=job, cron="@every 10s", recipe_path=executors.recipe())["success"]
    assert free.jobs(action="pause", job_id=job)["success"]
    free.stop()
    held = start_service(extra_env={"DRELK_MIN_INTERVAL": "1m"})
    # ...but a backfill of it does not run them closer.
    end = datetime.now(timezone.utc).replace(microsecond=0) - timedelta(minutes=5)
    answer = held.jobs(action="backfill", job_id=job, **{"from": utc(end - timedelta(minutes=1)), "to": utc(end)})
    assert answer["success"] is False, answer
    assert answer["message"].startswith("Invalid range: firings 10s apart"), answer
    assert answer["message"].endswith("closer than DRELK_MIN_INTERVAL=1m"), answer
