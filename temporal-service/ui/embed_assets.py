#!/usr/bin/env python3
"""Writes the dashboard's files as a C++ header: each file under a name that
carries a hash of its content (so a browser may keep it forever), with the
references between the files rewritten to those names, and a gzip form
beside the plain one.

    embed_assets.py OUTPUT WEB_DIR SPEC=FILE...

WEB_DIR holds the page's own files; index.html is the entry, served at /ui/
and never renamed. Each SPEC=FILE names a library file by the specifier the
page's modules import it with (`preact`, `preact/hooks`, `htm`, `uplot`,
`uplot.css`). The page's own files are referenced as "./name.ext".

References are rewritten where a module imports (`from "X"`, `import("X")`,
`import "X"`) and where HTML names a file (`src="X"`, `href="X"`). A
reference to an unknown "./" file, and a cycle of references, fail the build.
Standard library only: it runs at build time on any machine that builds."""
import gzip
import hashlib
import re
import sys
from pathlib import Path

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml",
}
JS_REF = re.compile(r"""(\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)(["'])([^"'\n]+)\2""")
HTML_REF = re.compile(r"""(\b(?:src|href)=)(["'])([^"'\n]+)\2""")


def fail(message):
    sys.exit(f"embed_assets.py: {message}")


class Assets:
    def __init__(self, web_dir: Path, libs: dict):
        self.sources = {}  # specifier -> file
        for f in sorted(web_dir.iterdir()):
            if f.is_file() and f.suffix in CONTENT_TYPES:
                self.sources["./" + f.name] = f
        for spec, f in libs.items():
            self.sources[spec] = Path(f)
        if "./index.html" not in self.sources:
            fail(f"no index.html in {web_dir}")
        self.done = {}  # specifier -> (served name, bytes)
        self.visiting = set()

    def resolve(self, spec: str, referrer: str):
        if spec not in self.sources:
            if spec.startswith("./") or spec in ("preact", "htm", "uplot"):
                fail(f"{referrer} names {spec!r}, which is not one of the page's files")
            return None  # not a file of ours (an absolute URL is refused by the page's policy anyway)
        if spec in self.done:
            return self.done[spec]
        if spec in self.visiting:
            fail(f"a cycle of references through {spec!r}")
        self.visiting.add(spec)
        f = self.sources[spec]
        data = f.read_bytes()
        if f.suffix in (".js", ".html"):
            text = data.decode("utf-8")
            pattern = JS_REF if f.suffix == ".js" else HTML_REF

            def rename(m):
                target = self.resolve(m.group(3), spec)
                if target is None:
                    return m.group(0)
                return f"{m.group(1)}{m.group(2)}./{target[0]}{m.group(2)}"
            text = pattern.sub(rename, text)
            data = text.encode("utf-8")
        self.visiting.discard(spec)
        if spec == "./index.html":
            name = "index.html"
        else:
            stem = Path(spec.lstrip("./")).name
            stem = stem[: -len(f.suffix)] if stem.endswith(f.suffix) else stem
            stem = re.sub(r"[^A-Za-z0-9_-]", "-", stem.replace("/", "-"))
            name = f"{stem}.{hashlib.sha256(data).hexdigest()[:12]}{f.suffix}"
        self.done[spec] = (name, data, f.suffix)
        return self.done[spec]


def c_bytes(data: bytes) -> str:
    if not data:
        return "0"
    rows = []
    for i in range(0, len(data), 24):
        rows.append(",".join(str(b if b < 128 else b - 256) for b in data[i:i + 24]))
    return ",\n".join(rows)


def main():
    if len(sys.argv) < 3:
        fail("usage: embed_assets.py OUTPUT WEB_DIR SPEC=FILE...")
    output, web_dir = Path(sys.argv[1]), Path(sys.argv[2])
    libs = {}
    for arg in sys.argv[3:]:
        spec, _, f = arg.partition("=")
        if not f or not Path(f).is_file():
            fail(f"library file missing for {spec!r}: {f!r} (run scripts/setup.sh)")
        libs[spec] = f
    assets = Assets(web_dir, libs)
    assets.resolve("./index.html", "the build")
    # Every file of the page is reached from index.html; one that is not is
    # left out (a library's second file is never fetched).
    lines = [f"// Generated from {web_dir} by embed_assets.py; do not edit.",
             "#pragma once", "#include <string_view>", "namespace drelk::ui::detail {",
             "struct EmbeddedAsset {",
             "    std::string_view name;         // served as /ui/<name>",
             "    std::string_view contentType;",
             "    std::string_view body;",
             "    std::string_view gzipped;      // the same bytes, gzip-compressed",
             "    std::string_view etag;         // a hash of the body, quoted",
             "};"]
    table = []
    for i, (spec, (name, data, suffix)) in enumerate(sorted(assets.done.items(), key=lambda kv: kv[1][0])):
        packed = gzip.compress(data, compresslevel=9, mtime=0)
        etag = '"' + hashlib.sha256(data).hexdigest()[:16] + '"'
        lines.append(f"inline constexpr char kBody{i}[] = {{{c_bytes(data)}}};")
        lines.append(f"inline constexpr char kGzip{i}[] = {{{c_bytes(packed)}}};")
        table.append(f'    {{"{name}", "{CONTENT_TYPES[suffix]}", std::string_view(kBody{i}, {len(data)}), '
                     f'std::string_view(kGzip{i}, {len(packed)}), std::string_view(R"({etag})")}},')
    lines.append("inline constexpr EmbeddedAsset kAssets[] = {")
    lines += table
    lines.append("};")
    lines.append("}  // namespace drelk::ui::detail")
    text = "\n".join(lines) + "\n"
    output.parent.mkdir(parents=True, exist_ok=True)
    if not output.exists() or output.read_text() != text:
        tmp = output.with_suffix(".tmp")
        tmp.write_text(text)
        tmp.replace(output)


if __name__ == "__main__":
    main()
