#!/usr/bin/env bash
# The history action for a job with many runs: latency of its first page of 20
# and of 100 runs (median and slowest of CALLS calls each), and of the page
# after the first one of 100. The runs are real scheduled runs of the job: a
# backfill of its every-second schedule over RUNS seconds, executed by the
# service's worker with a trivial executor, all closed before the figures are
# taken (each closed run's close event is read for the page it shows on).
# Starts its own dev server and service on free loopback ports; about 3 minutes.
#
#   bench/history/run.sh   (RUNS=1000 CALLS=10; SERVICE=... to override the binary)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../service/harness.sh"
RUNS="${RUNS:-1000}"
CALLS="${CALLS:-10}"
JOB=bench-history

RECIPE="$WORK/recipe.yaml"
echo "steps: []" >"$RECIPE"
harness_write_executor "$WORK/bin" 'echo "session-$1"'
harness_start "$WORK/bin"
cli() { "$TEMPORAL_CLI" "$@" --address "$TEMPORAL_ADDRESS"; }
jobs() { curl -sf "http://127.0.0.1:$SERVICE_PORT/jobs" -d "$1"; }

echo "history of one job with $RUNS runs (load average at start: $(load_average))"
jobs "{\"action\":\"create\",\"job_id\":\"$JOB\",\"cron\":\"* * * * * * *\",\"recipe_path\":\"$RECIPE\"}" >/dev/null
jobs "{\"action\":\"pause\",\"job_id\":\"$JOB\"}" >/dev/null
# A paused schedule still runs its backfills; 500 at a time stays within the
# scheduler's buffer.
start=1767225600  # 2026-01-01T00:00:00Z
for ((from = 0; from < RUNS; from += 500)); do
  to=$((from + 500 < RUNS ? from + 500 : RUNS))
  cli schedule backfill --schedule-id "drelk-job-$JOB" --overlap-policy AllowAll \
    --start-time "$(date -u -d "@$((start + from))" +%FT%TZ)" \
    --end-time "$(date -u -d "@$((start + to - 1))" +%FT%TZ)" >/dev/null
done
query="TemporalScheduledById = \"drelk-job-$JOB\""
count() { cli workflow count --query "$query${1:+ AND $1}" | awk '{print $2}'; }
for ((i = 0; i < 600; i++)); do
  [[ "$(count)" -ge "$RUNS" && "$(count 'ExecutionStatus = "Running"')" == 0 ]] && break
  sleep 1
done
echo "  runs on the server: $(count), still running: $(count 'ExecutionStatus = "Running"')"

timeout 300 python3 "$HERE/history.py" "$SERVICE_PORT" "$JOB" "$CALLS" | sed 's/^/  /'
echo "  service CPU over the whole run: $(ticks_to_seconds "$(cpu_ticks "$SERVICE_PID")") s"
echo "load average at end: $(load_average)"
