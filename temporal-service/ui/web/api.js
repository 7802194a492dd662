// The service's JSON API as the page uses it: every action is POST /jobs with
// the signed-in principal's token as a Bearer credential. The token lives in
// this tab's sessionStorage only.
//
// call() resolves with the answer's body for status 200 (whose `success` may
// be false: the action's own refusal) and rejects with an ApiError for the
// rest: 401 (the page goes back to its sign-in), 403, other statuses, and a
// service that cannot be reached.

const TOKEN_KEY = "drelk.token";
const ROLE_KEY = "drelk.role";
const WHO_KEY = "drelk.who";  // {principal, jobs}: the rest of whoami's answer

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export const session = {
  token: () => sessionStorage.getItem(TOKEN_KEY) || "",
  role: () => sessionStorage.getItem(ROLE_KEY) || "",
  // The principal's name ("" when the service has no access file) and job globs.
  who() {
    try {
      return JSON.parse(sessionStorage.getItem(WHO_KEY)) || { principal: "", jobs: ["*"] };
    } catch {
      return { principal: "", jobs: ["*"] };
    }
  },
  signedIn: () => sessionStorage.getItem(ROLE_KEY) !== null,
  save(token, role, who = { principal: "", jobs: ["*"] }) {
    sessionStorage.setItem(TOKEN_KEY, token);
    sessionStorage.setItem(ROLE_KEY, role);
    sessionStorage.setItem(WHO_KEY, JSON.stringify(who));
  },
  clear() {
    sessionStorage.removeItem(TOKEN_KEY);
    sessionStorage.removeItem(ROLE_KEY);
    sessionStorage.removeItem(WHO_KEY);
  },
};

let unauthorized = () => {};
// What the page does when the service no longer accepts the token.
export function onUnauthorized(handler) {
  unauthorized = handler;
}

function headersFor(token, accept) {
  const headers = { "Content-Type": "application/json", Accept: accept };
  if (token) headers.Authorization = `Bearer ${token}`;
  return headers;
}

async function post(fields, token, accept = "application/json", signal = undefined) {
  try {
    return await fetch("/jobs", {
      method: "POST",
      headers: headersFor(token, accept),
      body: JSON.stringify(fields),
      credentials: "omit",
      cache: "no-store",
      signal,
    });
  } catch (e) {
    if (e.name === "AbortError") throw e;
    throw new ApiError(0, `The service cannot be reached (${e.message})`);
  }
}

async function answer(res) {
  let body;
  try {
    body = await res.json();
  } catch {
    body = { success: false, message: `HTTP ${res.status}` };
  }
  if (res.status === 200) return body;
  const message = body && typeof body.message === "string" ? body.message : `HTTP ${res.status}`;
  throw new ApiError(res.status, message);
}

export async function call(action, fields = {}, token = session.token()) {
  try {
    return await answer(await post({ ...fields, action }, token));
  } catch (e) {
    if (e instanceof ApiError && e.status === 401 && token === session.token()) unauthorized(e.message);
    throw e;
  }
}

// What each role may do, as the access rules grant it.
const ACTIONS_OF = {
  read: ["whoami", "list", "history", "logs"],
  run: ["whoami", "list", "history", "logs", "run_now", "cancel", "backfill"],
  admin: ["whoami", "list", "history", "logs", "run_now", "cancel", "backfill", "create", "update", "delete", "pause",
    "unpause"],
};

export function may(action, role = session.role()) {
  return (ACTIONS_OF[role] || []).includes(action);
}

// Signs in with `token`: `whoami` proves it and tells the principal's role
// and the jobs it may touch.
export async function signIn(token) {
  const body = await call("whoami", {}, token);
  const who = body.data || {};
  if (!body.success || !ACTIONS_OF[who.role]) throw new ApiError(200, body.message || "The service did not say who this is.");
  session.save(token, who.role, { principal: who.principal || "", jobs: Array.isArray(who.jobs) ? who.jobs : ["*"] });
  return who.role;
}

// The run output of one attempt, or null where the service has no `logs`
// action. Fields: job_id, workflow_id, attempt, and tail or offset/limit.
export async function logs(fields) {
  const body = await call("logs", fields);
  if (!body.success && /^Unknown action/.test(body.message || "")) return null;
  return body;
}

// Follows an attempt's output as Server-Sent Events until it ends or
// `signal` aborts: onChunk(data) for each event's data (parsed JSON when it
// is JSON), and resolves when the stream closes. EventSource cannot send a
// Bearer token, so the stream is read through fetch.
export async function followLogs(fields, onChunk, signal) {
  const res = await post({ ...fields, action: "logs", follow: true }, session.token(), "text/event-stream", signal);
  const type = res.headers.get("Content-Type") || "";
  if (!type.startsWith("text/event-stream")) {
    onChunk(await answer(res));
    return;
  }
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += value;
    let end;
    while ((end = buffer.search(/\r?\n\r?\n/)) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end).replace(/^\r?\n\r?\n/, "");
      const lines = block.split(/\r?\n/);
      const event = (lines.find((l) => l.startsWith("event:")) || "event: message").slice(6).trim();
      const data = lines.filter((l) => l.startsWith("data:")).map((l) => l.slice(5).replace(/^ /, "")).join("\n");
      if (!data && event === "message") continue;
      let parsed = data;
      try {
        parsed = JSON.parse(data);
      } catch {
        // plain text
      }
      onChunk(parsed, event);
    }
  }
}
