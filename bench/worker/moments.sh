#!/usr/bin/env bash
# What watching for late and slow runs costs, and how soon their events arrive,
# side by side on one dev server and one service (free loopback ports):
#  (a) RUNS trivial runs with no limits;
#  (b) the same with late_after and slow_after set, staying on time;
#  (c) the same with notify_on "always" to a local receiver (an event per run);
#  (d) RUNS runs whose executor sleeps 3 s with slow_after 1s: each sends
#      run.slow; the receiver prints how long after the noticed moment each
#      event arrived.
# For each: the service's CPU per run and its ratio to (a); the goals are
# (b) <= 1.1x and (c) <= 1.5x. COST_ONLY=1 stops after (c).
#
#   bench/worker/moments.sh [RUNS]   (default 300; SERVICE=..., WORKER_BENCH=... to override binaries)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../service/harness.sh"
RUNS="${1:-300}"
WORKER_BENCH="${WORKER_BENCH:-$HARNESS_REPO/build-bench/bench/worker/worker_bench}"
[[ -x "$WORKER_BENCH" ]] || harness_die "build the worker_bench target into build-bench first, or set WORKER_BENCH"

RECIPE="$WORK/recipe.yaml"
echo "steps: []" >"$RECIPE"
harness_write_executor "$WORK/bin" 'echo ok'

# A receiver that answers 200 and logs, per event, its type and the seconds
# from the event's moment (noticed_at, else closed_at) to its arrival.
RECEIVER_PORT="$(harness_free_port)"
python3 - "$RECEIVER_PORT" "$WORK/received" <<'PY' &
import json, sys, time
from datetime import datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
out = open(sys.argv[2], "a", buffering=1)
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        e = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        at = e.get("noticed_at") or e.get("closed_at")
        moment = datetime.strptime(at, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=__import__("datetime").timezone.utc).timestamp()
        out.write(f"{e['type']} {time.time() - moment:.2f}\n")
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
harness_track $!
printf '[[target]]\nname = "sink"\nurl = "http://127.0.0.1:%s/"\nsecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"\n' "$RECEIVER_PORT" >"$WORK/notify.toml"
export DRELK_NOTIFY_FILE="$WORK/notify.toml"
harness_start "$WORK/bin"
sleep 2
echo "late and slow runs: $RUNS runs each (load average at start: $(load_average))"

BASE_MS=""
# drive NAME LIMITS: one batch, its service CPU per run and the ratio to (a).
drive() {
  local name="$1" limits="$2" before ticks
  before="$(cpu_ticks "$SERVICE_PID")"
  DRELK_BENCH_RUN_LIMITS="$limits" timeout 280 "$WORKER_BENCH" "$TEMPORAL_ADDRESS" "$RUNS" "$RECIPE" 240 >"$WORK/bench.out" ||
    echo "  (not every run completed)"
  ticks=$(($(cpu_ticks "$SERVICE_PID") - before))
  local ms
  ms="$(awk -v t="$ticks" -v hz="$CLK_TCK" -v n="$RUNS" 'BEGIN {printf "%.3f", t / hz / n * 1000}')"
  [[ -n "$BASE_MS" ]] || BASE_MS="$ms"
  awk -v m="$ms" -v b="$BASE_MS" -v name="$name" 'BEGIN {printf "  %-52s service CPU %.2f ms per run, %.2fx (a)\n", name, m, m / b}'
}

drive "(a) no limits" ""
drive "(b) late_after 1h, slow_after 1h, on time" '{"late_after":"1h","slow_after":"1h"}'
# Deliveries finish after the runs close: wait for them, so (c) counts their CPU.
: >"$WORK/received"
drive "(c) notify_on always: one run.completed each" '{"notify":["sink"],"notify_on":"always"}'
for _ in $(seq 1 300); do [[ "$(wc -l <"$WORK/received")" -ge "$RUNS" ]] && break; sleep 0.1; done
echo "  (c) events received: $(wc -l <"$WORK/received")"
if [[ "${COST_ONLY:-0}" == 1 ]]; then
  echo "load average at end: $(load_average)"
  exit 0
fi

harness_write_executor "$WORK/bin" 'sleep 3; echo ok'
sleep 1
: >"$WORK/received"
DRELK_BENCH_RUN_LIMITS='{"slow_after":"1s","notify":["sink"]}' timeout 280 "$WORKER_BENCH" "$TEMPORAL_ADDRESS" "$RUNS" "$RECIPE" 240 \
  >"$WORK/bench.out" || echo "  (not every run completed)"
for _ in $(seq 1 300); do [[ "$(grep -c '^run.slow' "$WORK/received")" -ge "$RUNS" ]] && break; sleep 0.1; done
grep '^run.slow' "$WORK/received" | sort -k2 -n | awk -v n="$RUNS" '
  {d[NR] = $2} END {
    if (NR == 0) {print "  (d) no run.slow received"; exit}
    p = int(NR * 0.99 + 0.99); if (p < 1) p = 1
    printf "  (d) run.slow received: %d of %d; seconds from the moment (1 s resolution): median %.2f, p99 %.2f, max %.2f\n",
      NR, n, d[int(NR / 2) + 1], d[p], d[NR] }'
echo "load average at end: $(load_average)"
