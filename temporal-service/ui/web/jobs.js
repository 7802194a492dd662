// The jobs page: one table of every job, searched, filtered, sorted and paged
// in the page (never more than one page of rows in the document), refreshed
// on its own with one `list` request at a time. Where the service pages and
// filters its listing itself (an answer with next_page_token), the page asks
// it for one filtered page per refresh instead.
import { html, useCallback, useEffect, useMemo, useRef, useState } from "./ui.js";
import { call, may } from "./api.js";
import { JobForm } from "./form.js";
import { exactTime, millis, outcomeClass, relativeTime } from "./util.js";

export const REFRESH_MS = 10000;
const PAGE_SIZES = [25, 50, 100, 200];
const COLUMNS = [
  ["id", "Job"], ["cron", "Cron"], ["timezone", "Time zone"], ["next_run", "Next run"],
  ["last_run", "Last run"], ["paused", "Paused"], ["currently_running", "Running"],
];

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
  return (a, b) => {
    let x = a[key];
    let y = b[key];
    if (key === "next_run" || key === "last_run") {
      x = millis(x) ?? Infinity;
      y = millis(y) ?? Infinity;
    } else if (typeof x === "boolean" || typeof y === "boolean") {
      x = x ? 1 : 0;
      y = y ? 1 : 0;
    } else {
      x = x ?? "";
      y = y ?? "";
    }
    const first = x < y ? -1 : x > y ? 1 : 0;
    if (first !== 0 && key !== "id") return first * dir;
    if (key === "id") return (a.id < b.id ? -1 : a.id > b.id ? 1 : 0) * dir;
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  };
}

// The jobs the filters keep, in the chosen order.
export function visibleJobs(jobs, { query, paused, outcome, label }, sort) {
  const q = query.trim().toLowerCase();
  const lab = label.trim().toLowerCase();
  const kept = jobs.filter((j) =>
    (!q || j.id.toLowerCase().includes(q)) &&
    (paused === "any" || (paused === "yes") === Boolean(j.paused)) &&
    (outcome === "any" || outcomeClass(lastOutcome(j)) === outcome || lastOutcome(j) === outcome) &&
    (!lab || labelText(j).toLowerCase().includes(lab)));
  kept.sort(compare(sort.key, sort.dir));
  return kept;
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

function Row({ job, now, selected, busy, onSelect, onToggle, onRunNow, showLabels, showOutcome }) {
  const outcome = lastOutcome(job);
  return html`<tr class=${selected ? "selected" : ""} data-job=${job.id}>
    ${may("pause") && html`<td class="check"><input type="checkbox" checked=${selected}
      aria-label=${`Select ${job.id}`} onChange=${(e) => onSelect(job.id, e.target.checked)} /></td>`}
    <td class="id"><a href=${`#/job/${encodeURIComponent(job.id)}`} title=${job.id}>${job.id}</a></td>
    ${showLabels && html`<td class="labels" title=${labelText(job)}>${labelText(job)}</td>`}
    <td class="mono" title=${job.cron}>${job.cron}</td>
    <td>${job.timezone || "UTC"}</td>
    <td title=${exactTime(job.next_run)}>${job.next_run
      ? html`<span class="rel">${relativeTime(job.next_run, now)}</span><span class="exact">${exactTime(job.next_run)}</span>`
      : html`<span class="muted">—</span>`}</td>
    <td title=${exactTime(job.last_run)}>${job.last_run
      ? html`<span class="rel">${relativeTime(job.last_run, now)}${showOutcome && outcome
          ? html` <span class=${`badge ${outcomeClass(outcome)}`}>${outcome}</span>` : ""}</span>
          <span class="exact">${exactTime(job.last_run)}</span>`
      : html`<span class="muted">never</span>`}</td>
    <td><${Toggle} job=${job} busy=${busy} onToggle=${onToggle} /></td>
    <td>${job.currently_running
      ? html`<span class="running-dot" role="img" aria-label="running"></span><span class="sr">running</span>`
      : html`<span class="muted">idle</span>`}</td>
    ${may("run_now") && html`<td><button type="button" class="small" disabled=${busy}
      aria-label=${`Run ${job.id} now`} onClick=${() => onRunNow(job)}>Run now</button></td>`}
  </tr>`;
}

export function JobsPage({ notify }) {
  const [jobs, setJobs] = useState(null);
  const [incomplete, setIncomplete] = useState("");
  const [error, setError] = useState("");
  const [loadedAt, setLoadedAt] = useState(0);
  const [filters, setFilters] = useState({ query: "", paused: "any", outcome: "any", label: "" });
  const [sort, setSort] = useState({ key: "id", dir: 1 });
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(50);
  const [selected, setSelected] = useState(() => new Set());
  const [busy, setBusy] = useState(() => new Set());
  const [server, setServer] = useState(null); // {tokens: [...], next} when the service pages
  const inFlight = useRef(false);
  const overrides = useRef(new Map());  // job id -> {change, at}: changes the listing may not show yet

  const again = useRef(false);  // a refresh asked for while one was in flight: run it after
  const load = useCallback(async () => {
    if (inFlight.current) {
      again.current = true;
      return;
    }
    inFlight.current = true;
    try {
      // The whole (filtered) listing: the page pages it itself, and knows
      // how many jobs there are.
      const ask = {};
      if (filters.query.trim()) ask.id_prefix = filters.query.trim();
      if (filters.paused !== "any") ask.paused = filters.paused === "yes";
      if (filters.outcome !== "any") ask.last_outcome = filters.outcome;
      if (filters.label.trim()) ask.selector = filters.label.trim();
      if (server && server.tokens[page]) ask.page_token = server.tokens[page];
      const body = await call("list", ask);
      const list = body.jobs || [];
      // The service's pages: the token of the next one comes in `data`.
      const nextToken = body.data && typeof body.data.next_page_token === "string" ? body.data.next_page_token : null;
      if (nextToken !== null || (server && page > 0)) {
        const tokens = server ? server.tokens.slice(0, page + 1) : [""];
        if (nextToken) tokens[page + 1] = nextToken;
        setServer({ tokens });
      }
      setJobs(withOverrides(list, overrides.current));
      setIncomplete(body.complete === false ? body.message || "The listing is incomplete." : "");
      setError("");
      setLoadedAt(Date.now());
    } catch (e) {
      setError(e.message);
    } finally {
      inFlight.current = false;
      if (again.current) {
        again.current = false;
        loadRef.current();
      }
    }
  }, [filters, page, pageSize, server]);

  const loadRef = useRef(load);
  loadRef.current = load;
  useEffect(() => {
    loadRef.current();
    const timer = setInterval(() => {
      if (!document.hidden) loadRef.current();
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  // The service's own pages follow the filters and the page asked for.
  useEffect(() => {
    if (server) load();
  }, [filters, page, pageSize]);

  const shown = useMemo(() => (jobs ? (server ? visibleJobs(jobs, { query: "", paused: "any", outcome: "any", label: "" }, sort)
    : visibleJobs(jobs, filters, sort)) : []), [jobs, filters, sort, server]);
  const pages = server ? page + (server.tokens[page + 1] ? 2 : 1) : Math.max(1, Math.ceil(shown.length / pageSize));
  const current = Math.min(page, pages - 1);
  const rows = server ? shown : shown.slice(current * pageSize, (current + 1) * pageSize);
  const showLabels = Boolean(jobs && jobs.some((j) => j.labels && Object.keys(j.labels).length));
  const showOutcome = Boolean(jobs && jobs.some((j) => lastOutcome(j)));
  const now = loadedAt || Date.now();

  function setFilter(key, value) {
    setFilters({ ...filters, [key]: value });
    setPage(0);
  }
  function sortBy(key) {
    setSort(sort.key === key ? { key, dir: -sort.dir } : { key, dir: 1 });
  }
  function select(id, on) {
    const next = new Set(selected);
    if (on) next.add(id);
    else next.delete(id);
    setSelected(next);
  }
  function mark(ids, on) {
    setBusy((prev) => {
      const next = new Set(prev);
      for (const id of ids) on ? next.add(id) : next.delete(id);
      return next;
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
  const chosen = [...selected].filter((id) => jobs && jobs.some((j) => j.id === id));

  return html`<section aria-labelledby="jobs-title">
    <div class="heading">
      <h1 id="jobs-title">Jobs</h1>
      <p class="meta" aria-live="polite">${jobs === null ? "Loading…"
        : `${server ? `${jobs.length} on this page` : `${shown.length} of ${jobs.length} jobs`}`}
        ${loadedAt ? html` · <span>updated ${new Date(loadedAt).toLocaleTimeString()}</span>` : ""}</p>
    </div>
    ${error && html`<p class="banner error" role="alert">${error}</p>`}
    ${incomplete && html`<p class="banner warn" role="status">${incomplete}</p>`}
    <div class="toolbar" role="search">
      <div class="field inline"><label for="search">Search id</label>
        <input id="search" type="search" value=${filters.query} placeholder="job id"
          onInput=${(e) => setFilter("query", e.target.value)} /></div>
      <div class="field inline"><label for="filter-paused">Paused</label>
        <select id="filter-paused" value=${filters.paused} onChange=${(e) => setFilter("paused", e.target.value)}>
          <option value="any">any</option><option value="yes">paused</option><option value="no">active</option></select></div>
      ${showOutcome && html`<div class="field inline"><label for="filter-outcome">Last outcome</label>
        <select id="filter-outcome" value=${filters.outcome} onChange=${(e) => setFilter("outcome", e.target.value)}>
          <option value="any">any</option><option value="ok">succeeded</option><option value="bad">failed</option>
          <option value="other">other</option></select></div>`}
      ${showLabels && html`<div class="field inline"><label for="filter-label">Label</label>
        <input id="filter-label" type="search" value=${filters.label} placeholder="key=value"
          onInput=${(e) => setFilter("label", e.target.value)} /></div>`}
      <button type="button" onClick=${() => load()}>Refresh</button>
      ${may("pause") && html`<span class="bulk">
        <button type="button" disabled=${!chosen.length} onClick=${() => setPaused(chosen, true)}>Pause selected (${chosen.length})</button>
        <button type="button" disabled=${!chosen.length} onClick=${() => setPaused(chosen, false)}>Resume selected</button>
      </span>`}
    </div>
    <div class="table-wrap">
    <table class="jobs">
      <caption class="sr">Jobs, sorted by ${sort.key}</caption>
      <thead><tr>
        ${may("pause") && html`<th class="check"><input type="checkbox" checked=${allOnPage} aria-label="Select every job on this page"
          onChange=${(e) => { const next = new Set(selected); for (const id of pageIds) e.target.checked ? next.add(id) : next.delete(id); setSelected(next); }} /></th>`}
        ${COLUMNS.slice(0, 1).concat(showLabels ? [["labels", "Labels"]] : [], COLUMNS.slice(1)).map(([key, label]) => html`
          <th class=${`col-${key}`} aria-sort=${sort.key === key ? (sort.dir > 0 ? "ascending" : "descending") : "none"}>
            ${key === "labels" ? label : html`<button type="button" class="sort" onClick=${() => sortBy(key)}>${label}
              <span aria-hidden="true">${sort.key === key ? (sort.dir > 0 ? "▲" : "▼") : ""}</span></button>`}</th>`)}
        ${may("run_now") && html`<th class="col-run"><span class="sr">Run</span></th>`}
      </tr></thead>
      <tbody>
        ${rows.map((job) => html`<${Row} key=${job.id} job=${job} now=${now} selected=${selected.has(job.id)}
          busy=${busy.has(job.id)} onSelect=${select} onToggle=${(j) => setPaused([j.id], !j.paused)}
          onRunNow=${runNow} showLabels=${showLabels} showOutcome=${showOutcome} />`)}
        ${jobs !== null && rows.length === 0 && html`<tr><td colspan="10" class="empty">No jobs${jobs.length ? " match" : " yet"}.</td></tr>`}
      </tbody>
    </table>
    </div>
    <nav class="pager" aria-label="Pages">
      <button type="button" disabled=${current === 0} onClick=${() => setPage(current - 1)}>Previous</button>
      <span>Page ${current + 1} of ${pages}${server && server.tokens[current + 1] ? "+" : ""}</span>
      <button type="button" disabled=${current >= pages - 1} onClick=${() => setPage(current + 1)}>Next</button>
      <label for="page-size">Rows</label>
      <select id="page-size" value=${pageSize} onChange=${(e) => { setPageSize(Number(e.target.value)); setPage(0); }}>
        ${PAGE_SIZES.map((n) => html`<option value=${n}>${n}</option>`)}</select>
    </nav>
    ${may("create") && html`<details class="new-job"><summary>New job</summary>
      <${JobForm} mode="create" onDone=${(f) => { notify(`${f.job_id}: created`); load(); }} /></details>`}
  </section>`;
}
