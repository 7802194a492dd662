#!/usr/bin/env bash
# Three service processes share 300 runs (executors of 3 s) on one dev server;
# one is stopped with SIGTERM during the load. Verdict: every run completes
# exactly once, the stopped process's killed attempts finish on the other two,
# and how long after the SIGTERM all runs were done. About two minutes.
#
#   bench/faults/scale_out_stop.sh   (SERVICE=... to override the binary; default build/)
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../service_env.sh
. "$REPO/bench/service_env.sh"
WORK="$(mktemp -d /tmp/drelk-scale-stop.XXXXXX)"
export DRELK_DEVSERVER_DIR="$WORK/devserver"
DEVSERVER="$REPO/tests/integration/devserver.py"
trap 'python3 "$DEVSERVER" stop "$DRELK_DEVSERVER_DIR" >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
python3 "$DEVSERVER" start "$DRELK_DEVSERVER_DIR" >/dev/null
status=0
python3 "$DEVSERVER" run "$DRELK_DEVSERVER_DIR" -- "$CACHE/tools-venv/bin/python" -m pytest -q -s \
  -p no:cacheprovider "$REPO/tests/integration/fault_scale_out_stop.py" >"$WORK/pytest.out" 2>&1 || status=$?
grep -E 'attempts killed|passed|failed|Error' "$WORK/pytest.out" | tail -5
if [[ "$status" -eq 0 ]]; then
  echo "verdict: PASS (killed attempts finished on the other processes)"
else
  tail -40 "$WORK/pytest.out"
  echo "verdict: FAIL"
fi
exit "$status"
