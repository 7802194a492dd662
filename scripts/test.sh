#!/usr/bin/env bash
# Builds everything and runs all tests: unit tests, integration tests against a
# real Temporal dev server (started and stopped by the test setup), and the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and each
# fuzz target for about 30 s (clang, ASan and UBSan).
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

# Fuzz targets: a clang tree of their own; each runs about 30 s from its seeds.
cmake -S "$ROOT" -B "$ROOT/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELK_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$ROOT/build-fuzz" --target fuzz-targets -j"$JOBS"
"$ROOT/fuzz/run.sh" "$ROOT/build-fuzz" -max_total_time=30
