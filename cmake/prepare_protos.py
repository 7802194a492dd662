#!/usr/bin/env python3
"""Copies the Temporal API .proto files that the workflow service (and the
operator service, for the RPCs of it that are called) needs into the build tree
and prints the copied paths (relative), separated by ";".

    prepare_protos.py API_DIR OUT_DIR [CALLED_RPCS]

With CALLED_RPCS (a file of RPC names, one per line, "#" comments; each name is
looked up in every service), the copy of each service keeps only those RPCs,
the copy of its request/response file only the messages they reach, and that
file only the imports those messages use; the files nothing reaches any more
(a service none of whose RPCs is called) are not copied. Every kept message and RPC is
unchanged, so calls are the same on the wire; what is left out is only what
this project never calls, and costs no compile time.

protoc 3.21 does not escape C++ keywords in package names, so the copies rename
the packages temporal.api.namespace.v1 and temporal.api.export.v1 with a trailing
underscore, as newer protoc versions do on their own. Package names of these
messages never travel on the wire; service paths are unchanged."""
import re
import sys
from pathlib import Path

# Each service's definition and the file of its requests and responses; the
# workflow service is always generated.
SERVICES = [
    ("temporal/api/workflowservice/v1/service.proto", "temporal/api/workflowservice/v1/request_response.proto"),
    ("temporal/api/operatorservice/v1/service.proto", "temporal/api/operatorservice/v1/request_response.proto"),
]
RENAMES = {
    "temporal.api.namespace.v1": "temporal.api.namespace_.v1",
    "temporal.api.export.v1": "temporal.api.export_.v1",
}
IMPORT = re.compile(r'^\s*import\s+(?:public\s+)?"([^"]+)"\s*;', re.M)
PACKAGE = re.compile(r"^\s*package\s+([\w.]+)\s*;", re.M)
TOP_LEVEL = re.compile(r"^(message|enum)\s+(\w+)\s*\{", re.M)
RPC = re.compile(r"^\s*rpc\s+(\w+)\s*\(\s*(?:stream\s+)?(\w+)\s*\)\s*returns\s*\(\s*(?:stream\s+)?(\w+)\s*\)", re.M)


def block_end(text: str, start: int) -> int:
    """The index just past the block that begins at `start`: its closing brace
    (braces in comments and strings skipped), or its ";" when it has no body."""
    depth, i = 0, start
    while i < len(text):
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            if i < 0:
                return len(text)
        elif c == '"':
            i = text.find('"', i + 1)
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i + 1
        elif c == ";" and depth == 0:
            return i + 1
        i += 1
    raise ValueError(f"unterminated block at {start}")


def with_comment(text: str, start: int) -> int:
    """`start` moved back over the comment lines right above it."""
    lines_start = text.rfind("\n", 0, start) + 1
    while lines_start > 0:
        prev = text.rfind("\n", 0, lines_start - 1) + 1
        if not text[prev:lines_start].lstrip().startswith("//"):
            break
        lines_start = prev
    return lines_start


def cut(text: str, spans) -> str:
    """`text` without the (start, end) spans, each taken with its comment and line end."""
    out, pos = [], 0
    for start, end in sorted(spans):
        start = with_comment(text, start)
        if text[end:end + 1] == "\n":
            end += 1
        out.append(text[pos:start])
        pos = end
    out.append(text[pos:])
    return "".join(out)


def trim_service(text: str, called: set) -> tuple:
    """The service without the RPCs not called, the message names the kept
    ones use, and the names of those found."""
    drop, used, found = [], set(), set()
    for m in RPC.finditer(text):
        name, req, resp = m.groups()
        if name in called:
            found.add(name)
            used.update((req, resp))
        else:
            drop.append((m.start(), block_end(text, m.start())))
    return cut(text, drop), used, found


def trim_messages(text: str, roots: set) -> str:
    """The file with only the top-level messages and enums that `roots` reach."""
    blocks = {m.group(2): (m.start(), block_end(text, m.start())) for m in TOP_LEVEL.finditer(text)}
    keep, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in keep or name not in blocks:
            continue
        keep.add(name)
        start, end = blocks[name]
        body = text[start:end]
        todo.extend(n for n in blocks if n not in keep and re.search(r"\b" + n + r"\b", body))
    return cut(text, [span for name, span in blocks.items() if name not in keep])


def prune_imports(text: str, src: Path) -> str:
    """Drops the imports of temporal files none of whose types `text` names."""
    body = re.sub(r"//[^\n]*", "", IMPORT.sub("", text))

    def used(rel: str) -> bool:
        if not rel.startswith("temporal/"):
            return True
        other = (src / rel).read_text()
        pkg = PACKAGE.search(other).group(1)
        return any(f"{pkg}.{m.group(2)}" in body for m in TOP_LEVEL.finditer(other))

    return IMPORT.sub(lambda m: m.group(0) if used(m.group(1)) else "", text)


def main() -> int:
    src, dst = Path(sys.argv[1]), Path(sys.argv[2])
    called = None
    if len(sys.argv) > 3:
        lines = Path(sys.argv[3]).read_text().splitlines()
        called = {l.strip() for l in lines if l.strip() and not l.lstrip().startswith("#")}

    texts, roots = {}, [SERVICES[0][0]]
    if called is not None:
        found = set()
        for service_proto, messages_proto in SERVICES:
            service, used, found_here = trim_service((src / service_proto).read_text(), called)
            found |= found_here
            if found_here and service_proto not in roots:
                roots.append(service_proto)
            texts[service_proto] = service
            texts[messages_proto] = prune_imports(trim_messages((src / messages_proto).read_text(), used), src)
        missing = called - found
        if missing:
            raise SystemExit(f"called RPCs not in any service definition: {sorted(missing)}")
    else:
        roots = [service_proto for service_proto, _ in SERVICES]

    seen, todo = [], list(roots)
    while todo:
        rel = todo.pop()
        if rel in seen or rel.startswith("google/protobuf/"):
            continue  # well-known types come with libprotobuf
        seen.append(rel)
        text = texts.get(rel) or (src / rel).read_text()
        todo.extend(IMPORT.findall(text))
        for old, new in RENAMES.items():
            text = re.sub(re.escape(old) + r"\b", new, text)
        out = dst / rel
        out.parent.mkdir(parents=True, exist_ok=True)
        if not out.exists() or out.read_text() != text:
            out.write_text(text)
    print(";".join(sorted(seen)), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
