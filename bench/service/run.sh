#!/usr/bin/env bash
# Load test of the service's HTTP front: its resident memory and threads idle
# after start and with 10,000 idle connections held (bar: at most 20 threads
# and 100 MiB); then /health and an unknown-action POST /jobs, each with wrk
# -t2 -c50 -d10s (keep-alive) while 200 connections send their headers a
# byte a second and 20 others hold /jobs handlers waiting for a body that
# trickles in at one byte a second. Prints requests/s, p50/p99 latency, the
# service's CPU per request, and its memory after the load. Starts its own
# dev server and service on free loopback ports; about 60 s.
#
#   bench/service/run.sh        (SERVICE=path/to/temporal-service to override)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/harness.sh"
command -v wrk >/dev/null || harness_die "wrk not found"

IDLE="${IDLE:-10000}"
ulimit -n "$(ulimit -Hn)"  # both ends of the idle connections live here
[[ "$(ulimit -n)" -ge $((IDLE + 300)) ]] || harness_die "ulimit -n $(ulimit -n) is too low for $IDLE connections"

# Starts hold.py MODE COUNT and waits until its connections are up.
hold() {
  local out="$WORK/hold-$1"
  python3 "$HERE/../http/hold.py" "$1" "$SERVICE_PORT" "$2" >"$out" &
  HOLD_PID=$!
  harness_track "$HOLD_PID"
  for _ in $(seq 1 600); do
    grep -q ready "$out" 2>/dev/null && return 0
    kill -0 "$HOLD_PID" 2>/dev/null || harness_die "hold.py $1 failed"
    sleep 0.1
  done
  harness_die "hold.py $1 did not connect in time"
}

harness_start "$WORK/bin"
sleep 2  # let start-up allocations and the worker's first polls settle
echo "service HTTP front (load average at start: $(load_average))"
echo "  idle after start: VmRSS $(kib_to_mib "$(status_field "$SERVICE_PID" VmRSS)"), $(status_field "$SERVICE_PID" Threads) threads, $(fd_count "$SERVICE_PID") descriptors"

hold idle "$IDLE"
sleep 2
echo "  with $IDLE idle connections: VmRSS $(kib_to_mib "$(status_field "$SERVICE_PID" VmRSS)"), $(status_field "$SERVICE_PID" Threads) threads, $(fd_count "$SERVICE_PID") descriptors"
kill "$HOLD_PID"
sleep 2
echo "  after they closed: VmRSS $(kib_to_mib "$(status_field "$SERVICE_PID" VmRSS)"), $(status_field "$SERVICE_PID" Threads) threads"

hold header 200
hold body 20
TRICKLE_PID=$HOLD_PID
sleep 1

# One wrk run against PATH (with lua SCRIPT if given) and its figures.
load() {
  local title="$1" path="$2" script="${3:-}" out="$WORK/wrk.out" before after requests
  before="$(cpu_ticks "$SERVICE_PID")"
  timeout 30 wrk -t2 -c50 -d10s --latency ${script:+-s "$script"} "http://127.0.0.1:$SERVICE_PORT$path" >"$out"
  after="$(cpu_ticks "$SERVICE_PID")"
  requests="$(awk '/requests in/ {print $1}' "$out")"
  echo "$title, 50 keep-alive connections, 200 slow headers, 20 trickling bodies:"
  wrk_summary "$out"
  awk -v t="$((after - before))" -v hz="$CLK_TCK" -v n="$requests" \
    'BEGIN {printf "  service CPU: %.1f us per request (%.2f s for %d requests)\n", t / hz / n * 1e6, t / hz, n}'
}

load "GET /health" /health
load 'POST /jobs {"action":"x"}' /jobs "$HERE/unknown_action.lua"

kill -0 "$TRICKLE_PID" 2>/dev/null || harness_die "the trickling connections ended early"
echo "after the load: VmRSS $(kib_to_mib "$(status_field "$SERVICE_PID" VmRSS)"), VmHWM $(kib_to_mib "$(status_field "$SERVICE_PID" VmHWM)"), $(status_field "$SERVICE_PID" Threads) threads"
echo "load average at end: $(load_average)"
