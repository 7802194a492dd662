#!/usr/bin/env bash
# A soak of several minutes through service stops, service kills and server
# kills while clients create, list and run_now; prints counts and a verdict.
#
#   bench/soak/run.sh [SECONDS] [CLIENTS]     (default 240 s, 3 clients)
#   SERVICE=path/to/temporal-service to choose the binary (default: the build/ tree)
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../service_env.sh
. "$REPO/bench/service_env.sh"
exec "$CACHE/tools-venv/bin/python" "$REPO/bench/soak/soak.py" "$@"
