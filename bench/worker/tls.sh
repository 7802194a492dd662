#!/usr/bin/env bash
# The cost of TLS per call: call_bench (our client, DescribeNamespace) against
# one dev server reached four ways: directly, through nginx in plain HTTP/2,
# through nginx with TLS, and through nginx with mutual TLS. The two proxied
# plain/TLS rows differ only by TLS. About a minute.
#
#   bench/worker/tls.sh [CALLS]   (default 3000; CALL_BENCH=... to override the binary)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/../.." && pwd)"
CALL_BENCH="${CALL_BENCH:-$REPO/build-bench/bench/worker/call_bench}"
[[ -x "$CALL_BENCH" ]] || { echo "tls.sh: build the call_bench target into build-bench first, or set CALL_BENCH" >&2; exit 1; }
export TEMPORAL_CLI="${TEMPORAL_CLI:-$HOME/.cache/drelk-scheduler/tools-venv/bin/temporal}"
exec python3 "$HERE/tls_cost.py" "$CALL_BENCH" "${1:-3000}"
