#!/usr/bin/env bash
# Filtered and paged listings against a dev server holding many job schedules
# (default 10,000), 1% of them labelled team=rare, the others team=common:
# the median time of a page of 100 filtered by the rare label, of the whole
# listing, of the whole listing filtered by id prefix, and of the Temporal
# CLI's `schedule list` of the same schedules on the same server, side by side.
# Starts its own dev server (with the DrelkLabels search attribute) and service
# on free loopback ports; about 4 minutes with 10,000 jobs.
#
#   bench/listing/labels.sh [JOBS]   (SERVICE=... to override the binary)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../service/harness.sh"
JOBS="${1:-10000}"

RECIPE="$WORK/recipe.yaml"
echo "steps: []" >"$RECIPE"
harness_write_executor "$WORK/bin" 'echo ok'
harness_start "$WORK/bin"
echo "filtered and paged listings of $JOBS jobs (load average at start: $(load_average))"
timeout 3600 python3 "$HERE/labels.py" "$SERVICE_PORT" "$TEMPORAL_ADDRESS" "$TEMPORAL_CLI" "$RECIPE" "$JOBS" |
  sed 's/^/  /'
echo "load average at end: $(load_average)"
