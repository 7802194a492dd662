"""Labels, filtered listings and pages over POST /jobs on the dev server: labels
kept on the schedule (its DrelkLabels search attribute, checked with the
Temporal CLI) through update, restart and another process; list filters
applied by the server's query and by the service; pages in the server's order;
the service's own registration of the search attribute at start, and the same
without the server's index of labels (a namespace where it cannot register it)."""
import base64
import concurrent.futures
import json
import uuid

import pytest

from conftest import Temporal, wait_for

FAR_CRON = "0 0 1 1 *"  # once a year: never fires during a test


def labels_attribute(temporal, job, namespace=None):
    """The schedule's DrelkLabels terms as the server keeps them (None: none)."""
    extra = ["--namespace", namespace] if namespace else []
    d = temporal.json("schedule", "describe", "--schedule-id", f"drelk-job-{job}", *extra)
    field = (d.get("searchAttributes") or {}).get("indexedFields", {}).get("DrelkLabels")
    return None if field is None else sorted(json.loads(base64.b64decode(field["data"])))


def ids(answer):
    assert answer["success"], answer
    return [j["id"] for j in answer.get("jobs", [])]


def record(svc, job):
    found = [j for j in svc.jobs(action="list", id_prefix=job).get("jobs", []) if j["id"] == job]
    assert len(found) == 1, found
    return found[0]


def create(svc, job, recipe, **settings):
    r = svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe, **settings)
    assert r["success"], r


def test_labels_are_kept_on_the_schedule_through_update_restart_and_another_process(
        start_service, executors, temporal, job_ids):
    recipe = executors.recipe()
    a = start_service()
    job = job_ids("labels")
    create(a, job, recipe, labels={"team": "data", "env": "prod", "example.com/canary": ""})
    assert labels_attribute(temporal, job) == ["env=prod", "example.com/canary=", "team=data"]

    # An update sets the labels it gives, removes those given null, keeps the others.
    r = a.jobs(action="update", job_id=job, labels={"env": "qa", "example.com/canary": None, "tier": "web"})
    assert r["success"], r
    want = {"team": "data", "env": "qa", "tier": "web"}
    assert record(a, job)["labels"] == want
    assert labels_attribute(temporal, job) == ["env=qa", "team=data", "tier=web"]
    # Another setting's update keeps them.
    assert a.jobs(action="update", job_id=job, timezone="UTC")["success"]
    assert labels_attribute(temporal, job) == ["env=qa", "team=data", "tier=web"]

    b = start_service()  # another process: what the server keeps
    assert record(b, job)["labels"] == want
    a.stop()
    a = start_service()  # a restart
    assert record(a, job)["labels"] == want
    assert ids(a.jobs(action="list", id_prefix=job, selector="env=qa,tier in (web)")) == [job]

    # null clears them all, on the schedule too.
    assert b.jobs(action="update", job_id=job, labels=None)["success"]
    assert "labels" not in record(b, job)
    assert labels_attribute(temporal, job) is None
    assert wait_for(lambda: "labels" not in record(a, job), what="the other process to see the labels gone")


def test_bad_labels_and_filters_are_refused_naming_them(start_service, executors, job_ids):
    svc = start_service()
    job = job_ids("refused")
    cases = [
        ({"action": "create", "job_id": job, "cron": FAR_CRON, "recipe_path": executors.recipe(),
          "labels": {"team": "data science"}},
         'Invalid labels: "data science" of "team": a label value takes only letters, digits, \'-\', \'_\' and \'.\''),
        ({"action": "list", "selector": "team in (a,"}, "Invalid selector: expected a label value at character 12"),
        ({"action": "list", "selector": "team=data env=prod"},
         "Invalid selector: unexpected 'e' at character 11"),
        ({"action": "list", "last_outcome": "ok"},
         'Invalid last_outcome: "ok" is not one of completed, failed, canceled, timed_out, none'),
        ({"action": "list", "limit": 1001}, "Invalid limit: 1001 (a page holds 1 to 1000 jobs)"),
        ({"action": "list", "limit": -1}, "Invalid limit: -1 (a page holds 1 to 1000 jobs)"),
        ({"action": "list", "limit": 5, "page_token": "not a token"}, "Invalid page_token"),
    ]
    for body, message in cases:
        r = svc.jobs(**body)
        assert r == {"success": False, "message": message}, body


def test_filters_answer_the_jobs_they_admit_and_follow_a_pause_made_with_the_cli(
        start_service, executors, temporal):
    recipe = executors.recipe()
    svc = start_service()
    other = start_service()  # knows of no command: answers what the server's visibility says
    run = uuid.uuid4().hex[:8]
    jobs = {
        f"f{run}-data-prod": {"team": "data", "env": "prod"},
        f"f{run}-data-qa": {"team": "data", "env": "qa", "canary": ""},
        f"f{run}-web-prod": {"team": "web", "env": "prod", "tier": "api"},
        f"f{run}-bare": None,
    }
    for job, labels in jobs.items():
        create(svc, job, recipe, **({"labels": labels} if labels else {}))
    prefix = f"f{run}-"
    try:
        cases = [
            ({}, set(jobs)),
            ({"selector": "team=data"}, {f"f{run}-data-prod", f"f{run}-data-qa"}),
            ({"selector": "team==data,env!=prod"}, {f"f{run}-data-qa"}),
            ({"selector": "env!=prod"}, {f"f{run}-data-qa", f"f{run}-bare"}),
            ({"selector": "tier in (api,db)"}, {f"f{run}-web-prod"}),
            ({"selector": "team notin (data)"}, {f"f{run}-web-prod", f"f{run}-bare"}),
            ({"selector": "canary"}, {f"f{run}-data-qa"}),
            ({"selector": "!canary,team"}, {f"f{run}-data-prod", f"f{run}-web-prod"}),
            ({"id_prefix": f"f{run}-data"}, {f"f{run}-data-prod", f"f{run}-data-qa"}),
            ({"last_outcome": "none"}, set(jobs)),
            ({"last_outcome": "failed"}, set()),
            ({"paused": False}, set(jobs)),
            ({"paused": True}, set()),
        ]
        for process in (svc, other):
            for filters, want in cases:
                def answered():
                    got = set(ids(process.jobs(action="list", **{"id_prefix": prefix, **filters})))
                    return got == want
                wait_for(answered, what=f"{filters} to answer {sorted(want)}")

        # Paused with the Temporal CLI: under paused=true once visibility has it,
        # in both processes, and the server's query and the pages agree.
        paused = f"f{run}-web-prod"
        temporal.run("schedule", "toggle", "--schedule-id", f"drelk-job-{paused}", "--pause", "--reason", "by hand")
        for process in (svc, other):
            wait_for(lambda: ids(process.jobs(action="list", id_prefix=prefix, paused=True)) == [paused],
                     what="the paused job under paused=true")
            assert paused not in ids(process.jobs(action="list", id_prefix=prefix, paused=False))
            assert ids(process.jobs(action="list", id_prefix=prefix, paused=True, selector="tier=api")) == [paused]

        # This process's own pause shows at once, never older than its word.
        own = f"f{run}-bare"
        assert svc.jobs(action="pause", job_id=own)["success"]
        assert set(ids(svc.jobs(action="list", id_prefix=prefix, paused=True))) == {paused, own}
        assert own not in ids(svc.jobs(action="list", id_prefix=prefix, paused=False))
    finally:
        for job in jobs:
            temporal.delete_schedule(f"drelk-job-{job}")


def test_a_job_changed_with_the_cli_meets_its_new_filters_once_visibility_has_it(
        start_service, executors, temporal, job_ids):
    """A job this process paused and the Temporal CLI then resumed: this
    process's own word yields to the later change, and both it and another
    process answer the job under the filters it now meets, once the server's
    visibility has it."""
    recipe = executors.recipe()
    svc = start_service()
    job = job_ids("cli")
    create(svc, job, recipe, labels={"team": "cli"})
    assert svc.jobs(action="pause", job_id=job)["success"]
    assert ids(svc.jobs(action="list", id_prefix=job, paused=True)) == [job]
    other = start_service()

    schedule = f"drelk-job-{job}"
    temporal.run("schedule", "toggle", "--schedule-id", schedule, "--unpause", "--reason", "by hand")
    cases = [
        ({"paused": False}, [job]),
        ({"paused": True}, []),
        ({"paused": False, "selector": "team=cli"}, [job]),
        ({"paused": False, "selector": "team!=cli"}, []),
        ({"paused": True, "selector": "team=cli"}, []),
    ]
    for name, process in (("this process", svc), ("another process", other)):
        for filters, want in cases:
            answered = []

            def meets():
                answered[:] = [process.jobs(action="list", id_prefix=job, **filters)]
                return ids(answered[0]) == want
            try:
                wait_for(meets, timeout=30, interval=0.3, what=f"{filters} to answer {want} in {name}")
            except AssertionError as e:
                raise AssertionError(f"{e}; the last answer: {answered}") from None


def schedules(temporal, prefix, namespace=None):
    """The schedules of `prefix` as the server's visibility lists them, in its
    order; None when a page was refused (a cluster limits the rate of its
    visibility and persistence calls, and the CLI reads every page)."""
    extra = ["--namespace", namespace] if namespace else []
    r = temporal.run("schedule", "list", "--query", f'ScheduleId STARTS_WITH "{prefix}"', *extra, "-o", "json",
                     check=False)
    if r.returncode != 0:
        return None
    return [s["scheduleId"] for s in json.loads(r.stdout or "null") or []]


def visible(temporal, prefix, count, namespace=None, timeout=10.0):
    """Waits until the server's visibility shows `count` schedules of `prefix`;
    returns them."""
    def listed():
        got = schedules(temporal, prefix, namespace)
        return got if got is not None and len(got) == count else None
    return wait_for(listed, timeout=timeout, interval=0.2, what=f"{count} schedules of {prefix} in visibility")


def pages(svc, limit, **filters):
    """Every page of a listing: the ids of each, and whether the last had no token."""
    out, token = [], None
    while True:
        body = {"action": "list", "limit": limit, **filters}
        if token:
            body["page_token"] = token
        r = svc.jobs(**body)
        out.append(ids(r))
        token = (r.get("data") or {}).get("next_page_token")
        if not token:
            return out


def test_pages_follow_the_servers_order_with_a_token_only_when_more_follow(
        start_service, executors, temporal):
    recipe = executors.recipe()
    svc = start_service()
    prefix = f"p{uuid.uuid4().hex[:8]}-"
    jobs = [f"{prefix}{i:02d}" for i in range(7)]
    try:
        for i, job in enumerate(jobs):
            create(svc, job, recipe, labels={"odd": str(i % 2)})
        visible(temporal, f"drelk-job-{prefix}", len(jobs))
        whole = ids(svc.jobs(action="list", id_prefix=prefix))
        assert sorted(whole) == jobs
        for limit in (1, 3, 7, 8):
            got = pages(svc, limit, id_prefix=prefix)
            assert [j for page in got for j in page] == whole, limit
            assert all(len(page) == limit for page in got[:-1]), got
            assert 0 < len(got[-1]) <= limit, got  # no token after a full last page
        odd = pages(svc, 2, id_prefix=prefix, selector="odd=1")
        assert [j for page in odd for j in page] == [j for j in whole if int(j[-2:]) % 2 == 1]
    finally:
        for job in jobs:
            temporal.delete_schedule(f"drelk-job-{job}")


@pytest.fixture
def namespace(temporal):
    """A namespace of the test's own, as the service finds it at start:
    `indexed`, it may register the labels' search attribute (the dev server
    lets it); not, the namespace's keyword-list attributes are all taken (the
    dev server's SQL store has three), so that it cannot."""
    made = []

    def make(indexed):
        name = f"ns-{uuid.uuid4().hex[:10]}"
        temporal.run("operator", "namespace", "create", "--namespace", name)
        made.append(name)
        if not indexed:
            for n in range(3):
                temporal.run("operator", "search-attribute", "create", "--namespace", name,
                             "--name", f"Other{n}", "--type", "KeywordList")
        # Each frontend of a cluster learns of a new namespace and of its search
        # attributes from its cache, within seconds.
        query = 'ScheduleId = "probe"' if indexed else 'Other0 = "probe"'
        for address in temporal.frontends:
            wait_for(lambda: Temporal(address).run("schedule", "list", "--namespace", name, "--query", query,
                                                   check=False).returncode == 0,
                     timeout=60, interval=0.5, what=f"namespace {name} on {address}")
        return name

    yield make
    for name in made:
        temporal.run("operator", "namespace", "delete", "--namespace", name, "--yes", check=False)


def test_without_the_servers_index_labels_live_in_the_job_and_filters_run_over_the_pages(
        start_service, executors, temporal, namespace):
    ns = namespace(indexed=False)
    svc = start_service(extra_env={"TEMPORAL_NAMESPACE": ns})
    recipe = executors.recipe()
    create(svc, "a", recipe, labels={"team": "data"})
    create(svc, "b", recipe, labels={"team": "web"})
    assert labels_attribute(temporal, "a", namespace=ns) is None
    assert svc.jobs(action="update", job_id="b", labels={"team": "data", "tier": "api"})["success"]
    wait_for(lambda: sorted(ids(svc.jobs(action="list", selector="team=data"))) == ["a", "b"],
             what="both jobs under team=data")
    assert ids(svc.jobs(action="list", selector="tier=api", limit=10)) == ["b"]
    other = start_service(extra_env={"TEMPORAL_NAMESPACE": ns})
    wait_for(lambda: ids(other.jobs(action="list", selector="tier=api")) == ["b"], what="another process")
    assert "not registered" in svc.stdout() + svc.stderr()


def create_many(svc, jobs, recipe, threads=32):
    def one(job):
        r = svc.jobs(action="create", job_id=job, cron=FAR_CRON, recipe_path=recipe)
        assert r["success"], r
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        list(pool.map(one, jobs))


def search_attributes(temporal, ns):
    """The namespace's custom search attributes and their types."""
    return temporal.json("operator", "search-attribute", "list", "--namespace", ns).get("customAttributes", {})


def test_the_service_registers_the_labels_attribute_at_start(start_service, executors, temporal, namespace):
    ns = namespace(indexed=True)
    assert "DrelkLabels" not in search_attributes(temporal, ns)
    svc = start_service(extra_env={"TEMPORAL_NAMESPACE": ns})
    assert search_attributes(temporal, ns)["DrelkLabels"] == "INDEXED_VALUE_TYPE_KEYWORD_LIST"
    assert f"Registered search attribute DrelkLabels (KeywordList) in namespace {ns}" in svc.err_messages()
    # The server filters on it: the job's labels are on its schedule.
    create(svc, "a", executors.recipe(), labels={"team": "data"})
    assert labels_attribute(temporal, "a", namespace=ns) == ["team=data"]
    # A second process finds it there and says nothing of it.
    other = start_service(extra_env={"TEMPORAL_NAMESPACE": ns})
    assert not [m for m in other.err_messages() if "DrelkLabels" in m]


def test_paging_through_ten_thousand_jobs_while_jobs_come_and_go(start_service, executors, temporal, namespace):
    ns = namespace(indexed=True)
    recipe = executors.recipe()
    svc = start_service(extra_env={"TEMPORAL_NAMESPACE": ns})
    jobs = [f"j{i:05d}" for i in range(10_000)]
    create_many(svc, jobs, recipe)
    visible(temporal, "drelk-job-j", len(jobs), namespace=ns, timeout=120)

    # Page through while other jobs are created and some deleted between pages.
    to_delete = jobs[::97]
    deleted, seen, token, made = set(), [], None, 0
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        while True:
            body = {"action": "list", "limit": 500, "id_prefix": "j"}
            if token:
                body["page_token"] = token
            r = svc.jobs(**body)
            seen.extend(ids(r))
            token = (r.get("data") or {}).get("next_page_token")
            gone = to_delete[len(deleted):len(deleted) + 5]
            futures = [pool.submit(svc.jobs, action="delete", job_id=j) for j in gone]
            futures += [pool.submit(svc.jobs, action="create", job_id=f"j{10_000 + made + i}", cron=FAR_CRON,
                                    recipe_path=recipe) for i in range(20)]
            made += 20
            deleted.update(gone)
            for f in futures:
                assert f.result()["success"], f.result()
            if not token:
                break
    assert len(seen) == len(set(seen)), "a job answered twice"
    stayed = set(jobs) - deleted
    assert stayed <= set(seen), f"{len(stayed - set(seen))} jobs never answered"
    assert set(seen) <= set(jobs) | {f"j{10_000 + i}" for i in range(made)}
    # The pages keep the server's order: the jobs that stayed come as the
    # Temporal CLI lists their schedules.
    listed = visible(temporal, "drelk-job-j", len(jobs) - len(deleted) + made, namespace=ns, timeout=60)
    order = [s.removeprefix("drelk-job-") for s in listed]
    assert [j for j in order if j in stayed] == [j for j in seen if j in stayed], "pages in the server's order"
