// The jobs page: one page of jobs at a time, as the service's `list` pages
// them (its filters applied there, `limit` jobs a page, a stack of page tokens
// for going back), sorted within the page, and refreshed on its own with one
// `list` request for the page shown. The document never holds more than that
// page's rows, whatever the number of jobs.
import { html, useEffect, useRef, useState } from "./ui.js";
import { ApiError, call, may } from "./api.js";
import { JobForm } from "./form.js";
import { exactTime, millis, outcomeClass, relativeTime } from "./util.js";

export const REFRESH_MS = 10000;
const TYPING_MS = 300;  // a text filter is asked for once typing pauses this long
const PAGE_SIZES = [25, 50, 100, 200];
const COLUMNS = [
  ["id", "Job"], ["labels", "Labels"], ["cron", "Cron"], ["timezone", "Time zone"], ["next_run", "Next run"],
  ["last_run", "Last run"], ["paused", "Paused"], ["currently_running", "Running"],
];
// The list's last_outcome values, as the filter offers them.
const OUTCOMES = [["completed", "completed"], ["failed", "failed"], ["canceled", "canceled"],
  ["timed_out", "timed out"], ["none", "no run ended"]];
const NO_FILTERS = { query: "", paused: "any", outcome: "any", label: "" };

function lastOutcome(job) {
  return job.last_outcome || job.last_status || "";
}

function labelText(job) {
  const l = job.labels;
  if (!l || typeof l !== "object") return "";
  return Object.entries(l).map(([k, v]) => (v === "" ? k : `${k}=${v}`)).join(" ");
}

// Orders by `key` in direction `dir` (1 or -1), then by id ascending.
function compare(key, dir) {
  const byId = (a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  return (a, b) => {
    if (key === "id") return byId(a, b) * dir;
    let x = a[key];
    let y = b[key];
    if (key === "next_run" || key === "last_run") {
      x = millis(x) ?? Infinity;
      y = millis(y) ?? Infinity;
    } else if (key === "labels") {
      x = labelText(a);
      y = labelText(b);
    } else if (typeof x === "boolean" || typeof y === "boolean") {
      x = x ? 1 : 0;
      y = y ? 1 : 0;
    } else {
      x = x ?? "";
      y = y ?? "";
    }
    const first = x < y ? -1 : x > y ? 1 : 0;
    return first !== 0 ? first * dir : byId(a, b);
  };
}

// The rows of one page in the chosen order.
function sortedJobs(jobs, sort) {
  return jobs.slice().sort(compare(sort.key, sort.dir));
}

// The `list` request of a page: the filters the service applies, `limit`
// jobs from `token` (empty: the first page).
function listFields(filters, limit, token) {
  const ask = { limit };
  if (token) ask.page_token = token;
  if (filters.query.trim()) ask.id_prefix = filters.query.trim();
  if (filters.paused !== "any") ask.paused = filters.paused === "yes";
  if (filters.outcome !== "any") ask.last_outcome = filters.outcome;
  if (filters.label.trim()) ask.selector = filters.label.trim();
  return ask;
}

// How long a change made here wins over listings that do not show it yet:
// the server's listing is eventually consistent.
const OVERRIDE_MS = 30000;

// The listing with this page's recent changes laid over it: a change stays
// until the listing agrees or OVERRIDE_MS have passed.
function withOverrides(list, overrides, now = Date.now()) {
  if (!overrides.size) return list;
  return list.map((j) => {
    const o = overrides.get(j.id);
    if (!o) return j;
    if (now - o.at > OVERRIDE_MS || Object.keys(o.change).every((k) => j[k] === o.change[k])) {
      overrides.delete(j.id);
      return j;
    }
    return { ...j, ...o.change };
  });
}

// Runs `work` over `items`, at most `width` at a time.
async function eachLimited(items, width, work) {
  let next = 0;
  const results = new Array(items.length);
  async function lane() {
    while (next < items.length) {
      const i = next++;
      try {
        results[i] = await work(items[i]);
      } catch (e) {
        results[i] = { success: false, message: e.message };
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, lane));
  return results;
}

function Toggle({ job, busy, onToggle }) {
  if (!may("pause")) return html`<span class=${job.paused ? "tag paused" : "tag"}>${job.paused ? "paused" : "active"}</span>`;
  return html`<button type="button" class="toggle" role="switch" aria-checked=${job.paused ? "true" : "false"}
    aria-label=${`Paused: ${job.id}`} disabled=${busy} onClick=${() => onToggle(job)}>
    <span class="knob"></span><span class="toggle-text">${job.paused ? "paused" : "active"}</span></button>`;
}

function Row({ job, now, selected, busy, onSelect, onToggle, onRunNow }) {
  const outcome = lastOutcome(job);
  return html`<tr class=${selected ? "selected" : ""} data-job=${job.id}>
    ${may("pause") && html`<td class="check"><input type="checkbox" checked=${selected}
      aria-label=${`Select ${job.id}`} onChange=${(e) => onSelect(job.id, e.target.checked)} /></td>`}
    <td class="id"><a href=${`#/job/${encodeURIComponent(job.id)}`} title=${job.id}>${job.id}</a></td>
    <td class="labels" title=${labelText(job)}>${labelText(job)}</td>
    <td class="mono cron" title=${job.cron}>${job.cron}</td>
    <td class="timezone">${job.timezone || "UTC"}</td>
    <td class="next" title=${exactTime(job.next_run)}>${job.next_run
      ? html`<span class="rel">${relativeTime(job.next_run, now)}</span><span class="exact">${exactTime(job.next_run)}</span>`
      : html`<span class="muted">—</span>`}</td>
    <td class="last" title=${exactTime(job.last_run)}>${job.last_run
      ? html`<span class="rel">${relativeTime(job.last_run, now)}${outcome
          ? html` <span class=${`badge ${outcomeClass(outcome)}`}>${outcome}</span>` : ""}</span>
          <span class="exact">${exactTime(job.last_run)}</span>`
      : html`<span class="muted">never</span>`}</td>
    <td class="control"><${Toggle} job=${job} busy=${busy} onToggle=${onToggle} /></td>
    <td class="running">${job.currently_running
      ? html`<span class="running-dot" role="img" aria-label="running"></span><span class="sr">running</span>`
      : html`<span class="muted">idle</span>`}</td>
    ${may("run_now") && html`<td class="control"><button type="button" class="small" disabled=${busy}
      aria-label=${`Run ${job.id} now`} onClick=${() => onRunNow(job)}>Run now</button></td>`}
  </tr>`;
}

export function JobsPage({ notify }) {
  const [jobs, setJobs] = useState(null);  // the page shown, as the service answered it
  const [more, setMore] = useState(false);  // whether a next page follows
  const [incomplete, setIncomplete] = useState("");
  const [error, setError] = useState("");
  const [labelError, setLabelError] = useState("");
  const [loadedAt, setLoadedAt] = useState(0);
  const [filters, setFilters] = useState(NO_FILTERS);  // as typed
  const [sort, setSort] = useState({ key: "id", dir: 1 });
  const [selected, setSelected] = useState(() => new Set());
  const [busy, setBusy] = useState(() => new Set());
  // The page asked for: its filters, size and the tokens of the pages up to
  // it ("" the first): Previous goes back one, Next pushes the answer's token.
  const [cursor, setCursor] = useState({ filters: NO_FILTERS, limit: 50, tokens: [""] });
  const want = useRef(cursor);  // the cursor the next request asks for
  const [shownFor, setShownFor] = useState(null);  // the cursor whose page is shown
  const next = useRef("");  // the token of the page after the one shown
  const inFlight = useRef(false);
  const again = useRef(false);  // a refresh asked for while one was in flight: run it after
  const overrides = useRef(new Map());  // job id -> {change, at}: changes the listing may not show yet

  // One `list` request for the page `want` names; one at a time, and an
  // answer for a page no longer wanted is dropped for the one that is.
  async function load() {
    if (inFlight.current) {
      again.current = true;
      return;
    }
    inFlight.current = true;
    const asked = want.current;
    try {
      const body = await call("list", listFields(asked.filters, asked.limit, asked.tokens[asked.tokens.length - 1]));
      if (asked !== want.current) return;
      if (!body.success && body.complete !== false) {
        setShownFor(asked);
        // The service refused the request itself: a filter it does not take.
        if (/selector/i.test(body.message || "")) setLabelError(body.message);
        else setError(body.message || "The listing failed.");
        return;
      }
      const token = body.data && typeof body.data.next_page_token === "string" ? body.data.next_page_token : "";
      next.current = token;
      setMore(token !== "");
      setJobs(withOverrides(body.jobs || [], overrides.current));
      setShownFor(asked);
      setIncomplete(body.complete === false ? body.message || "The listing is incomplete." : "");
      setError("");
      setLabelError("");
      setLoadedAt(Date.now());
    } catch (e) {
      if (!(e instanceof ApiError && e.status === 401)) setError(e.message);
    } finally {
      inFlight.current = false;
      if (again.current || asked !== want.current) {
        again.current = false;
        loadRef.current();
      }
    }
  }
  const loadRef = useRef(load);
  loadRef.current = load;

  // Asks for another page: `change` makes it from the one last asked for
  // (the filters, size or position changed).
  function go(change) {
    const to = change(want.current);
    want.current = to;
    next.current = "";  // the page shown is no longer the one whose next page Next would ask for
    setMore(false);
    setCursor(to);
    setSelected(new Set());
    load();
  }

  useEffect(() => {
    loadRef.current();
    const timer = setInterval(() => {
      if (!document.hidden) loadRef.current();
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  // The typed filters are asked for once typing pauses (the chosen ones at once: setFilter).
  useEffect(() => {
    const { query, label } = filters;
    if (query === want.current.filters.query && label === want.current.filters.label) return undefined;
    const timer = setTimeout(() => go((w) => ({ ...w, filters: { ...w.filters, query, label }, tokens: [""] })), TYPING_MS);
    return () => clearTimeout(timer);
  }, [filters.query, filters.label]);

  const rows = jobs ? sortedJobs(jobs, sort) : [];
  // Until the page asked for (and the filters as typed) is shown.
  const waiting = jobs === null || shownFor !== cursor || JSON.stringify(filters) !== JSON.stringify(cursor.filters);
  const page = cursor.tokens.length;
  const now = loadedAt || Date.now();

  function setFilter(key, value) {
    setFilters({ ...filters, [key]: value });
    if (key === "paused" || key === "outcome") go((w) => ({ ...w, filters: { ...w.filters, [key]: value }, tokens: [""] }));
  }
  function sortBy(key) {
    setSort(sort.key === key ? { key, dir: -sort.dir } : { key, dir: 1 });
  }
  function select(id, on) {
    const nextSet = new Set(selected);
    if (on) nextSet.add(id);
    else nextSet.delete(id);
    setSelected(nextSet);
  }
  function mark(ids, on) {
    setBusy((prev) => {
      const nextSet = new Set(prev);
      for (const id of ids) on ? nextSet.add(id) : nextSet.delete(id);
      return nextSet;
    });
  }
  // Lays `change` over the jobs now; `hold`: also over listings until they show it.
  function patch(ids, change, hold = true) {
    if (hold) for (const id of ids) overrides.current.set(id, { change, at: Date.now() });
    setJobs((prev) => prev && prev.map((j) => (ids.includes(j.id) ? { ...j, ...change } : j)));
  }

  async function setPaused(ids, paused) {
    mark(ids, true);
    const results = await eachLimited(ids, 8, (id) => call(paused ? "pause" : "unpause", { job_id: id }));
    const ok = ids.filter((_, i) => results[i] && results[i].success);
    const failed = results.filter((r) => !r || !r.success);
    patch(ok, { paused });
    mark(ids, false);
    if (failed.length) notify(`${failed.length} of ${ids.length} could not be ${paused ? "paused" : "resumed"}: ${failed[0].message}`, "error");
    else notify(`${ok.length === 1 ? ok[0] : `${ok.length} jobs`} ${paused ? "paused" : "resumed"}`);
    load();
  }

  async function runNow(job) {
    mark([job.id], true);
    try {
      const body = await call("run_now", { job_id: job.id });
      if (body.success) {
        patch([job.id], { currently_running: true }, false);  // this process's own running set: never stale
        notify(`${job.id}: ${body.message}${body.data && body.data.session_id ? ` (${body.data.session_id})` : ""}`);
      } else {
        notify(`${job.id}: ${body.message}`, "error");
      }
    } catch (e) {
      notify(`${job.id}: ${e.message}`, "error");
    } finally {
      mark([job.id], false);
    }
  }

  const pageIds = rows.map((j) => j.id);
  const allOnPage = pageIds.length > 0 && pageIds.every((id) => selected.has(id));
  const chosen = pageIds.filter((id) => selected.has(id));
  const sortName = COLUMNS.find(([key]) => key === sort.key)[1].toLowerCase();

  return html`<section aria-labelledby="jobs-title">
    <div class="heading">
      <h1 id="jobs-title">Jobs</h1>
      <p class="meta" aria-live="polite">${jobs === null ? "Loading…"
        : `${rows.length} shown${more ? ", more follow" : ""}${page > 1 ? ` · page ${page}` : ""}`}
        ${loadedAt ? html` · <span>updated ${new Date(loadedAt).toLocaleTimeString()}</span>` : ""}</p>
    </div>
    ${error && html`<p class="banner error" role="alert">${error}</p>`}
    ${incomplete && html`<p class="banner warn" role="status">${incomplete}</p>`}
    <div class="toolbar" role="search">
      <div class="field inline"><label for="search">Search id</label>
        <input id="search" type="search" value=${filters.query} placeholder="id starts with"
          onInput=${(e) => setFilter("query", e.target.value)} /></div>
      <div class="field inline"><label for="filter-label">Label</label>
        <input id="filter-label" type="search" value=${filters.label} placeholder="team=ops,env!=dev"
          aria-invalid=${labelError ? "true" : "false"} aria-describedby=${labelError ? "label-error" : undefined}
          onInput=${(e) => setFilter("label", e.target.value)} />
        ${labelError && html`<p class="field-error" id="label-error" role="alert">${labelError}</p>`}</div>
      <div class="field inline"><label for="filter-paused">Paused</label>
        <select id="filter-paused" value=${filters.paused} onChange=${(e) => setFilter("paused", e.target.value)}>
          <option value="any">any</option><option value="yes">paused</option><option value="no">active</option></select></div>
      <div class="field inline"><label for="filter-outcome">Last outcome</label>
        <select id="filter-outcome" value=${filters.outcome} onChange=${(e) => setFilter("outcome", e.target.value)}>
          <option value="any">any</option>
          ${OUTCOMES.map(([value, text]) => html`<option value=${value}>${text}</option>`)}</select></div>
      <button type="button" onClick=${() => load()}>Refresh</button>
      ${may("pause") && html`<span class="bulk">
        <button type="button" disabled=${!chosen.length} onClick=${() => setPaused(chosen, true)}>Pause selected (${chosen.length})</button>
        <button type="button" disabled=${!chosen.length} onClick=${() => setPaused(chosen, false)}>Resume selected</button>
      </span>`}
    </div>
    <div class="table-wrap">
    <table class="jobs" aria-busy=${waiting ? "true" : "false"}>
      <caption class="sr">Jobs, this page sorted by ${sortName}</caption>
      <thead><tr>
        ${may("pause") && html`<th class="check"><input type="checkbox" checked=${allOnPage} aria-label="Select every job on this page"
          onChange=${(e) => { const s = new Set(selected); for (const id of pageIds) e.target.checked ? s.add(id) : s.delete(id); setSelected(s); }} /></th>`}
        ${COLUMNS.map(([key, label]) => html`
          <th class=${`col-${key}`} aria-sort=${sort.key === key ? (sort.dir > 0 ? "ascending" : "descending") : "none"}>
            <button type="button" class="sort" onClick=${() => sortBy(key)}>${label}
              <span aria-hidden="true">${sort.key === key ? (sort.dir > 0 ? "▲" : "▼") : ""}</span></button></th>`)}
        ${may("run_now") && html`<th class="col-run"><span class="sr">Run</span></th>`}
      </tr></thead>
      <tbody>
        ${rows.map((job) => html`<${Row} key=${job.id} job=${job} now=${now} selected=${selected.has(job.id)}
          busy=${busy.has(job.id)} onSelect=${select} onToggle=${(j) => setPaused([j.id], !j.paused)}
          onRunNow=${runNow} />`)}
        ${jobs !== null && rows.length === 0 && html`<tr><td colspan="10" class="empty">${more
          ? "No job on this page matches; more follow."
          : JSON.stringify(cursor.filters) === JSON.stringify(NO_FILTERS) && page === 1 ? "No jobs yet." : "No jobs match."}</td></tr>`}
      </tbody>
    </table>
    </div>
    <nav class="pager" aria-label="Pages">
      <button type="button" disabled=${page === 1} onClick=${() => go((w) => ({ ...w, tokens: w.tokens.slice(0, -1) }))}>Previous</button>
      <span class="page-at">Page ${page}${more ? "" : " (last)"}</span>
      <button type="button" disabled=${!more} onClick=${() => go((w) => ({ ...w, tokens: w.tokens.concat(next.current) }))}>Next</button>
      <label for="page-size">Rows</label>
      <select id="page-size" value=${cursor.limit} onChange=${(e) => go((w) => ({ ...w, limit: Number(e.target.value), tokens: [""] }))}>
        ${PAGE_SIZES.map((n) => html`<option value=${n}>${n}</option>`)}</select>
      <span class="hint sort-note">Sorting orders the rows of this page; the pages follow the service's order.</span>
    </nav>
    ${may("create") && html`<details class="new-job"><summary>New job</summary>
      <${JobForm} mode="create" onDone=${(f) => { notify(`${f.job_id}: created`); load(); }} /></details>`}
  </section>`;
}
