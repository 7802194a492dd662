#!/usr/bin/env python3
"""Copies the Temporal API .proto files that the workflow service needs into the
build tree and prints the copied paths (relative), one per line.

protoc 3.21 does not escape C++ keywords in package names, so the copies rename
the packages temporal.api.namespace.v1 and temporal.api.export.v1 with a trailing
underscore, as newer protoc versions do on their own. Package names of these
messages never travel on the wire; service paths are unchanged."""
import re
import sys
from pathlib import Path

ROOT_PROTO = "temporal/api/workflowservice/v1/service.proto"
RENAMES = {
    "temporal.api.namespace.v1": "temporal.api.namespace_.v1",
    "temporal.api.export.v1": "temporal.api.export_.v1",
}
IMPORT = re.compile(r'^\s*import\s+(?:public\s+)?"([^"]+)"\s*;', re.M)


def main() -> int:
    src, dst = Path(sys.argv[1]), Path(sys.argv[2])
    seen, todo = [], [ROOT_PROTO]
    while todo:
        rel = todo.pop()
        if rel in seen or rel.startswith("google/protobuf/"):
            continue  # well-known types come with libprotobuf
        seen.append(rel)
        text = (src / rel).read_text()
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
