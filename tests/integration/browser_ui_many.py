"""The jobs page over ten thousand jobs, in a real headless Chromium against
the real binary and the dev server: the service's pages walked forward and
back under filters, and what one open page costs the service per refresh.

The jobs are made once for the module (many at once, through the API), under
one id prefix, with labels and some of them paused, on a dev server of its own.
DRELK_UI_JOBS sets how many (default 10,000)."""
import json
import os
import re
import secrets
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import pytest
from playwright.sync_api import expect

from browser_ui import FAR_CRON, Watched, api, browse, chromium, token, write_access_file  # noqa: F401 (fixtures)
from conftest import Executors, Service, free_port, wait_for

JOBS = int(os.environ.get("DRELK_UI_JOBS", "10000"))
TIERS = ["a", "b", "c"]
REFRESH_MS = 10000  # the page's own refresh period (jobs.js)


@dataclass
class Many:
    svc: Service
    admin: str
    prefix: str
    ids: list
    paused: set

    def tier(self, job):
        return TIERS[self.ids.index(job) % len(TIERS)]


def listed(svc, tok, **filters):
    """Every job id the service's pages answer for `filters`, in its order."""
    seen, page = [], None
    while True:
        fields = {"action": "list", "limit": 1000, **filters}
        if page:
            fields["page_token"] = page
        status, body = api(svc, tok, **fields)
        assert status == 200 and body["success"], body
        seen += [j["id"] for j in body.get("jobs", [])]
        page = (body.get("data") or {}).get("next_page_token")
        if not page:
            return seen


@pytest.fixture(scope="module")
def many(tmp_path_factory, temporal_address):
    tmp = tmp_path_factory.mktemp("many")
    executors = Executors(tmp)
    admin = token()
    access = write_access_file(tmp / "access.toml", {"admin": (admin, "admin")})
    env = dict(os.environ, PORT=str(free_port()), TEMPORAL_ADDRESS=temporal_address, TZ="UTC",
               PATH=f"{executors.dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", DRELK_LOG_DIR=str(tmp / "logs"),
               DRELK_ACCESS_FILE=str(access))
    svc = Service(tmp, env, "many").wait_ready()
    prefix = f"ui-many-{secrets.token_hex(3)}"
    ids = [f"{prefix}-{i:05d}" for i in range(JOBS)]
    paused = set(ids[::40])
    recipe = executors.recipe()

    def make(i):
        status, body = api(svc, admin, action="create", job_id=ids[i], cron=FAR_CRON, recipe_path=recipe,
                           labels={"tier": TIERS[i % len(TIERS)]})
        assert status == 200 and body["success"], body
        if ids[i] in paused:
            assert api(svc, admin, action="pause", job_id=ids[i])[1]["success"]

    try:
        with ThreadPoolExecutor(32) as pool:
            list(pool.map(make, range(JOBS)))
        # The server's list follows a little later: wait until its pages hold every job as made.
        wait_for(lambda: len(listed(svc, admin, id_prefix=prefix)) == JOBS, 180, interval=1, what="every job listed")
        # And until the server's list bears the pauses out: the server then
        # filters by paused itself (one page of as many holds them all), where
        # before the service filters the server's pages of every job.
        def paused_by_the_server():
            status, body = api(svc, admin, action="list", limit=len(paused), id_prefix=prefix, paused=True)
            return {j["id"] for j in body.get("jobs", [])} == paused and "data" not in body
        wait_for(paused_by_the_server, 90, interval=1, what="the paused ones listed paused by the server")
        yield Many(svc, admin, prefix, ids, paused)
    finally:
        # The module's dev server is its own (tests/CMakeLists.txt) and ends
        # with it: the jobs go with the server.
        svc.stop()


def rows_of(page):
    """The ids of the rows shown, once the page asked for is there."""
    expect(page.locator("table.jobs")).to_have_attribute("aria-busy", "false", timeout=30000)
    return page.locator("table.jobs tbody tr[data-job]").evaluate_all("rows => rows.map(r => r.dataset.job)")


def test_pages_of_a_filter_walked_forward_and_back(many, browse):
    w = browse(many.svc)
    page = w.sign_in(many.admin)
    rows = page.locator("table.jobs tbody tr[data-job]")
    meta = page.locator(".heading .meta")
    next_, previous = page.get_by_role("button", name="Next", exact=True), page.get_by_role("button", name="Previous")
    page.get_by_label("Search id").fill(many.prefix)
    assert set(rows_of(page)) <= set(many.ids)
    expect(rows).to_have_count(50)
    expect(meta).to_contain_text("50 shown, more follow")

    # The paused ones, a hundred a page: the service's pages one after another,
    # each job on exactly one, then back through the same pages.
    page.get_by_label("Paused", exact=True).select_option("yes")
    page.get_by_label("Rows").select_option("100")
    walked, want_pages = [], -(-len(many.paused) // 100)
    for n in range(1, want_pages + 1):
        walked.append(rows_of(page))
        expect(page.locator("nav.pager .page-at")).to_have_text(f"Page {n}" + ("" if n < want_pages else " (last)"))
        size = min(100, len(many.paused) - 100 * (n - 1))
        assert len(walked[-1]) == size
        expect(meta).to_contain_text(f"{size} shown" + (", more follow" if n < want_pages else ""))
        if n < want_pages:
            next_.click()
    expect(next_).to_be_disabled()
    flat = [j for p in walked for j in p]
    assert len(flat) == len(set(flat)) and set(flat) == many.paused
    for n in range(want_pages - 1, 0, -1):
        previous.click()
        assert rows_of(page) == walked[n - 1]
        expect(page.locator("nav.pager .page-at")).to_have_text(f"Page {n}")
    expect(previous).to_be_disabled()
    # Sorted within the page: the same jobs, by id descending.
    page.get_by_role("button", name=re.compile("^Job")).click()
    expect(page.locator("th.col-id")).to_have_attribute("aria-sort", "descending")
    assert rows_of(page) == sorted(walked[0], reverse=True)

    # Two filters at once, and a page that is the last: tier a among the paused.
    page.get_by_label("Label").fill("tier=a")
    both = sorted(j for j in many.paused if many.tier(j) == "a")
    assert sorted(rows_of(page)) == both
    expect(page.locator("nav.pager .page-at")).to_have_text("Page 1 (last)")
    # A selector the service refuses is answered at its field.
    page.get_by_label("Label").fill("tier in (")
    expect(page.locator("#label-error")).to_contain_text("Invalid selector")
    expect(page.get_by_label("Label")).to_have_attribute("aria-invalid", "true")
    # One id, found by its prefix among ten thousand.
    page.get_by_label("Label").fill("")
    page.get_by_label("Paused", exact=True).select_option("any")
    one = many.ids[len(many.ids) // 3]
    page.get_by_label("Search id").fill(one)
    assert rows_of(page) == [one]
    w.assert_clean()


def until(page, predicate, what, timeout=30):
    """Waits for `predicate` while the driver serves the page (its requests
    pass the test's route only while the driver runs)."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        page.wait_for_timeout(50)


def test_one_open_page_costs_one_filtered_list_page_per_refresh(many, browse):
    w = browse(many.svc)
    asked = []  # the bodies of the page's POST /jobs requests
    w.page.on("request", lambda r: r.method == "POST" and r.url.endswith("/jobs") and asked.append(json.loads(r.post_data)))
    # The page's clock stands still: only the test moves it.
    w.page.clock.install()
    w.page.clock.pause_at(time.time() + 1)
    page = w.sign_in(many.admin)
    page.get_by_label("Search id").fill(many.prefix)
    page.clock.run_for(1000)  # the page's first effects, and the pause after typing
    page.get_by_label("Paused", exact=True).select_option("no")
    assert len(rows_of(page)) == 50
    expect(page.locator(".heading .meta")).to_contain_text("more follow")
    page.get_by_role("button", name="Next", exact=True).click()
    shown = rows_of(page)
    assert len(shown) == 50 and not set(shown) & many.paused
    expect(page.locator("nav.pager .page-at")).to_have_text("Page 2")
    # Each refresh period is one request, for the page shown (its filters
    # and token), and nothing moves on screen.
    page.evaluate("""() => { window.__shift = 0; new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.__shift += e.value; }).observe({type: 'layout-shift'}); }""")
    before = len(asked)
    page_request = asked[-1]
    refreshes = 5
    for n in range(1, refreshes + 1):
        page.clock.run_for(REFRESH_MS)  # one refresh period: its timer fires once
        until(page, lambda: len(asked) - before >= n, f"refresh {n}")
        assert rows_of(page) == shown
    refreshed = asked[before:]
    assert len(refreshed) == refreshes, refreshed
    assert all(r == page_request for r in refreshed), refreshed
    assert page_request["action"] == "list" and page_request["limit"] == 50 and page_request["paused"] is False
    assert page_request["id_prefix"] == many.prefix and page_request["page_token"]
    assert page.evaluate("window.__shift") == 0
    # Sign-in asked who this is once; the page asked nothing but list pages.
    actions = [r["action"] for r in asked]
    assert actions.count("whoami") == 1 and set(actions) == {"whoami", "list"}
    assert all("limit" in r for r in asked if r["action"] == "list")
    w.assert_clean()
