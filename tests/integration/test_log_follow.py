"""Following a run's output: `logs` with "follow" answers an event stream, one
"chunk" event for each piece of the log as it is written, then an "end" event
with how the attempt ended. Read with a plain HTTP client from the real
service; runs are started and checked with the Temporal CLI."""
import http.client
import json

from conftest import event_type, start_run, wait_closed


def follow(svc, job, wid, on_chunk=lambda chunk: None, headers=None, **fields):
    """Reads a follow to its end: (status, content type, [(event, data)])."""
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)
    try:
        conn.request("POST", "/jobs", json.dumps({"action": "logs", "job_id": job, "workflow_id": wid,
                                                  "follow": True, **fields}), headers or {})
        resp = conn.getresponse()
        kind = resp.getheader("Content-Type")
        if not kind.startswith("text/event-stream"):
            return resp.status, kind, json.loads(resp.read())
        events, event, data = [], "message", []
        for raw in resp:  # line by line, as the chunks arrive
            line = raw.decode().rstrip("\n")
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: "):
                data.append(line[6:])
            elif line == "" and data:
                events.append((event, json.loads("\n".join(data))))
                if event == "chunk":
                    on_chunk(events[-1][1])
                event, data = "message", []
        return resp.status, kind, events
    finally:
        conn.close()


def test_followed_to_the_end_every_piece_once_in_order(start_service, temporal, executors):
    # Each line waits until the follow has delivered the one before, so the
    # follow is shown to bring output while the run still runs.
    marks = executors.marks
    lines = [("stdout", f"line {i}\n") if i % 3 else ("stderr", f"warning {i}\n") for i in range(1, 8)]
    script = "step() { while [ ! -e %s/seen$1 ]; do sleep 0.02; done; }\n" % marks
    for i, (stream, text) in enumerate(lines, 1):
        script += f"printf '{text.rstrip()}\\n'{' >&2' if stream == 'stderr' else ''}; step {i}\n"
    script += "printf '  session-f\\n'\n"
    executors.use(script)
    svc = start_service()
    wid = start_run(temporal, "follow", executors.recipe())

    # Followed at once: the follow waits for the attempt's log to appear.
    seen = []

    def delivered(chunk):
        seen.append(chunk["text"])
        done = "".join(seen)
        for i in range(1, len(lines) + 1):
            if done.startswith("".join(t for _, t in lines[:i])):
                (marks / f"seen{i}").touch()

    status, kind, events = follow(svc, "follow", wid, on_chunk=delivered)
    assert (status, kind) == (200, "text/event-stream"), events
    chunks = [d for e, d in events if e == "chunk"]
    assert [e for e, _ in events] == ["chunk"] * len(chunks) + ["end"]
    want = lines + [("stdout", "  session-f\n")]
    assert [(c["stream"], c["text"]) for c in chunks] == want  # every piece once, in order
    offset = 0
    for c in chunks:
        assert c["offset"] == offset
        offset += len(c["text"].encode())
    end = events[-1][1]
    assert end["success"] is True
    assert end["data"]["complete"] is True and end["data"]["exit_code"] == 0
    assert end["data"]["size"] == offset and end["data"]["chunks"] == []
    assert event_type(wait_closed(temporal, wid)[-1]) == "WORKFLOW_EXECUTION_COMPLETED"

    # An ended attempt's follow answers what is kept (a stream's stretch
    # in one piece) and ends; a tail or an offset starts it there.
    whole = "".join(t for _, t in want)
    cases = [({}, whole), ({"tail": len("  session-f\n")}, "  session-f\n"), ({"offset": offset - 4}, "n-f\n")]
    for fields, expected in cases:
        status, kind, events = follow(svc, "follow", wid, **fields)
        assert "".join(d["text"] for e, d in events if e == "chunk") == expected, (fields, events)
        assert events[-1][0] == "end", fields


def test_refusals_are_answered_as_json(start_service, temporal, executors, tmp_path):
    executors.use('echo "  session-r"')
    import hashlib
    access = tmp_path / "access.toml"
    access.write_text("\n".join([
        "[[principal]]", 'name = "reader"', f'token_sha256 = "{hashlib.sha256(b"r").hexdigest()}"', 'role = "read"',
        'jobs = ["owner"]', ""]))
    svc = start_service(extra_env={"DRELK_ACCESS_FILE": str(access)})
    wid = start_run(temporal, "owner", executors.recipe())
    wait_closed(temporal, wid)
    reader = {"Authorization": "Bearer r"}
    status, kind, events = follow(svc, "owner", wid, headers=reader)
    assert (status, kind) == (200, "text/event-stream") and events[-1][0] == "end"
    cases = [
        ("owner", {"workflow_id": "no-such-run"}, reader, 200, "Run 'no-such-run' of job 'owner' not found"),
        ("owner", {"offset": -1}, reader, 200, "Invalid offset: -1"),
        ("intruder", {}, reader, 403, None),
        ("owner", {}, {"Authorization": "Bearer wrong"}, 401, None),
    ]
    for job, fields, headers, want_status, message in cases:
        status, kind, body = follow(svc, job, fields.pop("workflow_id", wid), headers=headers, **fields)
        assert (status, kind, body["success"]) == (want_status, "application/json", False), (job, fields)
        if message:
            assert body["message"] == message
