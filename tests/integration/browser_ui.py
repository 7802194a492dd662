"""The dashboard in a real headless Chromium (Debian's, driven by Playwright),
against the real binary and the dev server, with the server side checked by
the Temporal CLI: sign-in, the job form and its refusals, run now, pause from
the table, the buttons of each role and what a read principal may not do, a
narrow window. Every page is watched for console errors and for requests to
any other origin. (Ten thousand jobs: browser_ui_many.py.)

Run by CTest with the browser-test environment's Python (scripts/setup.sh
--test). DRELK_UI_SCREENSHOTS=DIR also writes a picture of each page there."""
import hashlib
import json
import os
import re
import secrets
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from playwright.sync_api import expect, sync_playwright

from conftest import wait_for

CHROMIUM = os.environ.get("DRELK_CHROMIUM", "/usr/lib/chromium/chromium")
SHOTS = os.environ.get("DRELK_UI_SCREENSHOTS", "")
FAR_CRON = "0 0 1 1 *"  # once a year: never fires during a test
# Chromium's own background traffic off, and no name resolves but loopback.
BROWSER_ARGS = ["--no-sandbox", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-domain-reliability", "--no-pings", "--disable-client-side-phishing-detection",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]


def token():
    return "tok-" + secrets.token_hex(12)


def write_access_file(path: Path, principals):
    """principals: name -> (token, role) or (token, role, job globs); no globs: every job."""
    text = ""
    for name, (tok, role, *jobs) in principals.items():
        text += (f'[[principal]]\nname = "{name}"\n'
                 f'token_sha256 = "{hashlib.sha256(tok.encode()).hexdigest()}"\nrole = "{role}"\n')
        text += "jobs = [" + ", ".join(f'"{j}"' for j in (jobs[0] if jobs else ["*"])) + "]\n\n"
    path.write_text(text)
    path.chmod(0o600)
    return path


@pytest.fixture(scope="module")
def chromium():
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=BROWSER_ARGS)
        yield browser
        browser.close()


@pytest.fixture
def principals():
    return {"admin": (token(), "admin"), "runner": (token(), "run"), "reader": (token(), "read"),
            "scoped": (token(), "admin", ["ui-mine-*"])}


@pytest.fixture
def service(start_service, tmp_path, principals):
    path = write_access_file(tmp_path / "access.toml", principals)
    return start_service(extra_env={"DRELK_ACCESS_FILE": str(path)})


class Watched:
    """A browser page on the service, with what went wrong on it collected:
    console errors, uncaught exceptions, requests to another origin (which
    are refused, never sent)."""

    def __init__(self, chromium, svc, **options):
        self.origin = f"http://127.0.0.1:{svc.port}"
        self.context = chromium.new_context(base_url=self.origin, timezone_id="UTC", **options)
        self.page = self.context.new_page()
        self.errors, self.foreign, self.statuses = [], [], []
        self.page.on("console", lambda m: m.type == "error" and self.errors.append(m.text))
        self.page.on("pageerror", lambda e: self.errors.append(f"uncaught: {e}"))
        self.page.on("response", lambda r: self.statuses.append((r.url, r.status)))
        self.context.route("**/*", self._route)

    def _route(self, route):
        url = route.request.url
        if url.startswith(self.origin + "/") or url.startswith(("data:", "blob:")):
            return route.continue_()
        self.foreign.append(url)
        return route.abort()

    def open(self, fragment="#/"):
        self.page.goto(f"/ui/{fragment}")
        return self.page

    def sign_in(self, tok):
        page = self.open()
        page.get_by_label("Token").fill(tok)
        page.get_by_role("button", name="Sign in").click()
        expect(page.get_by_role("heading", name="Jobs")).to_be_visible(timeout=60000)
        return page

    def shot(self, name, dark=False):
        if not SHOTS:
            return
        Path(SHOTS).mkdir(parents=True, exist_ok=True)
        self.page.screenshot(path=str(Path(SHOTS) / f"ui-{name}.png"), full_page=True)
        if dark:
            self.page.emulate_media(color_scheme="dark")
            self.page.screenshot(path=str(Path(SHOTS) / f"ui-{name}-dark.png"), full_page=True)
            self.page.emulate_media(color_scheme="light")

    def assert_clean(self, allowed_statuses=()):
        """No console error but the browser's own line for an answer whose
        status the test provoked, and no request to another origin."""
        unexpected = [e for e in self.errors
                      if not any(f"status of {s} " in e for s in allowed_statuses)]
        assert unexpected == []
        assert self.foreign == []

    def close(self):
        self.context.close()


@pytest.fixture
def browse(chromium):
    opened = []

    def make(svc, **options):
        w = Watched(chromium, svc, **options)
        opened.append(w)
        return w

    yield make
    for w in opened:
        w.close()


def api(svc, tok, **fields):
    status, _, body = svc.request("POST", "/jobs", json.dumps(fields), {"Authorization": f"Bearer {tok}"})
    return status, json.loads(body)


def row(page, job):
    return page.locator(f'tr[data-job="{job}"]')


def search(page, text):
    """Searches ids starting with `text`, and waits for that page."""
    page.get_by_label("Search id").fill(text)
    expect(page.locator("table.jobs")).to_have_attribute("aria-busy", "false", timeout=30000)


def test_sign_in_create_with_a_refusal_at_its_field_and_run_now(service, principals, browse, temporal, executors,
                                                                job_ids):
    executors.use('echo "first line"; echo "second line"; printf "  session-%s\\n" "$DRELK_JOB_ID"')
    admin = principals["admin"][0]
    w = browse(service)
    page = w.open()
    headers = w.context.request.get(f"{w.origin}/ui/").headers
    assert headers["content-security-policy"].startswith("default-src 'none'; script-src 'self';")
    assert (headers["x-frame-options"], headers["x-content-type-options"]) == ("DENY", "nosniff")
    w.shot("signin")
    # A wrong token is answered on the page, and nothing is kept.
    page.get_by_label("Token").fill("not-a-token")
    page.get_by_role("button", name="Sign in").click()
    expect(page.get_by_role("alert")).to_have_text("This token is not accepted.")
    assert page.evaluate("sessionStorage.length") == 0
    page = w.sign_in(admin)
    expect(page.locator("[data-role]")).to_have_text("admin")
    assert page.evaluate("sessionStorage.getItem('drelk.token')") == admin

    job = job_ids("ui-create")
    page.get_by_text("New job").click()
    form = page.get_by_role("form", name="New job")
    form.get_by_label("Job id").fill(job)
    form.get_by_label("Cron").fill(FAR_CRON)
    form.get_by_label("Recipe path").fill(executors.recipe())
    form.get_by_label("Time zone").fill("Mars/Olympus")
    form.get_by_role("button", name="Create job").click()
    error = form.locator('[data-field="timezone"] .field-error')
    expect(error).to_contain_text("Invalid timezone")
    expect(form.get_by_label("Time zone")).to_have_attribute("aria-invalid", "true")
    w.shot("new-job-refused")
    assert not temporal.schedule_exists(f"drelk-job-{job}")

    form.get_by_label("Time zone").fill("Europe/Berlin")
    form.get_by_role("button", name="Create job").click()
    expect(form.get_by_role("status")).to_have_text("Schedule created successfully")
    described = temporal.describe_schedule(f"drelk-job-{job}")
    assert described["schedule"]["spec"]["timezoneName"] == "Europe/Berlin"
    search(page, job)
    expect(row(page, job)).to_contain_text("Europe/Berlin")

    # Run now from the table; the run appears on the job's page and completes.
    row(page, job).get_by_role("button", name=f"Run {job} now").click()
    expect(page.locator(".message", has_text="Job execution started")).to_be_visible()
    row(page, job).get_by_role("link", name=job).click()
    expect(page.get_by_role("heading", name=re.compile(job))).to_be_visible()
    runs = page.locator("table.runs tbody tr[data-run]")
    expect(runs.first).to_be_visible(timeout=30000)
    expect(runs.first.locator(".badge").first).to_have_text("completed", timeout=60000)
    expect(runs.first).to_contain_text(f"session-{job}")
    expect(page.locator(".chart-box canvas").first).to_be_attached()
    # One run: drawn in ten minutes around it, not over days or years.
    expect(page.locator(".chart-box")).to_have_attribute("data-x-span", "600")
    # The message of the run's start covers nothing of the page.
    message = page.locator(".message").first
    if message.count():
        box, table = message.bounding_box(), page.locator("table.runs").bounding_box()
        assert box["y"] + box["height"] <= table["y"] or box["y"] >= table["y"] + table["height"]
    w.shot("job", dark=True)

    # Its output: followed to the end where the service keeps run output,
    # else the page says the server has none.
    runs.first.get_by_role("button", name="Output").click()
    output = page.locator("section.output")
    expect(output.locator(".loading")).to_have_count(0, timeout=20000)
    if output.locator(".banner").count():
        expect(output).to_contain_text("Run output is not available on this server.")
    else:
        expect(output.locator("pre.log")).to_contain_text("second line", timeout=30000)
        expect(output.locator(".meta")).to_contain_text("complete", timeout=30000)
        # Read back whole and in order, and the run's row shows how it ended.
        assert output.locator("pre.log").inner_text() == f"first line\nsecond line\n  session-{job}\n"
        expect(runs.first.locator(".cost")).to_contain_text("exit 0")
        expect(runs.first.locator(".cost")).to_contain_text("CPU")
    w.shot("output")
    w.assert_clean(allowed_statuses=(401,))  # the wrong token


def test_pause_from_the_table_one_and_in_bulk(service, principals, browse, temporal, executors, job_ids):
    admin = principals["admin"][0]
    prefix = job_ids("ui-pause")
    jobs = [f"{prefix}-{i}" for i in range(3)]
    for job in jobs:
        assert api(service, admin, action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())[1]["success"]
    w = browse(service)
    page = w.sign_in(admin)
    search(page, prefix)
    expect(page.locator("table.jobs tbody tr[data-job]")).to_have_count(3, timeout=20000)

    def paused_on_server(job):
        return temporal.describe_schedule(f"drelk-job-{job}")["schedule"]["state"].get("paused", False)

    toggle = row(page, jobs[0]).get_by_role("switch", name=f"Paused: {jobs[0]}")
    expect(toggle).to_have_attribute("aria-checked", "false")
    toggle.click()
    expect(toggle).to_have_attribute("aria-checked", "true")
    wait_for(lambda: paused_on_server(jobs[0]), 10, what="paused on the server")
    assert not paused_on_server(jobs[1])
    w.shot("jobs", dark=True)

    page.get_by_label("Select every job on this page").check()
    page.get_by_role("button", name=re.compile("Pause selected")).click()
    for job in jobs:
        expect(row(page, job).get_by_role("switch")).to_have_attribute("aria-checked", "true")
    wait_for(lambda: all(paused_on_server(j) for j in jobs), 10, what="all paused on the server")
    page.get_by_role("button", name="Resume selected").click()
    for job in jobs:
        expect(row(page, job).get_by_role("switch")).to_have_attribute("aria-checked", "false")
    wait_for(lambda: not any(paused_on_server(j) for j in jobs), 10, what="all resumed on the server")
    w.assert_clean()
    for job in jobs:
        temporal.delete_schedule(f"drelk-job-{job}")


# "block" recipes sleep until killed; others print a line and end.
BLOCKING_EXECUTOR = r'''
case "$2" in
  *block*) exec sleep 120 ;;
  *) printf "session-%s\n" "$1" ;;
esac
'''


def test_job_page_cancel_backfill_and_delete(service, principals, browse, temporal, executors, job_ids):
    executors.use(BLOCKING_EXECUTOR)
    admin = principals["admin"][0]
    blocked, hourly = job_ids("ui-block"), job_ids("ui-hourly")
    assert api(service, admin, action="create", job_id=blocked, cron=FAR_CRON,
               recipe_path=executors.recipe("block.yaml"))[1]["success"]
    assert api(service, admin, action="create", job_id=hourly, cron="0 * * * *",
               recipe_path=executors.recipe())[1]["success"]
    w = browse(service)
    w.sign_in(admin)

    # Cancel a running run from its row.
    page = w.open(f"#/job/{blocked}")
    page.get_by_role("button", name="Run now", exact=True).click()
    runs = page.locator("table.runs tbody tr[data-run]")
    expect(runs.first.locator(".badge").first).to_have_text("running", timeout=30000)
    runs.first.get_by_role("button", name=re.compile("^Cancel run")).click()
    expect(page.locator(".message", has_text="Cancellation requested")).to_be_visible()
    expect(runs.first.locator(".badge").first).to_have_text("canceled", timeout=45000)
    expect(runs.first.get_by_role("button", name=re.compile("^Cancel run"))).to_have_count(0)

    # Backfill three past hours; a range in the future is refused on the page.
    page = w.open(f"#/job/{hourly}")
    base = datetime.now(timezone.utc).replace(minute=0, second=0, microsecond=0) - timedelta(hours=5)
    local = lambda t: t.strftime("%Y-%m-%dT%H:%M:%S")  # the browser's zone is UTC here
    form = page.get_by_role("form", name="Backfill")
    form.get_by_label("From").fill(local(base + timedelta(hours=3)))
    form.get_by_label("To").fill(local(base + timedelta(hours=30)))
    form.get_by_role("button", name="Backfill").click()
    expect(form.get_by_role("alert")).to_contain_text("Invalid range")
    form.get_by_label("From").fill(local(base))
    form.get_by_label("To").fill(local(base + timedelta(hours=2)))
    form.get_by_role("button", name="Backfill").click()
    expect(page.locator(".message", has_text="Backfill requested: 3 firing(s)")).to_be_visible()
    expect(form.get_by_role("alert")).to_have_count(0)

    # Delete, confirmed by typing the id.
    page.get_by_role("button", name="Delete job…").click()
    dialog = page.get_by_role("dialog")
    confirm = dialog.get_by_role("button", name="Delete", exact=True)
    expect(confirm).to_be_disabled()
    dialog.get_by_label("Type the job id to confirm").fill(hourly[:-1])
    expect(confirm).to_be_disabled()
    dialog.get_by_label("Type the job id to confirm").fill(hourly)
    confirm.click()
    expect(page.get_by_role("heading", name="Jobs", exact=True)).to_be_visible()
    wait_for(lambda: not temporal.schedule_exists(f"drelk-job-{hourly}"), 10, what="the schedule deleted")
    assert temporal.schedule_exists(f"drelk-job-{blocked}")
    w.assert_clean()


def test_output_followed_live_while_the_run_runs(service, principals, browse, temporal, executors, job_ids):
    # The run writes its second line only once the page shows the first as
    # followed, so what the page shows after that came through the follow.
    executors.use(f'''
printf "live one\\n"
while [ ! -e {executors.marks}/go ]; do sleep 0.05; done
printf "live two\\n"
printf "  session-%s\\n" "$DRELK_JOB_ID"
''')
    admin = principals["admin"][0]
    job = job_ids("ui-follow")
    assert api(service, admin, action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())[1]["success"]
    w = browse(service)
    w.sign_in(admin)
    page = w.open(f"#/job/{job}")
    page.get_by_role("button", name="Run now", exact=True).click()
    runs = page.locator("table.runs tbody tr[data-run]")
    expect(runs.first.locator(".badge").first).to_have_text("running", timeout=30000)
    runs.first.get_by_role("button", name="Output").click()
    output = page.locator("section.output")
    log = output.locator("pre.log")
    expect(log).to_contain_text("live one", timeout=30000)
    expect(output.locator(".meta")).to_contain_text("following")
    w.shot("output-following")
    (executors.marks / "go").touch()
    expect(output.locator(".meta")).to_contain_text("complete", timeout=30000)
    assert log.inner_text() == f"live one\nlive two\n  session-{job}\n"
    expect(output.get_by_role("button", name="Follow")).to_have_count(0)
    w.assert_clean()


ACTION_BUTTONS = ["Run now", "Pause selected", "Resume selected", "Delete job…", "Create job", "Save changes",
                  "Backfill", "Cancel", "Pause", "Resume"]


@pytest.mark.parametrize("who, visible", [
    ("reader", []),
    ("runner", ["Run now", "Backfill"]),
    ("admin", ["Run now", "Backfill", "Delete job…", "Save changes", "Pause"]),
])
def test_buttons_follow_the_role_and_a_forged_action_is_refused(service, principals, browse, temporal, executors,
                                                                 job_ids, who, visible):
    admin, tok = principals["admin"][0], principals[who][0]
    job = job_ids(f"ui-{who}")
    assert api(service, admin, action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())[1]["success"]
    w = browse(service)
    page = w.sign_in(tok)
    expect(page.locator("[data-role]")).to_have_text(principals[who][1])
    search(page, job)
    expect(row(page, job)).to_be_visible(timeout=20000)
    admin_buttons = 1 if who == "admin" else 0
    assert page.get_by_role("switch").count() == admin_buttons
    assert page.get_by_text("New job").count() == admin_buttons
    assert page.get_by_role("checkbox").count() == 2 * admin_buttons  # the row's and the page's
    assert (row(page, job).get_by_role("button", name=f"Run {job} now").count() == 1) == ("Run now" in visible)
    row(page, job).get_by_role("link", name=job).click()
    expect(page.get_by_role("heading", name="Settings")).to_be_visible()
    expect(page.locator("dl.settings")).to_contain_text(FAR_CRON)
    for name in ACTION_BUTTONS:
        want = 1 if name in visible else 0
        assert page.get_by_role("button", name=name, exact=True).count() == want, name
    if who == "reader":
        w.shot("reader")
    if who == "admin":
        w.assert_clean()
        return

    # The page's own token, used by hand for what the page does not offer.
    status = page.evaluate("""async (job) => (await fetch('/jobs', {method: 'POST',
        headers: {'Authorization': 'Bearer ' + sessionStorage.getItem('drelk.token')},
        body: JSON.stringify({action: 'pause', job_id: job})})).status""", job)
    assert status == 403
    assert not temporal.describe_schedule(f"drelk-job-{job}")["schedule"]["state"].get("paused", False)
    w.assert_clean(allowed_statuses=(403,))  # the forged request's


def test_a_scoped_principal_sees_only_its_jobs(service, principals, browse, executors, job_ids):
    admin = principals["admin"][0]
    mine, other = job_ids("ui-mine"), job_ids("ui-other")
    for job in (mine, other):
        assert api(service, admin, action="create", job_id=job, cron=FAR_CRON, recipe_path=executors.recipe())[1]["success"]
    w = browse(service)
    page = w.sign_in(principals["scoped"][0])
    expect(page.locator("[data-role]")).to_have_text("admin")
    expect(page.locator(".who")).to_contain_text("scoped")
    expect(page.locator(".who .scopes")).to_have_text("jobs ui-mine-*")
    expect(row(page, mine)).to_be_visible(timeout=20000)
    expect(row(page, mine).get_by_role("switch")).to_be_visible()
    listed = page.locator("table.jobs tbody tr[data-job]").evaluate_all("rows => rows.map(r => r.dataset.job)")
    assert mine in listed and all(j.startswith("ui-mine-") for j in listed), listed
    assert row(page, other).count() == 0
    w.assert_clean()


def test_keyboard_sign_in_and_an_expired_session_goes_back_to_the_sign_in(service, principals, browse):
    w = browse(service)
    page = w.open()
    # The token field takes the first Tab; Enter signs in.
    page.keyboard.press("Tab")
    expect(page.get_by_label("Token")).to_be_focused()
    page.keyboard.type(principals["admin"][0])
    page.keyboard.press("Enter")
    expect(page.get_by_role("heading", name="Jobs")).to_be_visible()
    page.evaluate("sessionStorage.setItem('drelk.token', 'revoked')")
    page.get_by_role("button", name="Refresh").click()
    expect(page.get_by_role("alert")).to_contain_text("Signed out")
    expect(page.get_by_label("Token")).to_be_visible()
    assert page.evaluate("sessionStorage.length") == 0
    w.assert_clean(allowed_statuses=(401,))


def test_a_narrow_window_keeps_the_pages_usable(service, principals, browse, executors, job_ids):
    admin = principals["admin"][0]
    prefix = job_ids("ui-narrow")
    jobs = [f"{prefix}-{i}" for i in range(3)]
    for job in jobs:
        assert api(service, admin, action="create", job_id=job, cron="0 3 * * *", recipe_path=executors.recipe(),
                   timezone="Europe/Berlin")[1]["success"]
    w = browse(service, viewport={"width": 420, "height": 860})
    page = w.sign_in(admin)
    search(page, prefix)
    expect(page.locator("table.jobs tbody tr[data-job]")).to_have_count(3, timeout=20000)

    def overflow(selector):
        return page.locator(selector).evaluate("e => e.scrollWidth - e.clientWidth")

    # Nothing wider than the window, and each row's controls within it.
    assert page.evaluate("document.documentElement.scrollWidth") <= 420
    assert overflow("div.table-wrap") <= 0
    table = page.locator("div.table-wrap").bounding_box()
    for control in (row(page, jobs[0]).get_by_role("switch"), row(page, jobs[0]).get_by_role("button", name=f"Run {jobs[0]} now")):
        box = control.bounding_box()
        assert box and box["x"] >= table["x"] and box["x"] + box["width"] <= table["x"] + table["width"], (box, table)
    for control in (page.get_by_role("button", name="Next", exact=True), page.get_by_role("button", name="Refresh")):
        box = control.bounding_box()
        assert box and box["x"] >= 0 and box["x"] + box["width"] <= 420, box
    w.shot("jobs-narrow")
    row(page, jobs[0]).get_by_role("link", name=jobs[0]).click()
    expect(page.get_by_role("heading", name="Settings")).to_be_visible()
    assert page.evaluate("document.documentElement.scrollWidth") <= 420
    for name in ("Run now", "Backfill", "Delete job…"):
        box = page.get_by_role("button", name=name, exact=True).bounding_box()
        assert box and box["x"] + box["width"] <= 420, (name, box)
    w.assert_clean()

