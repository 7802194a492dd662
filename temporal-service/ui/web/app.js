// The dashboard's entry: sign-in, the top bar (with the messages of actions,
// newest first, in a line of its own that covers nothing), and the pages by
// the address's fragment (#/ the jobs, #/job/<id> one job).
import { html, render, useEffect, useState } from "./ui.js";
import { ApiError, onUnauthorized, session, signIn } from "./api.js";
import { JobsPage } from "./jobs.js";
import { JobPage } from "./job.js";

function route() {
  const m = /^#\/job\/(.+)$/.exec(location.hash);
  return m ? { page: "job", id: decodeURIComponent(m[1]) } : { page: "jobs" };
}

function SignIn({ reason, onSignedIn }) {
  const [token, setToken] = useState("");
  const [error, setError] = useState(reason || "");
  const [busy, setBusy] = useState(false);

  async function submit(e, withToken = token) {
    e && e.preventDefault();
    setBusy(true);
    setError("");
    try {
      onSignedIn(await signIn(withToken.trim()));
    } catch (err) {
      setError(err instanceof ApiError && err.status === 401 ? "This token is not accepted." : err.message);
    } finally {
      setBusy(false);
    }
  }

  return html`<main class="signin">
    <form onSubmit=${submit} aria-labelledby="signin-title">
      <h1 id="signin-title">Sign in</h1>
      <p>Use the bearer token of a principal of the service's access file. It is kept for this tab only.</p>
      <div class="field"><label for="token">Token</label>
        <input id="token" type="password" autocomplete="off" value=${token} required
          aria-invalid=${error ? "true" : "false"} aria-describedby=${error ? "token-error" : undefined}
          onInput=${(e) => setToken(e.target.value)} /></div>
      ${error && html`<p class="field-error" id="token-error" role="alert">${error}</p>`}
      <button type="submit" class="primary" disabled=${busy || !token}>Sign in</button>
      <p class="hint">A service without an access file needs no token:
        <button type="button" class="link" onClick=${() => submit(null, "")}>continue without one</button>.</p>
    </form>
  </main>`;
}

// Who is signed in: the principal, its role, and its jobs when it is limited to some.
function Who({ role }) {
  const { principal, jobs } = session.who();
  const scoped = jobs.length && !jobs.includes("*");
  return html`<span class="who">${principal && html`<span class="principal">${principal}</span> · `}role${" "}
    <strong data-role=${role}>${role}</strong>${scoped
      ? html` · <span class="scopes" title=${jobs.join(" ")}>jobs ${jobs.join(" ")}</span>` : ""}</span>`;
}

function App() {
  const [signedIn, setSignedIn] = useState(session.signedIn());
  const [role, setRole] = useState(session.role());
  const [reason, setReason] = useState("");
  const [where, setWhere] = useState(route());
  const [messages, setMessages] = useState([]);

  useEffect(() => {
    onUnauthorized((message) => {
      session.clear();
      setReason(`Signed out: ${message}`);
      setSignedIn(false);
    });
    const moved = () => setWhere(route());
    addEventListener("hashchange", moved);
    return () => removeEventListener("hashchange", moved);
  }, []);

  function notify(text, kind = "info") {
    const id = Math.random();
    setMessages((m) => m.concat({ id, text, kind }).slice(-3));
    setTimeout(() => setMessages((m) => m.filter((x) => x.id !== id)), kind === "error" ? 12000 : 5000);
  }

  if (!signedIn) return html`<${SignIn} reason=${reason} onSignedIn=${(r) => { setRole(r); setReason(""); setSignedIn(true); }} />`;
  return html`<div class="shell">
    <header class="top">
      <a href="#/" class="brand">Recipe jobs</a>
      <div class="messages" role="status" aria-live="polite">
        ${messages.slice().reverse().map((m) => html`<p key=${m.id} class=${`message ${m.kind}`} title=${m.text}>${m.text}</p>`)}</div>
      <${Who} role=${role} />
      <button type="button" class="small" onClick=${() => { session.clear(); setSignedIn(false); }}>Sign out</button>
    </header>
    <main>${where.page === "job"
      ? html`<${JobPage} key=${where.id} jobId=${where.id} notify=${notify} />`
      : html`<${JobsPage} notify=${notify} />`}</main>
  </div>`;
}

const root = document.getElementById("app");
root.textContent = "";
render(html`<${App} />`, root);
