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
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../service_env.sh
. "$REPO/bench/service_env.sh"
exec "$CACHE/tools-venv/bin/python" "$REPO/bench/soak/soak.py" "$@"
