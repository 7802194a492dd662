#!/usr/bin/env bash
# Runs through faults, at scale, with figures and a verdict per case (about 8
# minutes in all): the Temporal server killed and restarted under 50 jobs
# firing every 2 s; the service stopped (SIGTERM) and killed (SIGKILL, with a
# heartbeat timeout) with 20 executors running, then restarted; an executor
# printing 200 MiB; two 25-s network partitions (a proxy that stops
# forwarding) under 10 runs of 30-45 s recipes with a 10-s heartbeat timeout.
# Each case starts its own dev server and service on free loopback ports.
#
#   bench/faults/run.sh [CASE...]   (server-restart service-restart service-kill big-output partition)
#   SERVICE=path/to/temporal-service to choose the binary (default: the build/ tree)
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../service_env.sh
. "$REPO/bench/service_env.sh"
status=0
for c in ${*:-server-restart service-restart service-kill big-output partition}; do
  "$CACHE/tools-venv/bin/python" "$REPO/bench/faults/faults.py" "$c" || status=1
done
exit $status
