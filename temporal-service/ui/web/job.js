// The job page: its settings and edit form, its runs (newest first, pages on
// demand), a chart of the last 50 runs' durations coloured by outcome, and
// the actions the principal may take: run now, pause, cancel a running run,
// backfill a range, delete with a confirmation.
import { html, useCallback, useEffect, useRef, useState } from "./ui.js";
import { call, may } from "./api.js";
import { FIELDS, JobForm } from "./form.js";
import { RunOutput } from "./output.js";
import { bytes, duration, exactTime, outcomeClass, pick, relativeTime, runDuration } from "./util.js";
import { REFRESH_MS } from "./jobs.js";

const CHART_RUNS = 50;

function Settings({ job }) {
  const rows = [["Cron", job.cron], ["Recipe", job.recipe_path], ["Paused", job.paused ? "yes" : "no"],
    ["Paused because", job.paused_note], ["Next run", job.next_run && `${relativeTime(job.next_run)} (${exactTime(job.next_run)})`],
    ["Last run", job.last_run && `${relativeTime(job.last_run)} (${exactTime(job.last_run)})`],
    ["Running here", job.currently_running ? "yes" : "no"], ["Known since", exactTime(job.created_at)]];
  for (const [key, label] of FIELDS.slice(3)) {
    const v = job[key];
    if (v !== undefined && v !== null && v !== "") rows.push([label, Array.isArray(v) ? v.join(", ") : String(v)]);
  }
  if (job.labels) rows.push(["Labels", Object.entries(job.labels).map(([k, v]) => `${k}=${v}`).join(", ")]);
  return html`<dl class="settings">${rows.filter(([, v]) => v).map(([k, v]) => html`<dt>${k}</dt><dd>${v}</dd>`)}</dl>`;
}

// Durations of the last runs, one point each, coloured by outcome (uPlot,
// loaded with the first chart).
function DurationChart({ runs }) {
  const box = useRef(null);
  const plot = useRef(null);
  // The chart's colours come from the style sheet: drawn again when the scheme changes.
  const [scheme, setScheme] = useState(0);
  useEffect(() => {
    const query = matchMedia("(prefers-color-scheme: dark)");
    const changed = () => setScheme((n) => n + 1);
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, []);
  useEffect(() => {
    let gone = false;
    const recent = runs.filter((r) => r.started_at).slice(0, CHART_RUNS).reverse();
    const xs = recent.map((r) => Date.parse(r.started_at) / 1000);
    const ys = (cls) => recent.map((r) => (outcomeClass(r.status) === cls ? runDuration(r) / 1000 : null));
    const data = [xs, ys("ok"), ys("bad"), ys("running"), ys("other")];
    if (!recent.length) {
      if (plot.current) plot.current.destroy();
      plot.current = null;
      return undefined;
    }
    import("uplot").then(({ default: uPlot }) => {
      if (gone || !box.current) return;
      const css = getComputedStyle(document.documentElement);
      const color = (name) => css.getPropertyValue(name).trim();
      const point = (stroke) => ({ stroke, fill: stroke, paths: () => null, points: { show: true, size: 8, fill: stroke } });
      const width = Math.max(280, box.current.clientWidth);
      const lo = xs[0];
      const hi = xs[xs.length - 1];
      const pad = Math.max((hi - lo) * 0.05, 300);
      if (plot.current) plot.current.destroy();
      plot.current = new uPlot({
        width, height: 220,
        axes: [{ stroke: color("--fg"), grid: { stroke: color("--line") }, ticks: { stroke: color("--line") } },
          { stroke: color("--fg"), label: "seconds", grid: { stroke: color("--line") }, ticks: { stroke: color("--line") } }],
        // The runs' own span with a margin (at least five minutes each side,
        // so that one run alone is drawn in the middle of ten minutes).
        scales: { x: { time: true, range: () => [lo - pad, hi + pad] } },
        hooks: { setScale: [(u, key) => {
          if (key === "x" && box.current) box.current.dataset.xSpan = String(Math.round(u.scales.x.max - u.scales.x.min));
        }] },
        series: [{ label: "started" },
          { label: "succeeded", ...point(color("--ok")) }, { label: "failed", ...point(color("--bad")) },
          { label: "running", ...point(color("--running")) }, { label: "other", ...point(color("--other")) }],
      }, data, box.current);
    });
    return () => {
      gone = true;
    };
  }, [runs, scheme]);
  useEffect(() => () => plot.current && plot.current.destroy(), []);
  const none = !runs.some((r) => r.started_at);
  return html`<figure class="chart"><div ref=${box} class=${`chart-box${none ? " empty" : ""}`} role="img"
    aria-label=${`Durations of the last ${Math.min(runs.length, CHART_RUNS)} runs, coloured by outcome`}></div>
    <figcaption>${none ? "No runs to chart yet." : `Durations of the last ${Math.min(runs.length, CHART_RUNS)} runs`}</figcaption></figure>`;
}

function Notifications({ run }) {
  if (!run.notifications || !run.notifications.length) return "";
  return html`<ul class="notes">${run.notifications.map((n) => html`<li>
    <span class="tag">${n.target}</span> <span class=${`badge ${n.state === "delivered" ? "ok" : n.state === "pending" ? "other" : "bad"}`}>${n.state}</span>
    ${n.error ? html` <span class="muted">${n.error}</span>` : ""}</li>`)}</ul>`;
}

// How an attempt ended and what it cost, as the service's run output
// store reports it.
function attemptSummary(a) {
  const parts = [];
  if (a.signal !== undefined) parts.push(`signal ${a.signal}`);
  else if (a.exit_code !== undefined) parts.push(`exit ${a.exit_code}`);
  else if (a.failure) parts.push("failed");
  else if (!a.ended_at) parts.push("running");
  if (a.duration_ms !== undefined) parts.push(duration(a.duration_ms));
  if (a.user_cpu_ms !== undefined || a.system_cpu_ms !== undefined) {
    parts.push(`CPU ${(((a.user_cpu_ms || 0) + (a.system_cpu_ms || 0)) / 1000).toFixed(2)} s`);
  }
  if (a.peak_memory_kib !== undefined) parts.push(`peak ${bytes(a.peak_memory_kib * 1024)}`);
  if (a.log_size !== undefined) parts.push(`log ${bytes(a.log_size)}`);
  return parts.join(" · ");
}

// A run's cost: its last attempt, and every attempt where history listed them.
function Cost({ run }) {
  const last = run.last_attempt;
  const attempts = Array.isArray(run.attempts) ? run.attempts : [];
  if (!last && !attempts.length) return "";
  return html`<div class="cost">${last ? attemptSummary(last) : ""}
    ${attempts.length > 1 && html`<ol class="attempts">${attempts.map((a) => html`<li>attempt ${a.attempt}: ${attemptSummary(a)}</li>`)}</ol>`}</div>`;
}

function RunRow({ run, jobId, onCancel, onOutput, open }) {
  const d = runDuration(run);
  const late = pick(run, "late");
  const slow = pick(run, "slow");
  return html`<tr data-run=${run.workflow_id} class=${open ? "open" : ""}>
    <td><span class=${`badge ${outcomeClass(run.status)}`}>${run.status}</span>
      ${late ? html` <span class="tag warn">late</span>` : ""}${slow ? html` <span class="tag warn">slow</span>` : ""}</td>
    <td class="kind">${run.kind}</td>
    <td title=${exactTime(run.started_at)}>${relativeTime(run.started_at)}<span class="exact">${exactTime(run.started_at)}</span></td>
    <td class="num">${duration(d)}</td>
    <td class="num attempts">${run.last_attempt ? run.last_attempt.attempt : Array.isArray(run.attempts) ? run.attempts.length : ""}</td>
    <td class="detail">${run.failure ? html`<details><summary>failure</summary><pre>${run.failure}</pre></details>` : run.session_id || ""}
      <${Notifications} run=${run} /><${Cost} run=${run} /></td>
    <td class="actions">
      <button type="button" class="small" aria-expanded=${open ? "true" : "false"} onClick=${() => onOutput(run)}>Output</button>
      ${run.status === "running" && may("cancel") && html`<button type="button" class="small danger"
        aria-label=${`Cancel run ${run.workflow_id}`} onClick=${() => onCancel(run)}>Cancel</button>`}
    </td>
  </tr>`;
}

function Backfill({ jobId, notify }) {
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const iso = (local) => (local ? new Date(local).toISOString().replace(/\.\d{3}Z$/, "Z") : "");
  async function submit(e) {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      const body = await call("backfill", { job_id: jobId, from: iso(from), to: iso(to) });
      if (!body.success) setError(body.message);
      else notify(`${body.message}: ${body.data.firing_times.length} firing(s)`);
    } catch (err) {
      setError(err.message);
    } finally {
      setBusy(false);
    }
  }
  return html`<form class="backfill" onSubmit=${submit} aria-label="Backfill">
    <div class="field inline"><label for="bf-from">From</label>
      <input id="bf-from" type="datetime-local" step="1" value=${from} onInput=${(e) => setFrom(e.target.value)} /></div>
    <div class="field inline"><label for="bf-to">To</label>
      <input id="bf-to" type="datetime-local" step="1" value=${to} onInput=${(e) => setTo(e.target.value)} /></div>
    <button type="submit" disabled=${busy || !from || !to}>Backfill</button>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
  </form>`;
}

function DeleteJob({ jobId, notify }) {
  const dialog = useRef(null);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState("");
  async function confirm(e) {
    e.preventDefault();
    try {
      const body = await call("delete", { job_id: jobId });
      if (!body.success) return setError(body.message);
      dialog.current.close();
      notify(`${jobId}: deleted`);
      location.hash = "#/";
    } catch (err) {
      setError(err.message);
    }
  }
  return html`<div>
    <button type="button" class="danger" onClick=${() => { setTyped(""); setError(""); dialog.current.showModal(); }}>Delete job…</button>
    <dialog ref=${dialog} aria-labelledby="delete-title">
      <form onSubmit=${confirm}>
        <h2 id="delete-title">Delete ${jobId}?</h2>
        <p>Its schedule is removed from the server; runs already made stay in the history.</p>
        <div class="field"><label for="delete-confirm">Type the job id to confirm</label>
          <input id="delete-confirm" value=${typed} autocomplete="off" onInput=${(e) => setTyped(e.target.value)} /></div>
        ${error && html`<p class="form-error" role="alert">${error}</p>`}
        <div class="row"><button type="button" onClick=${() => dialog.current.close()}>Keep it</button>
          <button type="submit" class="danger" disabled=${typed !== jobId}>Delete</button></div>
      </form>
    </dialog></div>`;
}

export function JobPage({ jobId, notify }) {
  const [job, setJob] = useState(null);
  const [missing, setMissing] = useState(false);
  const [runs, setRuns] = useState([]);
  const [next, setNext] = useState("");
  const [error, setError] = useState("");
  const [output, setOutput] = useState(null);
  const [formKey, setFormKey] = useState(0);

  const load = useCallback(async () => {
    try {
      // A service that filters its listing answers only this job (id_prefix); others answer all.
      const [list, history] = await Promise.all([call("list", { id_prefix: jobId, limit: 100 }),
        call("history", { job_id: jobId, limit: CHART_RUNS })]);
      const found = (list.jobs || []).find((j) => j.id === jobId);
      setMissing(!found && list.complete !== false);
      if (found) setJob(found);
      if (history.success) {
        setRuns((prev) => {
          const fresh = history.data.runs;
          const older = prev.slice(CHART_RUNS).filter((r) => !fresh.some((f) => f.workflow_id === r.workflow_id && f.run_id === r.run_id));
          return fresh.concat(older);
        });
        setNext((prev) => prev || history.data.next_page_token || "");
        setError("");
      } else {
        setError(history.message);
      }
    } catch (e) {
      setError(e.message);
    }
  }, [jobId]);

  useEffect(() => {
    load();
    const timer = setInterval(() => !document.hidden && load(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [load]);

  async function older() {
    const body = await call("history", { job_id: jobId, limit: 100, page_token: next });
    if (body.success) {
      setRuns((prev) => prev.concat(body.data.runs));
      setNext(body.data.next_page_token || "");
    } else {
      setError(body.message);
    }
  }
  async function act(action, fields = {}) {
    try {
      const body = await call(action, { job_id: jobId, ...fields });
      notify(`${jobId}: ${body.message}`, body.success ? "info" : "error");
      load();
    } catch (e) {
      notify(`${jobId}: ${e.message}`, "error");
    }
  }

  if (missing) return html`<section><h1>${jobId}</h1><p class="banner warn" role="status">No such job.</p><a href="#/">All jobs</a></section>`;
  return html`<section aria-labelledby="job-title">
    <div class="heading"><h1 id="job-title"><a href="#/" class="back" aria-label="All jobs">Jobs</a> / ${jobId}</h1>
      ${job && html`<p class="meta">${job.paused ? html`<span class="tag paused">paused</span>` : html`<span class="tag">active</span>`}
        ${job.currently_running ? html` <span class="running-dot" role="img" aria-label="running"></span>` : ""}</p>`}</div>
    ${error && html`<p class="banner error" role="alert">${error}</p>`}
    <div class="actions-bar">
      ${may("run_now") && html`<button type="button" class="primary" onClick=${() => act("run_now")}>Run now</button>`}
      ${may("pause") && job && html`<button type="button" onClick=${() => act(job.paused ? "unpause" : "pause")}>${job.paused ? "Resume" : "Pause"}</button>`}
      ${may("delete") && html`<${DeleteJob} jobId=${jobId} notify=${notify} />`}
    </div>
    <div class="columns">
      <div><h2>Settings</h2>${job ? html`<${Settings} job=${job} />` : html`<p class="loading">Loading…</p>`}</div>
      <div><h2>Durations</h2><${DurationChart} runs=${runs} /></div>
    </div>
    ${may("backfill") && html`<h2>Backfill</h2><${Backfill} jobId=${jobId} notify=${notify} />`}
    <h2>Runs</h2>
    <div class="table-wrap"><table class="runs">
      <thead><tr><th>Outcome</th><th class="col-kind">Kind</th><th>Started</th><th>Duration</th><th class="col-attempts">Attempts</th><th>Result</th><th><span class="sr">Actions</span></th></tr></thead>
      <tbody>${runs.map((run) => html`<${RunRow} key=${run.workflow_id + run.run_id} run=${run} jobId=${jobId}
          open=${output && output.workflow_id === run.workflow_id}
          onOutput=${(r) => setOutput(output && output.workflow_id === r.workflow_id ? null : r)}
          onCancel=${(r) => act("cancel", { workflow_id: r.workflow_id })} />`)}
        ${runs.length === 0 && html`<tr><td colspan="7" class="empty">No runs yet.</td></tr>`}</tbody>
    </table></div>
    ${next && html`<button type="button" onClick=${older}>Older runs</button>`}
    ${output && html`<${RunOutput} key=${output.workflow_id} jobId=${jobId} run=${output} onClose=${() => setOutput(null)} />`}
    ${may("update") && job && html`<h2>Edit</h2><${JobForm} key=${formKey} mode="update" job=${job}
      onDone=${() => { load(); setFormKey(formKey + 1); }} />`}
  </section>`;
}
