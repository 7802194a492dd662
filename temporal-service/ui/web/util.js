// Formatting shared by the pages: times relative and exact, durations,
// outcomes, sizes.

const relative = new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });
const exactFormat = new Intl.DateTimeFormat(undefined, {
  year: "numeric", month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit",
  timeZoneName: "short",
});

const STEPS = [
  ["year", 365 * 86400], ["month", 30 * 86400], ["week", 7 * 86400], ["day", 86400],
  ["hour", 3600], ["minute", 60], ["second", 1],
];

export function millis(iso) {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? null : t;
}

// "in 5 minutes", "3 hours ago"; "" without a time.
export function relativeTime(iso, now = Date.now()) {
  const t = millis(iso);
  if (t === null) return "";
  const seconds = (t - now) / 1000;
  for (const [unit, size] of STEPS) {
    if (Math.abs(seconds) >= size || unit === "second") return relative.format(Math.round(seconds / size), unit);
  }
  return "";
}

export function exactTime(iso) {
  const t = millis(iso);
  return t === null ? "" : exactFormat.format(new Date(t));
}

// 950 ms, 12.3 s, 4 min 05 s, 2 h 03 min.
export function duration(ms) {
  if (ms === null || ms === undefined || Number.isNaN(ms)) return "";
  if (ms === 0) return "< 1 s";  // both ends in whole seconds
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(1)} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${String(Math.round(s % 60)).padStart(2, "0")} s`;
  return `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, "0")} min`;
}

export function runDuration(run, now = Date.now()) {
  const start = millis(run.started_at);
  if (start === null) return null;
  const end = run.closed_at ? millis(run.closed_at) : now;
  return end === null ? null : end - start;
}

export function bytes(n) {
  if (n === null || n === undefined || Number.isNaN(Number(n))) return "";
  n = Number(n);
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return `${i === 0 ? n : n.toFixed(1)} ${units[i]}`;
}

// The outcome's class for colour: ok, bad, running or other.
export function outcomeClass(status) {
  switch (status) {
    case "completed": case "success": case "succeeded": return "ok";
    case "failed": case "failure": case "timed_out": case "terminated": return "bad";
    case "running": return "running";
    default: return "other";
  }
}

// The value of a run's or attempt's field whose name may differ between
// versions of the service: the first of `names` present.
export function pick(record, ...names) {
  for (const n of names) if (record && record[n] !== undefined && record[n] !== null) return record[n];
  return undefined;
}
