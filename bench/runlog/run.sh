#!/usr/bin/env bash
# What keeping run output costs, side by side in one run on one dev server:
#  (a) ROUNDS rounds, alternating: an executor writing 1 GiB to standard output
#      as fast as it can, captured to the local store, against the same
#      executor with its output sent to a file by the shell (`exec >file`):
#      the attempt's time (start to end, as its log records it), the
#      service's CPU per GiB, and the growth of its peak RSS;
#  (b) TRIVIAL runs of a trivial executor with capture on, then with it off
#      (DRELK_LOG_DIR=off, the service restarted): service CPU per run.
# Starts its own dev server and service on free loopback ports.
#
#   bench/runlog/run.sh   (ROUNDS=3 TRIVIAL=200; ROUNDS=0 runs (b) only; SERVICE=... to override the binary)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SERVICE="${SERVICE:-$HERE/../../build/temporal-service/temporal-service}"
source "$HERE/../service/harness.sh"
ROUNDS="${ROUNDS:-3}"
TRIVIAL="${TRIVIAL:-200}"

echo "steps: []" >"$WORK/recipe.yaml"
harness_write_executor "$WORK/bin" 'exec sh "$(dirname "$0")/body.sh" "$@"'
export DRELK_LOG_DIR="$WORK/logs"
harness_start "$WORK/bin"
export TEMPORAL_ADDRESS
echo "run output capture (load average at start: $(load_average))"
if [[ "$ROUNDS" != 0 ]]; then
  timeout 1800 python3 "$HERE/runlog.py" big "$SERVICE_PORT" "$SERVICE_PID" "$WORK" "$ROUNDS" | sed 's/^/  /'
fi
timeout 900 python3 "$HERE/runlog.py" trivial "$SERVICE_PORT" "$SERVICE_PID" "$WORK" "$TRIVIAL" on | sed 's/^/  /'
harness_stop_service
export DRELK_LOG_DIR=off
harness_start_service "$WORK/bin"
timeout 900 python3 "$HERE/runlog.py" trivial "$SERVICE_PORT" "$SERVICE_PID" "$WORK" "$TRIVIAL" off | sed 's/^/  /'
echo "load average at end: $(load_average)"
