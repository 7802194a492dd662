#!/usr/bin/env bash
# Long fuzzing run: every fuzz target for RUNS inputs (default 2,500,000, so
# at least 10 million in all), from the seeds and the corpus earlier runs
# grew. Prints inputs, coverage and crashes per target; builds the fuzz
# targets in the clang checking tree (build-check) first when needed. Exit
# status 1 when anything crashed.
#
#   bench/fuzz/run.sh [RUNS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
RUNS="${1:-2500000}"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
cmake -S "$ROOT" -B "$ROOT/build-check" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELK_SANITIZE=ON \
  -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$ROOT/build-check" --target fuzz-targets -j"$(nproc)" >/dev/null
start=$SECONDS
status=0
"$ROOT/fuzz/run.sh" "$ROOT/build-check" -runs="$RUNS" || status=$?
echo "wall time: $((SECONDS - start)) s"
exit "$status"
