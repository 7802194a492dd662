#!/usr/bin/env bash
# The service on a self-hosted Temporal cluster (scripts/cluster.sh: PostgreSQL,
# history, matching, worker and two frontends; the service given both) beside
# the same service on the dev server, one backend after the other:
#  (a) RUNS runs of a trivial executor started at once by worker_bench:
#      completed runs/s, the service's CPU per run, the Temporal side's CPU per run;
#  (b) the listing of 1,000 jobs: median of 5 list calls, and 20 listings at once
#      (the cluster's visibility rate limit, 10 calls/s per frontend, applies);
#  (c) run_now requests/s, wrk -t2 -c50 -d10s on one job.
# Ends with the figures side by side. The cluster is its own (ports from 21233,
# pg cluster `drelkbench`, fresh each run) and is stopped at the end; about 10
# minutes once the Temporal server is built.
#
#   bench/cluster/run.sh [RUNS]   (default 1000; SERVICE=..., WORKER_BENCH=... as bench/worker)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../service/harness.sh"
command -v wrk >/dev/null || harness_die "wrk not found"
RUNS="${1:-1000}"
LIST_JOBS=1000
CLIENTS=20
WORKER_BENCH="${WORKER_BENCH:-$HARNESS_REPO/build-bench/bench/worker/worker_bench}"
[[ -x "$WORKER_BENCH" ]] || harness_die "build the worker_bench target into build-bench first, or set WORKER_BENCH"

export DRELK_CLUSTER_DIR="$WORK/cluster" DRELK_CLUSTER_PORT=21233 DRELK_CLUSTER_PG=drelkbench DRELK_CLUSTER_PG_PORT=55452
CLUSTER="$HARNESS_REPO/scripts/cluster.sh"
cleanup() {
  harness_stop_service
  "$CLUSTER" stop >/dev/null 2>&1 || true
  harness_cleanup
}
trap cleanup EXIT

RECIPE="$WORK/recipe.yaml"
echo "steps: []" >"$RECIPE"
declare -A FIG

# The Temporal side's pids: the dev server, or the cluster's five processes and
# every PostgreSQL process of its pg cluster.
temporal_pids() {
  if [[ $1 == dev ]]; then
    echo "$DEV_PID"
    return
  fi
  local postmaster
  "$CLUSTER" status | sed -n 's/.* pid=\([0-9]*\).*/\1/p'
  postmaster="$("$CLUSTER" status | sed -n 's/^postgres pid=\([0-9]*\).*/\1/p')"
  [[ -n $postmaster ]] && pgrep -P "$postmaster" || true
}
ticks_of() { local t=0 p; for p in "$@"; do t=$((t + $(cpu_ticks "$p" 2>/dev/null || echo 0))); done; echo "$t"; }

bench_backend() { # dev|cluster
  local backend=$1
  if [[ $backend == dev ]]; then
    harness_start_devserver
  else
    local out
    out="$("$CLUSTER" start --fresh)" || harness_die "the cluster did not start"
    TEMPORAL_ADDRESS="${out##*TEMPORAL_ADDRESS=}"
  fi
  echo "== $backend: TEMPORAL_ADDRESS=$TEMPORAL_ADDRESS (load average $(load_average))"
  harness_write_executor "$WORK/bin" 'echo ok'
  harness_start_service "$WORK/bin"
  sleep 2

  # (a) runs
  local pids service_before temporal_before began ended
  mapfile -t pids < <(temporal_pids "$backend")
  service_before="$(cpu_ticks "$SERVICE_PID")"
  temporal_before="$(ticks_of "${pids[@]}")"
  began="$(date +%s.%N)"
  timeout 600 "$WORKER_BENCH" "$TEMPORAL_ADDRESS" "$RUNS" "$RECIPE" 540 >"$WORK/$backend-runs.out" || true
  ended="$(date +%s.%N)"
  mapfile -t pids < <(temporal_pids "$backend")   # PostgreSQL backends come and go
  echo "(a) $RUNS runs of a trivial executor:"
  grep -Ev '^[0-9]{4}/' "$WORK/$backend-runs.out" || true
  FIG[$backend.runs]="$(awk '/completed runs\/s:/ {print $3}' "$WORK/$backend-runs.out")"
  FIG[$backend.svc_cpu]="$(awk -v t=$(($(cpu_ticks "$SERVICE_PID") - service_before)) -v hz="$CLK_TCK" -v n="$RUNS" \
    'BEGIN {printf "%.2f", t / hz / n * 1000}')"
  FIG[$backend.tmp_cpu]="$(awk -v t=$(($(ticks_of "${pids[@]}") - temporal_before)) -v hz="$CLK_TCK" -v n="$RUNS" \
    'BEGIN {printf "%.2f", t / hz / n * 1000}')"
  echo "  service CPU per run: ${FIG[$backend.svc_cpu]} ms; Temporal side CPU per run: ${FIG[$backend.tmp_cpu]} ms" \
    "(wall $(awk -v a="$began" -v b="$ended" 'BEGIN {printf "%.1f", b - a}') s)"

  # (b) listing; the executor sleeps 3 s (each run_now below starts a run of its own)
  harness_write_executor "$WORK/bin" 'sleep 3; echo ok'
  echo "(b) listing of $LIST_JOBS jobs:"
  timeout 900 python3 "$HERE/listing.py" "$SERVICE_PORT" "$WORK/service.err" "$RECIPE" "$LIST_JOBS" "$CLIENTS" \
    >"$WORK/$backend-list.out" || true
  grep -v '^figures:' "$WORK/$backend-list.out" | sed 's/^/  /'
  read -r FIG[$backend.list] FIG[$backend.list20] FIG[$backend.listok] \
    < <(sed -n 's/^figures: //p' "$WORK/$backend-list.out")

  # (c) run_now
  timeout 30 wrk -t2 -c50 -d10s --latency -s "$HERE/../listing/run_now.lua" \
    "http://127.0.0.1:$SERVICE_PORT/jobs" >"$WORK/$backend-wrk.out"
  echo "(c) run_now, 50 keep-alive connections:"
  wrk_summary "$WORK/$backend-wrk.out"
  grep -E '^(answers|failed answer):' "$WORK/$backend-wrk.out" | sed 's/^/  /'
  FIG[$backend.run_now]="$(awk '/^Requests\/sec:/ {print $2}' "$WORK/$backend-wrk.out")"

  harness_stop_service
  if [[ $backend == dev ]]; then
    python3 "$HARNESS_REPO/tests/integration/devserver.py" stop "$WORK/devserver" >/dev/null
  else
    "$CLUSTER" stop 2>/dev/null
  fi
}

bench_backend dev
bench_backend cluster

ms() { awk -v s="$1" 'BEGIN {if (s == "nan" || s == "") print "-"; else printf "%.0f ms", s * 1000}'; }
echo
echo "side by side                              dev server      cluster"
printf '%-40s %-15s %s\n' "completed runs/s ($RUNS runs)" "${FIG[dev.runs]:--}" "${FIG[cluster.runs]:--}"
printf '%-40s %-15s %s\n' "service CPU per run" "${FIG[dev.svc_cpu]} ms" "${FIG[cluster.svc_cpu]} ms"
printf '%-40s %-15s %s\n' "Temporal side CPU per run" "${FIG[dev.tmp_cpu]} ms" "${FIG[cluster.tmp_cpu]} ms"
printf '%-40s %-15s %s\n' "list of $LIST_JOBS jobs, median" "$(ms "${FIG[dev.list]:-}")" "$(ms "${FIG[cluster.list]:-}")"
printf '%-40s %-15s %s\n' "$CLIENTS listings at once, all answered in" "$(ms "${FIG[dev.list20]:-}")" \
  "$(ms "${FIG[cluster.list20]:-}")"
printf '%-40s %-15s %s\n' "  every listing complete" "${FIG[dev.listok]:-0}" "${FIG[cluster.listok]:-0}"
printf '%-40s %-15s %s\n' "run_now requests/s" "${FIG[dev.run_now]:--}" "${FIG[cluster.run_now]:--}"
