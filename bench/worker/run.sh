#!/usr/bin/env bash
# The service's worker under load, driven by worker_bench (a client that starts
# many DrelkJobWorkflow runs at once and waits for all of them to close):
#  (a) RUNS runs of a trivial executor: wall time, completed runs/s, the
#      service's CPU per run, and the dev server's CPU beside it (the dev
#      server, SQLite with one connection, is expected to be the limit);
#  (b) RUNS executors that sleep SLEEP_SECONDS s, started at once: do all complete, the
#      heartbeat calls per run (the running attempts' cancellation checks), peak
#      memory and threads, and descriptors and threads before and after (leaks).
# Starts its own dev server and service on free loopback ports; about 2 minutes.
#
#   bench/worker/run.sh [RUNS]   (default 1000; SERVICE=..., WORKER_BENCH=... to override binaries)
#
# SLEEP_SECONDS (default 5) sets the sleep of (b). The dev server hands out runs
# more slowly than 1,000 per 5 s, so fewer executors overlap than were started;
# a sleep longer than the whole start phase (60) makes all of them overlap.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../service/harness.sh"
RUNS="${1:-1000}"
SLEEP_SECONDS="${SLEEP_SECONDS:-5}"
WORKER_BENCH="${WORKER_BENCH:-$HARNESS_REPO/build-bench/bench/worker/worker_bench}"
[[ -x "$WORKER_BENCH" ]] || harness_die "build the worker_bench target into build-bench first, or set WORKER_BENCH"

RECIPE="$WORK/recipe.yaml"
echo "steps: []" >"$RECIPE"
harness_write_executor "$WORK/bin" 'echo ok'
METRICS_PORT="$(harness_free_port)"
export METRICS_PORT
harness_start "$WORK/bin"
sleep 2
echo "service worker (load average at start: $(load_average))"
echo "  idle after start: VmRSS $(kib_to_mib "$(status_field "$SERVICE_PID" VmRSS)"), $(status_field "$SERVICE_PID" Threads) threads, $(fd_count "$SERVICE_PID") descriptors"

# The heartbeat calls (each running attempt's cancellation checks) the service
# has made so far, from its metrics.
heartbeat_calls() {
  curl -sf --max-time 5 "http://127.0.0.1:$METRICS_PORT/metrics" |
    awk '$1 == "drelk_temporal_request_duration_seconds_count{method=\"RecordActivityTaskHeartbeat\"}" {n = $2} END {print n + 0}'
}

# Runs worker_bench for RUNS runs, printing its figures and both servers' CPU.
drive() {
  local service_before dev_before service_ticks dev_ticks began ended status=0
  service_before="$(cpu_ticks "$SERVICE_PID")"
  dev_before="$(cpu_ticks "$DEV_PID")"
  began="$(date +%s.%N)"
  timeout 280 "$WORKER_BENCH" "$TEMPORAL_ADDRESS" "$RUNS" "$RECIPE" 240 >"$WORK/bench.out" || status=$?
  ended="$(date +%s.%N)"
  grep -Ev '^[0-9]{4}/' "$WORK/bench.out" || true  # figures only, not the client's log line
  service_ticks=$(($(cpu_ticks "$SERVICE_PID") - service_before))
  dev_ticks=$(($(cpu_ticks "$DEV_PID") - dev_before))
  # Share of one core over the whole drive: near 100% (or more) marks the limit.
  awk -v s="$service_ticks" -v d="$dev_ticks" -v hz="$CLK_TCK" -v n="$RUNS" -v w="$(awk -v a="$began" -v b="$ended" 'BEGIN {print b - a}')" 'BEGIN {
    printf "  service CPU: %.2f s, %.2f ms per run, %.0f%% of one core over %.1f s\n", s / hz, s / hz / n * 1000, s / hz / w * 100, w
    printf "  dev server CPU: %.2f s, %.2f ms per run, %.0f%% of one core\n", d / hz, d / hz / n * 1000, d / hz / w * 100 }'
  echo "  load average after: $(load_average)"
  return "$status"
}

echo "(a) $RUNS runs of a trivial executor (echo ok):"
drive || echo "  (not every run completed)"

# (b) One more sh and one sleep per run; the executor is looked up at each run,
# so replacing the file switches every later run to it.
harness_write_executor "$WORK/bin" "sleep $SLEEP_SECONDS; echo ok"
sleep 2
fds_before="$(fd_count "$SERVICE_PID")"
threads_before="$(status_field "$SERVICE_PID" Threads)"
python3 "$HERE/sample.py" "$SERVICE_PID" 0.25 >"$WORK/sample.out" &
SAMPLER_PID=$!
harness_track "$SAMPLER_PID"
echo "(b) $RUNS executors that sleep $SLEEP_SECONDS s, started at once:"
beats_before="$(heartbeat_calls)"
drive || echo "  (not every run completed)"
awk -v n="$(($(heartbeat_calls) - beats_before))" -v r="$RUNS" \
  'BEGIN {printf "  heartbeat calls: %d, %.1f per run\n", n, n / r}'
kill -TERM "$SAMPLER_PID"
wait "$SAMPLER_PID" || true
cat "$WORK/sample.out"

# Task threads end shortly after their run closes; give them a moment.
for _ in $(seq 1 50); do
  [[ "$(status_field "$SERVICE_PID" Threads)" -le "$threads_before" ]] && break
  sleep 0.2
done
echo "  descriptors: $fds_before before, $(fd_count "$SERVICE_PID") after"
echo "  threads: $threads_before before, $(status_field "$SERVICE_PID" Threads) after"
echo "  after the load: VmRSS $(kib_to_mib "$(status_field "$SERVICE_PID" VmRSS)"), VmHWM $(kib_to_mib "$(status_field "$SERVICE_PID" VmHWM)")"
echo "load average at end: $(load_average)"
