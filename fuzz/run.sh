#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build tree from its seeds, one after the
# other, and prints for each the inputs run, the coverage reached and the
# crashes found. Exit status 1 when any target crashed.
#
#   fuzz/run.sh BUILD_DIR -max_total_time=30     (CI: about 30 s each)
#   fuzz/run.sh BUILD_DIR -runs=2500000          (bench/fuzz/run.sh)
#
# The corpus each target grows is kept in BUILD_DIR/fuzz-corpus/TARGET; crash
# inputs go to BUILD_DIR/fuzz-crashes/.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${1:?usage: fuzz/run.sh BUILD_DIR LIBFUZZER_OPTION...}"
shift
BIN="$BUILD/fuzz"
[[ -x "$BIN/fuzz_seeds" ]] || { echo "fuzz/run.sh: build the fuzz-targets target in $BUILD first" >&2; exit 2; }

SEEDS="$BUILD/fuzz-seeds"
rm -rf "$SEEDS"
mkdir -p "$SEEDS" "$BUILD/fuzz-crashes"
cp -r "$HERE/corpus/." "$SEEDS/"
"$BIN/fuzz_seeds" "$SEEDS"

crashed=0
total=0
printf '%-20s %12s %8s %8s %8s\n' target inputs cov features crashes
for target in http_request json_request access_file notify_file s3_answer payload workflow_task; do
  corpus="$BUILD/fuzz-corpus/$target"
  log="$BUILD/fuzz-$target.log"
  mkdir -p "$corpus"
  status=0
  "$BIN/fuzz_$target" "$corpus" "$SEEDS/$target" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD/fuzz-crashes/$target-" "$@" >"$log" 2>&1 || status=$?
  runs="$(awk '/^stat::number_of_executed_units/ {print $NF}' "$log" | tail -n 1)"
  cov="$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | awk '{print $2}')"
  ft="$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | awk '{print $2}')"
  crashes=0
  if [[ "$status" -ne 0 ]]; then
    crashes=1
    crashed=1
  fi
  printf '%-20s %12s %8s %8s %8s\n' "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$crashes"
  total=$((total + ${runs:-0}))
  if [[ "$crashes" -ne 0 ]]; then
    echo "  exit status $status; the report:" >&2
    grep -E -A25 '^==[0-9]+==ERROR|runtime error|deadly signal|Test unit written' "$log" | head -n 60 >&2 || tail -n 40 "$log" >&2
  fi
done
echo "inputs in all: $total"
exit "$crashed"
