#!/usr/bin/env bash
# Scale-out on one Temporal server: RUNS runs of a trivial executor (echo ok)
# through one, two and three service processes polling the same task queue,
# each set against a fresh dev server. Prints, for each, completed runs/s
# (worker_bench's figure), the services' CPU per run (user+sys of all of them,
# divided by the runs) and the dev server's CPU per run beside it, and how the
# runs spread over the processes. A few minutes.
#
#   bench/worker/scale.sh [RUNS]   (default 1000; SERVICE=..., WORKER_BENCH=... to override binaries)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../service/harness.sh"
RUNS="${1:-1000}"
WORKER_BENCH="${WORKER_BENCH:-$HARNESS_REPO/build-bench/bench/worker/worker_bench}"
[[ -x "$WORKER_BENCH" ]] || harness_die "build the worker_bench target into build-bench first, or set WORKER_BENCH"
[[ -x "$SERVICE" ]] || harness_die "build the temporal-service target into build-bench first, or set SERVICE"

RECIPE="$WORK/recipe.yaml"
echo "steps: []" >"$RECIPE"
# Each executor notes which service ran it.
harness_write_executor "$WORK/bin" "echo \$PPID >>'$WORK/executions'; echo ok"
PIDS=()

stop_services() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
trap 'stop_services; harness_cleanup' EXIT

start_services() {
  local n="$1" i port pid
  for ((i = 0; i < n; i++)); do
    port="$(harness_free_port)"
    PATH="$WORK/bin:$PATH" PORT="$port" TEMPORAL_ADDRESS="$TEMPORAL_ADDRESS" \
      "$SERVICE" >"$WORK/service$i.out" 2>"$WORK/service$i.err" &
    pid=$!
    PIDS+=("$pid")
    harness_wait_health "$pid" "$port" "$WORK/service$i.err"
  done
}

echo "scale-out: $RUNS runs of a trivial executor per row (load average at start: $(load_average))"
for n in 1 2 3; do
  harness_start_devserver
  start_services "$n"
  sleep 2
  : >"$WORK/executions"
  before=0
  for pid in "${PIDS[@]}"; do before=$((before + $(cpu_ticks "$pid"))); done
  dev_before="$(cpu_ticks "$DEV_PID")"
  status=0
  timeout 400 "$WORKER_BENCH" "$TEMPORAL_ADDRESS" "$RUNS" "$RECIPE" 360 >"$WORK/bench$n.out" || status=$?
  after=0
  for pid in "${PIDS[@]}"; do after=$((after + $(cpu_ticks "$pid"))); done
  dev_after="$(cpu_ticks "$DEV_PID")"
  echo "$n process(es):"
  grep -Ev '^[0-9]{4}/' "$WORK/bench$n.out" | sed 's/^/  /' || true
  [[ "$status" -eq 0 ]] || echo "  (not every run completed)"
  awk -v s="$((after - before))" -v d="$((dev_after - dev_before))" -v hz="$CLK_TCK" -v n="$RUNS" 'BEGIN {
    printf "  services CPU: %.2f ms per run (all processes); dev server CPU: %.2f ms per run\n", s / hz / n * 1000, d / hz / n * 1000 }'
  echo "  runs per process: $(sort "$WORK/executions" | uniq -c | awk '{printf "%s%s", sep, $1; sep=", "}')"
  echo "  load average: $(load_average)"
  stop_services
done
