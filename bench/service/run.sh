#!/usr/bin/env bash
# Load test of the service's HTTP front: /health and an unknown-action
# POST /jobs, each with wrk -t2 -c50 -d10s (keep-alive) while 20 other
# connections hold requests whose body trickles in at one byte a second.
# Prints requests/s, p50/p99 latency, the service's CPU per request, and its
# resident memory idle after start and after the load. Starts its own dev
# server and service on free loopback ports; about 45 s.
#
#   bench/service/run.sh        (SERVICE=path/to/temporal-service to override)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/harness.sh"
command -v wrk >/dev/null || harness_die "wrk not found"

harness_start "$WORK/bin"
sleep 2  # let start-up allocations and the worker's first polls settle
echo "service HTTP front (load average at start: $(load_average))"
echo "  idle after start: VmRSS $(kib_to_mib "$(status_field "$SERVICE_PID" VmRSS)"), $(status_field "$SERVICE_PID" Threads) threads, $(fd_count "$SERVICE_PID") descriptors"

python3 "$HERE/../http/trickle.py" "$SERVICE_PORT" 20 &
TRICKLE_PID=$!
harness_track "$TRICKLE_PID"
sleep 1

# One wrk run against PATH (with lua SCRIPT if given) and its figures.
load() {
  local title="$1" path="$2" script="${3:-}" out="$WORK/wrk.out" before after requests
  before="$(cpu_ticks "$SERVICE_PID")"
  timeout 30 wrk -t2 -c50 -d10s --latency ${script:+-s "$script"} "http://127.0.0.1:$SERVICE_PORT$path" >"$out"
  after="$(cpu_ticks "$SERVICE_PID")"
  requests="$(awk '/requests in/ {print $1}' "$out")"
  echo "$title, 50 keep-alive connections, 20 trickling requests held open:"
  wrk_summary "$out"
  awk -v t="$((after - before))" -v hz="$CLK_TCK" -v n="$requests" \
    'BEGIN {printf "  service CPU: %.1f us per request (%.2f s for %d requests)\n", t / hz / n * 1e6, t / hz, n}'
}

load "GET /health" /health
load 'POST /jobs {"action":"x"}' /jobs "$HERE/unknown_action.lua"

kill -0 "$TRICKLE_PID" 2>/dev/null || harness_die "the trickling connections ended early"
echo "after the load: VmRSS $(kib_to_mib "$(status_field "$SERVICE_PID" VmRSS)"), VmHWM $(kib_to_mib "$(status_field "$SERVICE_PID" VmHWM)"), $(status_field "$SERVICE_PID" Threads) threads"
echo "load average at end: $(load_average)"
