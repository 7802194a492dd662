#!/usr/bin/env bash
# Load test of the HTTP layer alone: wrk -t2 -c50 -d10s against /health while
# 20 other connections hold requests whose body trickles in at one byte a
# second. Prints requests per second and the 99th percentile latency.
#
#   bench/http/run.sh [path/to/http_bench_server]
# (default: the first http_bench_server found in a build directory of the repo)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/../.." && pwd)"
SERVER="${1:-$(find "$REPO" -path '*/bench/http/http_bench_server' -type f -perm -u+x 2>/dev/null | head -n 1)}"
if [[ -z "$SERVER" || ! -x "$SERVER" ]]; then
  echo "run.sh: build the http_bench_server target first, or pass its path" >&2
  exit 2
fi
command -v wrk >/dev/null || { echo "run.sh: wrk not found" >&2; exit 2; }

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
OUT="$(mktemp)"
SERVER_PID=""
TRICKLE_PID=""
cleanup() {
  [[ -n "$TRICKLE_PID" ]] && kill "$TRICKLE_PID" 2>/dev/null || true
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -f "$OUT"
}
trap cleanup EXIT

"$SERVER" "$PORT" &
SERVER_PID=$!
for _ in $(seq 1 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1]))).close()" "$PORT" \
    2>/dev/null && break
  sleep 0.05
done

python3 "$HERE/trickle.py" "$PORT" 20 &
TRICKLE_PID=$!
sleep 1

wrk -t2 -c50 -d10s --latency "http://127.0.0.1:$PORT/health" >"$OUT"
RPS="$(awk '/^Requests\/sec:/ {print $2}' "$OUT")"
P99="$(awk '$1 == "99%" {print $2}' "$OUT")"
ERRORS="$(grep -E 'Socket errors|Non-2xx' "$OUT" || true)"
echo "http /health, 50 keep-alive connections, 20 trickling requests held open:"
echo "  requests/s: $RPS"
echo "  p99 latency: $P99"
[[ -n "$ERRORS" ]] && echo "  $ERRORS"
kill -0 "$TRICKLE_PID" 2>/dev/null || { echo "run.sh: the trickling connections ended early" >&2; exit 1; }
