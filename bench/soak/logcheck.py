"""The soak's run-output checks: the executor it runs when output is checked,
every attempt of every closed run read back with the `logs` action, and every
file of the local store parsed record by record.

The executor writes numbered lines to both streams, each naming its own pid
("out 3 4711", "err 3 4711"), so that an attempt's log can be compared with
what that attempt wrote: every line once, in order, none from another attempt.
Jobs whose name ends in "-flaky" fail an attempt now and then (after writing
everything), so their runs are retried; jobs ending in "-slow" sleep first."""
import json
import struct
import zlib
from pathlib import Path

LINES = 5  # lines written to each stream by one attempt
MAGIC = b"DRLKLOG1"
BEGIN, CHUNK, END = 1, 2, 3
STREAMS = {1: "stdout", 2: "stderr"}


def executor_script(marks: Path, slow_seconds: int) -> str:
    """The executor: notes its start (job, pid, the upstream runs of a
    chained run), writes LINES lines to each stream 0.1 s apart, then prints
    its session id; a flaky job's attempt fails when its pid is a multiple of 3."""
    return f'''echo "$DRELK_JOB_ID $$ ${{DRELK_TRIGGERED_BY:-}}" >> {marks}/starts
case "$DRELK_JOB_ID" in *-slow) sleep {slow_seconds};; esac
i=1
while [ $i -le {LINES} ]; do echo "out $i $$"; echo "err $i $$" >&2; i=$((i + 1)); sleep 0.1; done
case "$DRELK_JOB_ID" in *-flaky) if [ $(($$ % 3)) = 0 ]; then echo "failing $$" >&2; exit 1; fi;; esac
printf "session-%s" "$DRELK_JOB_ID"'''


def expected_lines(stream: str, pid: str):
    return [f"{'out' if stream == 'stdout' else 'err'} {i} {pid}" for i in range(1, LINES + 1)]


def attempt_problems(job: str, answer: dict, last: bool, run_completed: bool):
    """What is wrong with one attempt's `logs` answer (its data), as texts.
    An attempt that ended by itself must hold every line; one cut short (no
    end, or ended by a signal) only a prefix of them, nothing else."""
    problems = []
    at = answer.get("offset", 0)
    text = {"stdout": "", "stderr": ""}
    for c in answer.get("chunks", []):
        if "gap" in c:
            problems.append(f"a gap of {c['gap']} bytes in a small log")
            at = c["offset"] + c["gap"]
            continue
        if c["offset"] != at:
            problems.append(f"chunk at {c['offset']}, expected {at}")
        at = c["offset"] + len(c["text"].encode())
        text[c["stream"]] += c["text"]
    if at != answer.get("size") or answer.get("next_offset") != answer.get("size"):
        problems.append(f"chunks end at {at}, next_offset {answer.get('next_offset')}, size {answer.get('size')}")
    complete = answer.get("complete", False)
    whole = complete and answer.get("signal") is None  # the executor exited by itself
    out, out_rest = _lines(text["stdout"])
    err, err_rest = _lines(text["stderr"])
    pid = out[0].split()[-1] if out else None
    if pid is None:
        if whole or out_rest or err:
            problems.append(f"no first line: {text!r:.200}")
        return problems, complete
    failed = len(err) == LINES + 1 and err[-1] == f"failing {pid}"
    if failed:
        err.pop()
    for stream, got, rest in (("stdout", out, out_rest), ("stderr", err, err_rest)):
        want = expected_lines(stream, pid)
        if got != want[: len(got)]:
            problems.append(f"{stream} is not this attempt's lines: {got!r:.300}")
        elif whole and len(got) != LINES:
            problems.append(f"{stream}: {len(got)} of {LINES} lines in an ended attempt")
        elif not whole and len(got) < LINES and not want[len(got)].startswith(rest):
            problems.append(f"{stream}: a cut line {rest!r} that no line begins with")
    if whole:
        if failed and answer.get("exit_code") != 1:
            problems.append(f"a failed attempt with exit_code {answer.get('exit_code')}")
        if not failed and (out_rest != f"session-{job}" or answer.get("exit_code") != 0):
            problems.append(f"session {out_rest!r}, exit_code {answer.get('exit_code')}")
        if err_rest:
            problems.append(f"stderr ends in {err_rest!r}")
    if last and run_completed and not (whole and not failed):
        problems.append("the last attempt of a completed run did not succeed")
    if complete and answer.get("size", 0) <= 0:
        problems.append("size 0")
    return problems, complete


def _lines(text: str):
    """Whole lines and what follows the last newline."""
    parts = text.split("\n")
    return parts[:-1], parts[-1]


def parse_file(path: Path):
    """A local store file record by record: (records, problems, ended). A
    record that does not check ends the parse; it is a problem wherever it is."""
    data = path.read_bytes()
    problems = []
    if not data.startswith(MAGIC):
        return 0, ["no magic"], False
    pos, records, ended, at = len(MAGIC), 0, False, None
    while pos < len(data):
        if len(data) - pos < 9:
            problems.append(f"a short record header at {pos} ({len(data) - pos} bytes)")
            break
        length, crc, kind = struct.unpack_from("<IIB", data, pos)
        body = data[pos + 9: pos + 9 + length]
        if len(body) < length:
            problems.append(f"a short record at {pos} ({len(body)} of {length} bytes)")
            break
        if zlib.crc32(bytes([kind]) + body) != crc:
            problems.append(f"a record at {pos} whose CRC does not check")
            break
        if records == 0 and kind != BEGIN:
            problems.append("the first record is not the begin")
        if ended:
            problems.append(f"a record after the end, at {pos}")
        if kind == BEGIN:
            json.loads(body)
            at = 0
        elif kind == CHUNK:
            stream, offset = struct.unpack_from("<BQ", body, 0)
            if stream not in STREAMS:
                problems.append(f"stream {stream} at {pos}")
            if at is not None and offset < at:
                problems.append(f"a chunk at {offset} overlaps the one before (ends {at})")
            at = offset + len(body) - 9
        elif kind == END:
            json.loads(body)
            ended = True
        else:
            problems.append(f"record type {kind} at {pos}")
        records += 1
        pos += 9 + length
    return records, problems, ended


def check_files(root: Path):
    """Every .log file under root parsed: a dict of figures and the problems."""
    figures = {"files": 0, "records": 0, "ended": 0, "not ended": 0, "torn": 0}
    problems = []
    for path in sorted(root.rglob("*.log")):
        records, found, ended = parse_file(path)
        figures["files"] += 1
        figures["records"] += records
        figures["ended" if ended else "not ended"] += 1
        if found:
            figures["torn"] += 1
            problems.append(f"{path.relative_to(root)}: {'; '.join(found)}")
    return figures, problems
