// A run's output, attempt by attempt: the tail first, earlier parts on
// demand, a live follow while the attempt runs, and a download of the whole
// kept log. The view holds a bounded amount of text, so a large log never
// freezes the page; the download reads it in parts.
import { html, useEffect, useRef, useState } from "./ui.js";
import { followLogs, logs } from "./api.js";
import { bytes } from "./util.js";

const TAIL = 64 * 1024;
const EARLIER = 256 * 1024;
const KEEP = 4 * 1024 * 1024;  // text held in the view at most
const DOWNLOAD_PART = 1024 * 1024;

export function RunOutput({ jobId, run, onClose }) {
  const [attempt, setAttempt] = useState(1);
  const [state, setState] = useState({ text: "", offset: 0, end: 0, size: 0, complete: false, truncated: false, dropped: 0 });
  const [status, setStatus] = useState("loading");  // loading, ready, unavailable, error
  const [message, setMessage] = useState("");
  const [following, setFollowing] = useState(false);
  const follow = useRef(null);
  const pre = useRef(null);
  const base = { job_id: jobId, workflow_id: run.workflow_id, attempt };

  useEffect(() => {
    let gone = false;
    setStatus("loading");
    logs({ ...base, tail: TAIL }).then((body) => {
      if (gone) return;
      if (body === null) return setStatus("unavailable");
      if (!body.success) {
        setMessage(body.message);
        return setStatus("error");
      }
      const d = body.data || {};
      setState({ text: d.text || "", offset: d.offset || 0, end: d.next_offset ?? (d.offset || 0) + (d.text || "").length,
        size: d.size || 0, complete: Boolean(d.complete), truncated: Boolean(d.truncated), dropped: d.dropped || 0 });
      setStatus("ready");
      if (!d.complete && run.status === "running") startFollow(d.next_offset);
    }).catch((e) => {
      if (!gone) {
        setMessage(e.message);
        setStatus("error");
      }
    });
    return () => {
      gone = true;
      stopFollow();
    };
  }, [attempt]);

  useEffect(() => {
    if (following && pre.current) pre.current.scrollTop = pre.current.scrollHeight;
  }, [state.text, following]);

  function append(chunk) {
    setState((s) => {
      let text = s.text + chunk;
      let offset = s.offset;
      if (text.length > KEEP) {
        offset += text.length - KEEP;
        text = text.slice(text.length - KEEP);
      }
      return { ...s, text, offset, end: s.end + chunk.length, size: Math.max(s.size, s.end + chunk.length) };
    });
  }

  function startFollow(from) {
    stopFollow();
    const ctrl = new AbortController();
    follow.current = ctrl;
    setFollowing(true);
    followLogs({ ...base, offset: from }, (data, event) => {
      if (data && typeof data === "object") {
        const d = data.data || data;
        if (typeof d.text === "string" && d.text) append(d.text);
        if (d.complete || event === "end" || event === "complete") setState((s) => ({ ...s, complete: true }));
      } else if (typeof data === "string" && event !== "end") {
        append(data);
      }
    }, ctrl.signal).catch(() => {}).finally(() => {
      if (follow.current === ctrl) {
        follow.current = null;
        setFollowing(false);
      }
    });
  }

  function stopFollow() {
    if (follow.current) follow.current.abort();
    follow.current = null;
    setFollowing(false);
  }

  async function earlier() {
    const from = Math.max(0, state.offset - EARLIER);
    const body = await logs({ ...base, offset: from, limit: state.offset - from });
    if (body && body.success) {
      const d = body.data;
      setState((s) => ({ ...s, text: (d.text || "") + s.text, offset: d.offset ?? from }));
    }
  }

  async function download() {
    const parts = [];
    let offset = 0;
    for (;;) {
      const body = await logs({ ...base, offset, limit: DOWNLOAD_PART });
      if (!body || !body.success) break;
      const d = body.data;
      parts.push(d.text || "");
      const nextOffset = d.next_offset ?? offset + (d.text || "").length;
      if (nextOffset <= offset || nextOffset >= (d.size ?? 0)) break;
      offset = nextOffset;
    }
    const url = URL.createObjectURL(new Blob(parts, { type: "text/plain" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = `${run.workflow_id}-attempt-${attempt}.log`;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  return html`<section class="output" aria-labelledby="output-title">
    <div class="heading"><h2 id="output-title">Output of ${run.workflow_id}</h2>
      <button type="button" class="small" onClick=${onClose}>Close</button></div>
    ${status === "unavailable" && html`<p class="banner warn" role="status">Run output is not available on this server.</p>`}
    ${status === "error" && html`<p class="banner error" role="alert">${message}</p>`}
    ${status === "ready" && html`<div class="toolbar">
        <div class="field inline"><label for="attempt">Attempt</label>
          <input id="attempt" type="number" min="1" value=${attempt} onChange=${(e) => setAttempt(Math.max(1, Number(e.target.value) || 1))} /></div>
        <button type="button" disabled=${state.offset === 0} onClick=${earlier}>Earlier output</button>
        ${following ? html`<button type="button" onClick=${stopFollow}>Stop following</button>`
          : !state.complete && html`<button type="button" onClick=${() => startFollow(state.end)}>Follow</button>`}
        <button type="button" onClick=${download}>Download</button>
        <span class="meta" aria-live="polite">${bytes(state.size)}${state.complete ? " · complete" : following ? " · following" : ""}
          ${state.truncated ? " · truncated" : ""}${state.dropped ? ` · ${bytes(state.dropped)} dropped` : ""}</span>
      </div>
      ${state.offset > 0 && html`<p class="muted">${bytes(state.offset)} earlier not shown.</p>`}
      <pre class="log" ref=${pre} tabindex="0" aria-label="Run output">${state.text}</pre>`}
    ${status === "loading" && html`<p class="loading">Loading…</p>`}
  </section>`;
}
