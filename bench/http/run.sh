#!/usr/bin/env bash
# The HTTP layer alone (http_bench_server), in two parts:
#  1. 10,000 idle connections held: the server's threads and resident memory
#     (bar: at most 20 threads and 100 MiB);
#  2. wrk -t2 -c50 -d10s on /health (keep-alive) while 200 connections send
#     their headers a byte a second, 200 send a /jobs body a byte a second
#     (read by the connections, so they hold no handler thread) and 20
#     connections sit in 10-second actions: requests per second, p99 latency
#     and the server's threads.
#
#   bench/http/run.sh [path/to/http_bench_server]
# (default: the first http_bench_server found in a build directory of the repo)
# With GO_HTTP=path/to/go-http (the baseline in /work/shared/baselines,
# built with `go build`), part 2 is repeated against it, without the actions
# (it has no slow route), and the ratios are printed.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/../.." && pwd)"
SERVER="${1:-$(find "$REPO" -path '*/bench/http/http_bench_server' -type f -perm -u+x 2>/dev/null | head -n 1)}"
if [[ -z "$SERVER" || ! -x "$SERVER" ]]; then
  echo "run.sh: build the http_bench_server target first, or pass its path" >&2
  exit 2
fi
command -v wrk >/dev/null || { echo "run.sh: wrk not found" >&2; exit 2; }
IDLE="${IDLE:-10000}"
# Both ends of every idle connection live on this machine.
ulimit -n "$(ulimit -Hn)"
[[ "$(ulimit -n)" -ge $((IDLE + 200)) ]] || { echo "run.sh: ulimit -n $(ulimit -n) is too low for $IDLE connections" >&2; exit 2; }

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
OUT="$(mktemp)"
SERVER_PID=""
HELPERS=()
cleanup() {
  local pid
  for pid in "${HELPERS[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -f "$OUT" "$OUT".*
}
trap cleanup EXIT

status_field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
# Starts hold.py MODE COUNT [PATH] and waits until its connections are up.
hold() {
  local fifo="$OUT.$1"
  python3 "$HERE/hold.py" "$1" "$PORT" "$2" ${3:+"$3"} >"$fifo" &
  HELPERS+=($!)
  for _ in $(seq 1 600); do
    grep -q ready "$fifo" 2>/dev/null && return 0
    kill -0 "${HELPERS[-1]}" 2>/dev/null || { echo "run.sh: hold.py $1 failed" >&2; exit 1; }
    sleep 0.1
  done
  echo "run.sh: hold.py $1 did not connect in time" >&2
  exit 1
}

"$SERVER" "$PORT" &
SERVER_PID=$!
for _ in $(seq 1 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1]))).close()" "$PORT" \
    2>/dev/null && break
  sleep 0.05
done
echo "http_bench_server idle: VmRSS $(mib "$(status_field "$SERVER_PID" VmRSS)"), $(status_field "$SERVER_PID" Threads) threads"

hold idle "$IDLE"
sleep 2
echo "with $IDLE idle connections: VmRSS $(mib "$(status_field "$SERVER_PID" VmRSS)"), $(status_field "$SERVER_PID" Threads) threads, $(ls /proc/$SERVER_PID/fd | wc -l) descriptors"
kill "${HELPERS[-1]}"
unset 'HELPERS[-1]'
sleep 2
echo "after they closed: VmRSS $(mib "$(status_field "$SERVER_PID" VmRSS)"), $(status_field "$SERVER_PID" Threads) threads"

hold header 200
hold body 200
hold action 20 /slow
sleep 1
# wrk's latency text (850.00us, 1.23ms, 2.00s) in milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'; }
load_health() {  # PID TITLE: wrk on /health, prints figures; sets RPS and P99_MS
  wrk -t2 -c50 -d10s --latency "http://127.0.0.1:$PORT/health" >"$OUT"
  RPS="$(awk '/^Requests\/sec:/ {print $2}' "$OUT")"
  local p99 errors
  p99="$(awk '$1 == "99%" {print $2}' "$OUT")"
  P99_MS="$(to_ms "$p99")"
  errors="$(grep -E 'Socket errors|Non-2xx' "$OUT" || true)"
  echo "$2:"
  echo "  requests/s: $RPS"
  echo "  p99 latency: $p99"
  [[ -n "$errors" ]] && echo "  $errors"
  echo "  server: VmRSS $(mib "$(status_field "$1" VmRSS)"), VmHWM $(mib "$(status_field "$1" VmHWM)"), $(status_field "$1" Threads) threads"
  for pid in "${HELPERS[@]}"; do
    kill -0 "$pid" 2>/dev/null || { echo "run.sh: a holding client ended early" >&2; exit 1; }
  done
}
load_health "$SERVER_PID" "/health, 50 keep-alive connections, 200 slow-header and 200 slow-body connections, 20 connections in 10-second actions"
CPP_RPS="$RPS" CPP_P99="$P99_MS"

[[ -n "${GO_HTTP:-}" ]] || exit 0
for pid in "${HELPERS[@]}"; do kill "$pid" 2>/dev/null || true; done
HELPERS=()
kill "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
PORT="$PORT" "$GO_HTTP" 2>/dev/null &
SERVER_PID=$!
for _ in $(seq 1 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1]))).close()" "$PORT" \
    2>/dev/null && break
  sleep 0.05
done
hold header 200
hold body 200
sleep 1
load_health "$SERVER_PID" "Go net/http baseline, /health, 50 keep-alive connections, 200 slow-header and 200 slow-body connections"
awk -v a="$CPP_RPS" -v b="$RPS" -v c="$CPP_P99" -v d="$P99_MS" \
  'BEGIN {printf "ratios (ours / Go): requests/s %.2f, p99 %.2f\n", a / b, c / d}'
