// The job form: create a job, or edit one's settings. The service decides
// what is valid; its refusal is shown at the field it names.
import { html, useState } from "./ui.js";
import { call } from "./api.js";

const TEXT = "text";
// [key, label, kind, hint]
export const FIELDS = [
  ["job_id", "Job id", TEXT, "Letters, digits and - _ ."],
  ["cron", "Cron", TEXT, "5 fields, @daily, @every 10s…"],
  ["recipe_path", "Recipe path", TEXT, "The recipe file given to the executor"],
  ["timezone", "Time zone", TEXT, "An IANA name such as Europe/Berlin"],
  ["overlap", "Overlap", ["", "skip", "buffer_one", "buffer_all", "cancel_other", "terminate_other", "allow_all"], ""],
  ["catchup_window", "Catch-up window", TEXT, "A duration, at least 10s"],
  ["jitter", "Jitter", TEXT, "A duration"],
  ["start_at", "Start at", TEXT, "RFC 3339"],
  ["end_at", "End at", TEXT, "RFC 3339"],
  ["timeout", "Attempt timeout", TEXT, "A duration, at least 1s"],
  ["retries", "Attempts per run", "number", ""],
  ["max_runs", "Max runs", "number", ""],
  ["pause_on_failure", "Pause on failure", "checkbox", ""],
  ["notify", "Notify", TEXT, "Target names, comma separated"],
  ["notify_on", "Notify on", ["", "failure", "always", "change"], ""],
];
const KEYS = FIELDS.map((f) => f[0]);
const WORDS = { "recipe path": "recipe_path", "time zone": "timezone", "job id": "job_id" };

// The fields a refusal names: "Invalid timezone: …", "Missing required
// fields: a, b", "Recipe file not found: …", a cron the server refused.
export function fieldsOf(message) {
  const m = /^Invalid ([A-Za-z_ ]+?):/.exec(message);
  if (m) {
    const key = WORDS[m[1].toLowerCase()] || m[1].toLowerCase().replace(/ /g, "_");
    if (KEYS.includes(key)) return [key];
  }
  const missing = /^Missing required fields?: (.*)$/.exec(message);
  if (missing) return missing[1].split(/,\s*/).filter((k) => KEYS.includes(k));
  if (/^Missing job_id/.test(message)) return ["job_id"];
  if (/^Recipe file|recipe path/i.test(message)) return ["recipe_path"];
  if (/cron|calendar|schedule spec/i.test(message)) return ["cron"];
  return [];
}

function initialValues(job) {
  const v = {};
  for (const [key, , kind] of FIELDS) {
    const x = job ? job[key] : undefined;
    if (kind === "checkbox") v[key] = Boolean(x);
    else if (Array.isArray(x)) v[key] = x.join(", ");
    else v[key] = x === undefined || x === null ? "" : String(x);
  }
  return v;
}

function valueFor(key, kind, text) {
  if (kind === "checkbox") return Boolean(text);
  if (kind === "number") return text === "" ? null : Number(text);
  if (key === "notify") return text === "" ? null : text.split(",").map((s) => s.trim()).filter(Boolean);
  return text === "" ? null : text;
}

// The request's fields: every non-empty field for a create; for an update
// only what changed (a field emptied is sent as null, which clears it).
export function requestFields(mode, before, values) {
  const out = {};
  for (const [key, , kind] of FIELDS) {
    if (mode === "update" && key === "job_id") continue;
    const value = valueFor(key, kind, values[key]);
    if (mode === "create") {
      if (value !== null && value !== false) out[key] = value;
    } else if (values[key] !== before[key]) {
      out[key] = value;
    }
  }
  return out;
}

export function JobForm({ mode, job, onDone }) {
  const [before] = useState(() => initialValues(job));
  const [values, setValues] = useState(before);
  const [errors, setErrors] = useState({});
  const [formError, setFormError] = useState("");
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState("");
  const id = (key) => `${mode}-${key}`;

  async function submit(e) {
    e.preventDefault();
    setBusy(true);
    setErrors({});
    setFormError("");
    setDone("");
    try {
      const fields = requestFields(mode, before, values);
      if (mode === "update") fields.job_id = job.id;
      if (mode === "update" && Object.keys(fields).length === 1) {
        setFormError("Nothing changed.");
        return;
      }
      const body = await call(mode, fields);
      if (!body.success) {
        const at = fieldsOf(body.message);
        if (at.length) setErrors(Object.fromEntries(at.map((k) => [k, body.message])));
        else setFormError(body.message);
        return;
      }
      setDone(body.message);
      if (mode === "create") setValues(initialValues(null));
      onDone && onDone(fields);
    } catch (err) {
      setFormError(err.message);
    } finally {
      setBusy(false);
    }
  }

  const input = ([key, label, kind, hint]) => {
    if (mode === "update" && key === "job_id") return null;
    const error = errors[key];
    const common = {
      id: id(key),
      name: key,
      "aria-invalid": error ? "true" : "false",
      "aria-describedby": error ? `${id(key)}-error` : hint ? `${id(key)}-hint` : undefined,
    };
    let control;
    if (Array.isArray(kind)) {
      control = html`<select ...${common} value=${values[key]}
        onChange=${(e) => setValues({ ...values, [key]: e.target.value })}>
        ${kind.map((o) => html`<option value=${o}>${o || "(default)"}</option>`)}</select>`;
    } else if (kind === "checkbox") {
      control = html`<input type="checkbox" ...${common} checked=${values[key]}
        onChange=${(e) => setValues({ ...values, [key]: e.target.checked })} />`;
    } else {
      control = html`<input type=${kind === "number" ? "number" : "text"} ...${common} value=${values[key]}
        required=${mode === "create" && ["job_id", "cron", "recipe_path"].includes(key)}
        autocomplete="off" spellcheck="false"
        onInput=${(e) => setValues({ ...values, [key]: e.target.value })} />`;
    }
    return html`<div class=${`field${error ? " invalid" : ""}`} data-field=${key}>
      <label for=${id(key)}>${label}</label>
      ${control}
      ${error
        ? html`<p class="field-error" id=${`${id(key)}-error`} role="alert">${error}</p>`
        : hint && html`<p class="hint" id=${`${id(key)}-hint`}>${hint}</p>`}
    </div>`;
  };

  return html`<form class="job-form" onSubmit=${submit} novalidate aria-label=${mode === "create" ? "New job" : "Edit job"}>
    <div class="fields">${FIELDS.map(input)}</div>
    ${formError && html`<p class="form-error" role="alert">${formError}</p>`}
    ${done && html`<p class="form-done" role="status">${done}</p>`}
    <button type="submit" class="primary" disabled=${busy}>${mode === "create" ? "Create job" : "Save changes"}</button>
  </form>`;
}
