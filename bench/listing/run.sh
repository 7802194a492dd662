#!/usr/bin/env bash
# The service's list and run_now actions against a dev server holding many job
# schedules. List latency (median of ten calls), completeness and the dev
# server's CPU per listing at 1,000 and 10,000 jobs (50,000 if asked), answered
# from the server's pages and, with FORMER_SERVICE (a binary built from a
# commit before the former way left the product, e.g. e7da698, which
# describes every job under DRELK_LIST_DESCRIBE_ALL=1), that way on the same
# server;
# twenty listings of 1,000 at once; a fresh service's first listing at the
# largest size (a restart); then run_now requests/s with wrk -t2 -c50
# -d10s for one existing job, with the largest number of jobs present (each
# call starts a run of its own; the executor sleeps 3 s).
# Starts its own dev server and services on free loopback ports; about 10 minutes
# with 10,000 jobs.
#
#   bench/listing/run.sh [SIZE...]   (default 1000 10000; SERVICE=... to override;
#                                     BENCH_SETTINGS=1: every job with every setting;
#                                     FORMER_SERVICE=old/temporal-service: compare)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../service/harness.sh"
command -v wrk >/dev/null || harness_die "wrk not found"
SIZES="${*:-1000 10000}"
LARGEST="$(tr ' ' '\n' <<<"$SIZES" | sort -n | tail -n 1)"

RECIPE="$WORK/recipe.yaml"
echo "steps: []" >"$RECIPE"
harness_write_executor "$WORK/bin" 'sleep 3; echo ok'
harness_start "$WORK/bin"

# The same listing done the former way, every job described, by an older
# binary beside this one (FORMER_SERVICE); port 0: not compared.
FORMER_PORT=0
if [[ -n "${FORMER_SERVICE:-}" ]]; then
  FORMER_PORT="$(harness_free_port)"
  PATH="$WORK/bin:$PATH" PORT="$FORMER_PORT" TEMPORAL_ADDRESS="$TEMPORAL_ADDRESS" DRELK_LIST_DESCRIBE_ALL=1 \
    "$FORMER_SERVICE" >"$WORK/former.out" 2>"$WORK/former.err" &
  harness_track $!
  harness_wait_health $! "$FORMER_PORT" "$WORK/former.err"
fi

echo "service list and run_now (load average at start: $(load_average))"
PATH="$WORK/bin:$PATH" SERVICE="$SERVICE" TEMPORAL_ADDRESS="$TEMPORAL_ADDRESS" FRESH_PORT="$(harness_free_port)" \
  FRESH_ERR="$WORK/fresh.err" timeout 3600 python3 "$HERE/listing.py" "$SERVICE_PORT" "$WORK/service.err" \
  "$FORMER_PORT" "$WORK/former.err" "$RECIPE" "$DEV_PID" $SIZES | sed 's/^/  /'
echo "  load average after listing: $(load_average)"

out="$WORK/wrk.out"
before="$(grep -c 'Manual execution started' "$WORK/service.err" || true)"
timeout 30 wrk -t2 -c50 -d10s --latency -s "$HERE/run_now.lua" "http://127.0.0.1:$SERVICE_PORT/jobs" >"$out"
echo "POST /jobs run_now, 50 keep-alive connections, $LARGEST job schedules present:"
wrk_summary "$out"
grep -E '^(answers|failed answer):' "$out" | sed 's/^/  /'
runs="$(grep 'Manual execution started' "$WORK/service.err" | tail -n +"$((before + 1))" | sed 's/.*workflow: //' | sort -u | wc -l)"
echo "  distinct runs started: $runs (one per successful answer)"
echo "load average at end: $(load_average)"
