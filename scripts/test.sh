#!/usr/bin/env bash
# Builds everything and runs all tests: unit tests, integration tests against a
# real Temporal dev server (started and stopped by the test setup), and the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
JOBS="${JOBS:-$(nproc)}"
# Let clones in other folders (CI) reuse this machine's compiler cache.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

# build/ is the one optimised tree, shared with scripts/run.sh (keep the options
# alike); build-asan/ serves the tests only.
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$ROOT/build" -j"$JOBS"
ctest --test-dir "$ROOT/build" --output-on-failure -j"$JOBS"

cmake -S "$ROOT" -B "$ROOT/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELK_SANITIZE=ON >/dev/null
cmake --build "$ROOT/build-asan" --target unit-tests -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$ROOT/build-asan" -L unit --output-on-failure -j"$JOBS"
