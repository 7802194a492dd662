#!/usr/bin/env bash
# A soak of several minutes through service stops, service kills and server
# kills while clients create, list and run_now; prints counts and a verdict.
#
#   bench/soak/run.sh [SECONDS] [CLIENTS]     (default 240 s, 3 clients)
#   SERVICE=path/to/temporal-service to choose the binary (default: the build/ tree)
#   NOTIFY=1 to make the jobs with notify_on "always" to a real webhook receiver:
#     after the drain it waits for every run's event (NOTIFY_WAIT seconds at
#     most, default at least 600) and prints per outcome the runs closed, events
#     delivered, duplicates, missing and bad signatures, with a second verdict
#   LOGS=1 to read back every attempt of every closed run with `logs` (both
#     streams, retried runs) and parse every file of the local store;
#     LOG_STORE=s3 the same on the shared S3 store (scripts/s3.sh)
#   LATESLOW=1 (with NOTIFY) for late_after/slow_after on every job, the
#     service down 8 s at each stop and kill: every run.late and run.slow
#     expected must be delivered, with delay figures
#   CHAINS=1 for a chain of three jobs (every 10 s, each after the one
#     before): no chained run lost, none doubled
#   (see soak.py's docstring for what each checks)
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../service_env.sh
. "$REPO/bench/service_env.sh"
exec "$CACHE/tools-venv/bin/python" "$REPO/bench/soak/soak.py" "$@"
