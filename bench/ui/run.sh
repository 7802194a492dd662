#!/usr/bin/env bash
# The dashboard's figures: the total size of the page's files as served
# (gzip, as a browser gets them, and plain), then the first render of the
# jobs page in headless Chromium (Debian's, driven by Playwright) with 1,000
# and 10,000 jobs (median of five loads: from navigation to the first page of
# rows on screen, and the `list` request's own part), and at the largest size
# the time from typing an id into the search box to the filtered rows.
# Starts its own dev server and service on free loopback ports; about 4
# minutes with 10,000 jobs (most of it creating them).
#
#   bench/ui/run.sh [SIZE...]   (default 1000 10000; SERVICE=... to override)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../service/harness.sh"
BROWSER_PYTHON="${BROWSER_PYTHON:-${DRELK_CACHE_DIR:-$HOME/.cache/drelk-scheduler}/browser-venv/bin/python}"
[[ -x "$BROWSER_PYTHON" ]] || harness_die "no browser-test environment at $BROWSER_PYTHON (run scripts/setup.sh --test)"
SIZES="${*:-1000 10000}"

RECIPE="$WORK/recipe.yaml"
echo "steps: []" >"$RECIPE"
harness_write_executor "$WORK/bin" 'echo ok'
harness_start "$WORK/bin"

echo "dashboard (load average at start: $(load_average))"
timeout 3600 "$BROWSER_PYTHON" "$HERE/ui_bench.py" "$SERVICE_PORT" "$RECIPE" $SIZES | sed 's/^/  /'
echo "  load average after: $(load_average)"
