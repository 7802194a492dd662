"""The dashboard's figures against a running service (no access file):
the page's files as served, and the jobs page's first render (one page of
the service's listing) and filtered pages in headless Chromium at each size.

    ui_bench.py PORT RECIPE SIZE...

Jobs are made through the API, many at once, under one prefix, and deleted
at the end. Prints figures; asserts nothing about speed."""
import gzip
import json
import re
import secrets
import statistics
import sys
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

from playwright.sync_api import sync_playwright

CHROMIUM = "/usr/lib/chromium/chromium"
ARGS = ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]
LOADS = 5
TYPING_MS = 300  # the jobs page asks for a typed filter once typing pauses this long (jobs.js)
# When the first row of jobs enters the document, by the page's own clock
# (milliseconds since navigation), without the driver's round trips.
RENDER_WATCH = """
new MutationObserver((_, obs) => {
  if (document.querySelector('table.jobs tbody tr[data-job]')) { window.__firstRows = performance.now(); obs.disconnect(); }
}).observe(document, {childList: true, subtree: true});
"""


def get(base, path, gz):
    req = urllib.request.Request(base + path, headers={"Accept-Encoding": "gzip"} if gz else {})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read(), r.headers.get("Content-Encoding", "")


def page_files(base):
    """(name, plain bytes, gzip bytes) of every file the page reaches from /ui/."""
    seen, todo, out = set(), ["/ui/"], []
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        packed, encoding = get(base, path, True)
        plain = gzip.decompress(packed) if encoding == "gzip" else packed
        out.append((path, len(plain), len(packed)))
        for name in re.findall(r"\./([A-Za-z0-9_-]+\.[0-9a-f]{12}\.(?:js|css))", plain.decode("utf-8", "replace")):
            todo.append("/ui/" + name)
    return out


def api(base, **fields):
    req = urllib.request.Request(base + "/jobs", data=json.dumps(fields).encode(), method="POST")
    with urllib.request.urlopen(req, timeout=120) as r:
        return json.loads(r.read())


def main():
    port, recipe, sizes = int(sys.argv[1]), sys.argv[2], sorted(int(s) for s in sys.argv[3:])
    base = f"http://127.0.0.1:{port}"
    files = page_files(base)
    print(f"page files: {len(files)}, {sum(f[1] for f in files) / 1024:.1f} KiB plain, "
          f"{sum(f[2] for f in files) / 1024:.1f} KiB gzip (goal <= 150 KB)")
    first = [f for f in files if "uplot" not in f[0]]
    print(f"  before the first chart (uPlot is loaded with it): {sum(f[2] for f in first) / 1024:.1f} KiB gzip")
    prefix = f"bench-ui-{secrets.token_hex(3)}"
    made = []
    try:
        with sync_playwright() as p:
            browser = p.chromium.launch(executable_path=CHROMIUM, args=ARGS)
            for size in sizes:
                ids = [f"{prefix}-{i:05d}" for i in range(len(made), size)]
                t0 = time.monotonic()
                with ThreadPoolExecutor(32) as pool:
                    answers = list(pool.map(lambda j: api(base, action="create", job_id=j, cron="0 0 1 1 *",
                                                          recipe_path=recipe), ids))
                made += ids
                bad = [a for a in answers if not a.get("success")]
                print(f"{size} jobs: made {len(ids)} in {time.monotonic() - t0:.1f} s ({len(bad)} refused)")
                # Visibility is eventually consistent: wait until the listing holds them all.
                deadline = time.monotonic() + 120
                while len([j for j in api(base, action="list").get("jobs", []) if j["id"].startswith(prefix)]) < size:
                    if time.monotonic() > deadline:
                        print("  the listing never held every job")
                        break
                    time.sleep(1)
                renders, lists, starts = [], [], []
                for _ in range(LOADS):
                    ctx = browser.new_context()
                    ctx.add_init_script("sessionStorage.setItem('drelk.token', ''); sessionStorage.setItem('drelk.role', 'admin');"
                                        + RENDER_WATCH)
                    page = ctx.new_page()
                    page.goto(f"{base}/ui/")
                    page.locator("table.jobs tbody tr[data-job]").first.wait_for(timeout=120000)
                    renders.append(page.evaluate("window.__firstRows"))
                    timing = page.evaluate("""() => {
                        const list = performance.getEntriesByType('resource').filter(e => e.name.endsWith('/jobs'))[0];
                        return [list.startTime, list.duration];
                    }""")
                    starts.append(timing[0])
                    lists.append(timing[1])
                    if size == sizes[-1] and len(renders) == LOADS:
                        filtered = []
                        for k in range(5):
                            want = ids[(k * 997) % len(ids)] if ids else made[k]
                            t = time.monotonic()
                            page.get_by_label("Search id").fill(want)
                            # The search matches by substring: each id here is whole and unique.
                            page.locator(f'table.jobs tbody tr[data-job="{want}"]:only-child').wait_for()
                            filtered.append((time.monotonic() - t) * 1000)
                        rows = page.evaluate("document.querySelectorAll('table.jobs tbody tr').length")
                        print(f"  filter by id at {size} jobs: median {statistics.median(filtered):.0f} ms "
                              f"(from typing to the one row, of which {TYPING_MS} ms the pause after typing; "
                              f"{rows} row in the document)")
                        page.get_by_label("Search id").fill(prefix)
                        page.locator("table.jobs[aria-busy=false]").wait_for()
                        paged = []
                        for k in range(6):
                            t = time.monotonic()
                            page.get_by_label("Paused", exact=True).select_option(["no", "any"][k % 2])
                            page.locator("table.jobs[aria-busy=false]").wait_for()
                            paged.append((time.monotonic() - t) * 1000)
                        rows = page.evaluate("document.querySelectorAll('table.jobs tbody tr').length")
                        print(f"  a filtered page (paused or not) at {size} jobs: median {statistics.median(paged):.0f} ms "
                              f"(from the choice to its page of {rows} rows on screen)")
                    ctx.close()
                print(f"  first render of the jobs page: median {statistics.median(renders):.0f} ms "
                      f"(min {min(renders):.0f}, max {max(renders):.0f}); of which the list request "
                      f"{statistics.median(lists):.0f} ms, asked {statistics.median(starts):.0f} ms after navigation")
            browser.close()
    finally:
        with ThreadPoolExecutor(32) as pool:
            list(pool.map(lambda j: api(base, action="delete", job_id=j), made))


if __name__ == "__main__":
    main()
