# Sourced by the benchmark scripts that drive the service binary: sets CACHE
# (where scripts/setup.sh keeps its tools), TEMPORAL_CLI, and
# DRELK_SERVICE_BINARY ($SERVICE, else the build/ tree's binary), and stops
# when there is no binary. The caller sets REPO.
CACHE="${DRELK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/drelk-scheduler}"
export DRELK_SERVICE_BINARY="${SERVICE:-$REPO/build/temporal-service/temporal-service}"
export TEMPORAL_CLI="${TEMPORAL_CLI:-$CACHE/tools-venv/bin/temporal}"
[[ -x "$DRELK_SERVICE_BINARY" ]] || { echo "no service binary at $DRELK_SERVICE_BINARY (see docs/benchmarks.md)" >&2; exit 1; }
