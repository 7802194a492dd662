#!/usr/bin/env bash
# A soak of several minutes through service stops, service kills and server
# kills while clients create, list and run_now; prints counts and a verdict.
#
#   bench/soak/run.sh [SECONDS] [CLIENTS]     (default 240 s, 3 clients)
#   SERVICE=path/to/temporal-service to choose the binary (default: the build/ tree)
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
CACHE="${DRELK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/drelk-scheduler}"
export DRELK_SERVICE_BINARY="${SERVICE:-$REPO/build/temporal-service/temporal-service}"
export TEMPORAL_CLI="${TEMPORAL_CLI:-$CACHE/tools-venv/bin/temporal}"
[[ -x "$DRELK_SERVICE_BINARY" ]] || { echo "no service binary at $DRELK_SERVICE_BINARY (see README: Benchmarks)" >&2; exit 1; }
exec "$CACHE/tools-venv/bin/python" "$REPO/bench/soak/soak.py" "$@"
