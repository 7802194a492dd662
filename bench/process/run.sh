#!/usr/bin/env bash
# Child start cost: prints the time to start and reap /bin/true through the
# runner's spawn and through glibc's posix_spawn, side by side.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD:-$ROOT/build-bench}"
BIN="$BUILD/bench/process/spawn_bench"
[[ -x "$BIN" ]] || { echo "build $BIN first: cmake --build $BUILD --target spawn_bench" >&2; exit 1; }
"$BIN" --benchmark_repetitions="${REPETITIONS:-5}" --benchmark_report_aggregates_only=true \
  --benchmark_min_time="${MIN_TIME:-0.5}" "$@"
