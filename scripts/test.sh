#!/usr/bin/env bash
# Builds everything and runs all tests: unit tests, integration tests against a
# real Temporal dev server and, beside them, the tests of label `cluster`
# against a self-hosted Temporal cluster (scripts/cluster.sh; both servers
# started and stopped by the test setup); then, in a clang tree checked by
# AddressSanitizer and UndefinedBehaviorSanitizer, the unit tests again and
# each fuzz target for about 30 s.
#
#   scripts/test.sh                          everything above
#   DRELK_CLUSTER_TESTS=0 scripts/test.sh    everything but the cluster's tests
#   scripts/test.sh --cluster                only the cluster's tests: its own and
#                                            the integration tests run again there
#                                            (docs/cluster.md#the-cluster-tests)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
# Let clones in other folders (CI) reuse this machine's compiler cache.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

case "${1:-}" in
  "") ;;
  --cluster)
    "$ROOT/scripts/setup.sh" --test --cluster
    DRELK_CLUSTER_TESTS=1 cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$ROOT/build" -j"$JOBS"
    exec ctest --test-dir "$ROOT/build" -L cluster --output-on-failure
    ;;
  *) echo "usage: $0 [--cluster]" >&2; exit 2 ;;
esac

CLUSTER_TESTS="${DRELK_CLUSTER_TESTS:-1}"
if [ "$CLUSTER_TESTS" = 1 ]; then "$ROOT/scripts/setup.sh" --test --cluster; else "$ROOT/scripts/setup.sh" --test; fi

# build/ is the one optimised tree, shared with scripts/run.sh (keep the options
# alike); build-check/ serves the checks only.
DRELK_CLUSTER_TESTS=$CLUSTER_TESTS cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$ROOT/build" -j"$JOBS"
ctest --test-dir "$ROOT/build" --output-on-failure -j"$JOBS"

# The checking tree: the unit tests under the sanitizers, then each fuzz
# target for about 30 s from its seeds.
cmake -S "$ROOT" -B "$ROOT/build-check" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELK_SANITIZE=ON \
  -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$ROOT/build-check" --target unit-tests fuzz-targets -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$ROOT/build-check" -L unit --output-on-failure -j"$JOBS"
"$ROOT/fuzz/run.sh" "$ROOT/build-check" -max_total_time=30
