#!/usr/bin/env bash
# Chained start latency: from an upstream run's end to its downstream's
# executor start, for 1 chain and for CHAINS chains at once (independent pairs
# up-i -> down-i, every up started by run_now together). Two figures per run:
# from the upstream executor's exit (what an operator waits) and from the
# upstream run's close on the server (the close comes after the run's last
# step has told the gate). Median and p99 of ROUNDS rounds of 1, and of one
# round of CHAINS. Starts its own dev server and service on free loopback
# ports; about 2 minutes.
#
#   bench/chains/run.sh   (CHAINS=100 ROUNDS=20; SERVICE=... to override the binary)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../service/harness.sh"
CHAINS="${CHAINS:-100}"
ROUNDS="${ROUNDS:-20}"

RECIPE="$WORK/recipe.yaml"
echo "steps: []" >"$RECIPE"
mkdir -p "$WORK/marks"
# Each executor notes when it started and when it is about to exit.
harness_write_executor "$WORK/bin" "m=\"$WORK/marks/\$DRELK_JOB_ID.\$\$\"
echo \"start \$(date +%s.%N)\" > \"\$m.tmp\"
echo \"end \$(date +%s.%N)\" >> \"\$m.tmp\"
mv \"\$m.tmp\" \"\$m\"
echo \"session-\$1\""
harness_start "$WORK/bin"

echo "chained start latency (load average at start: $(load_average))"
timeout 900 python3 "$HERE/chain_latency.py" "$SERVICE_PORT" "$TEMPORAL_ADDRESS" "$RECIPE" "$WORK/marks" \
  "$CHAINS" "$ROUNDS" | sed 's/^/  /'
echo "  service CPU over the whole run: $(ticks_to_seconds "$(cpu_ticks "$SERVICE_PID")") s"
echo "load average at end: $(load_average)"
