#!/usr/bin/env bash
# The S3 store beside the local store, without Temporal: 1 GiB (GIB=1) written
# through each store's writer (wall, CPU, bytes kept), then the tail of that
# log read 50 times. Starts its own SeaweedFS (scripts/s3.sh) on free loopback
# ports and stops it.
#
#   bench/s3/run.sh   (build with -DDRELK_BENCH=ON first: cmake --build build-bench)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BENCH="${BENCH:-$HERE/../../build-bench/bench/s3/s3_store_bench}"
S3="$HERE/../../scripts/s3.sh"
[ -x "$BENCH" ] || { echo "no $BENCH: configure with -DDRELK_BENCH=ON and build s3_store_bench" >&2; exit 2; }
WORK="$(mktemp -d)"
trap '"$S3" stop "$WORK/s3"; rm -rf "$WORK"' EXIT
"$S3" start "$WORK/s3" >/dev/null
echo "run output stores (load average at start: $(cut -d' ' -f1-3 /proc/loadavg))"
"$S3" run "$WORK/s3" -- "$BENCH" "${GIB:-1}" | sed 's/^/  /'
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
