#!/usr/bin/env bash
# The service's list and run_now actions against a dev server holding many job
# schedules: list latency (median of a few calls) with 10, 100 and 1,000 jobs,
# then run_now requests/s with wrk -t2 -c50 -d10s for one existing job. Runs
# are named by the second they start in, so all calls within one second after
# the first hit the "already running" path; the executor sleeps 3 s to keep it
# so. Starts its own dev server and service on free loopback ports; about 3 minutes.
#
#   bench/listing/run.sh [SIZE...]   (default 10 100 1000; SERVICE=... to override)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../service/harness.sh"
command -v wrk >/dev/null || harness_die "wrk not found"
SIZES="${*:-10 100 1000}"
LARGEST="$(tr ' ' '\n' <<<"$SIZES" | sort -n | tail -n 1)"

RECIPE="$WORK/recipe.yaml"
echo "steps: []" >"$RECIPE"
harness_write_executor "$WORK/bin" 'sleep 3; echo ok'
harness_start "$WORK/bin"
echo "service list and run_now (load average at start: $(load_average))"
timeout 280 python3 "$HERE/listing.py" "$SERVICE_PORT" "$RECIPE" $SIZES | sed 's/^/  /'
echo "  load average after listing: $(load_average)"

out="$WORK/wrk.out"
before="$(grep -c 'Manual execution started' "$WORK/service.err" || true)"
timeout 30 wrk -t2 -c50 -d10s --latency -s "$HERE/run_now.lua" "http://127.0.0.1:$SERVICE_PORT/jobs" >"$out"
echo "POST /jobs run_now, 50 keep-alive connections, $LARGEST job schedules present:"
wrk_summary "$out"
grep -E '^(answers|failed answer):' "$out" | sed 's/^/  /'
runs="$(grep 'Manual execution started' "$WORK/service.err" | tail -n +"$((before + 1))" | sed 's/.*workflow: //' | sort -u | wc -l)"
echo "  distinct runs started: $runs (one per second at most)"
echo "load average at end: $(load_average)"
