# Shared by the service, worker and listing benchmarks (sourced, not run): a
# Temporal dev server and one temporal-service on free loopback ports, both
# stopped when the sourcing script exits, plus readings from /proc.
#
#   source bench/service/harness.sh
#   harness_start EXECUTOR_DIR   # dev server + service with EXECUTOR_DIR first on PATH
#   ... $SERVICE_PID $SERVICE_PORT $DEV_PID $TEMPORAL_ADDRESS $WORK ...
#
# The service binary: $SERVICE, else build-bench/temporal-service/temporal-service.
# Logs stay in $WORK (a temporary directory), removed at exit unless KEEP_WORK=1.

HARNESS_REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SERVICE="${SERVICE:-$HARNESS_REPO/build-bench/temporal-service/temporal-service}"
export TEMPORAL_CLI="${TEMPORAL_CLI:-$HOME/.cache/drelk-scheduler/tools-venv/bin/temporal}"
CLK_TCK="$(getconf CLK_TCK)"
WORK="$(mktemp -d /tmp/drelk-bench.XXXXXX)"
SERVICE_PID=""
DEV_PID=""
HARNESS_BG_PIDS=()

harness_die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# Remembers a background helper (wrk sampler, trickling client) to end at exit.
harness_track() { HARNESS_BG_PIDS+=("$1"); }

harness_stop_service() {
  [[ -n "$SERVICE_PID" ]] || return 0
  kill -TERM "$SERVICE_PID" 2>/dev/null || true
  for _ in $(seq 1 150); do
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$SERVICE_PID" 2>/dev/null; then
    echo "note: the service did not stop within 15 s of SIGTERM; killed" >&2
    kill -KILL "$SERVICE_PID" 2>/dev/null || true
  fi
  wait "$SERVICE_PID" 2>/dev/null || true
  SERVICE_PID=""
}

harness_cleanup() {
  local pid
  for pid in "${HARNESS_BG_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  harness_stop_service
  python3 "$HARNESS_REPO/tests/integration/devserver.py" stop "$WORK/devserver" >/dev/null 2>&1 || true
  if [[ "${KEEP_WORK:-0}" == 1 ]]; then echo "logs kept in $WORK" >&2; else rm -rf "$WORK"; fi
}
trap harness_cleanup EXIT
trap 'exit 130' INT TERM

harness_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

harness_start_devserver() {
  [[ -x "$TEMPORAL_CLI" ]] || harness_die "Temporal CLI not found at $TEMPORAL_CLI (run scripts/setup.sh)"
  timeout 90 python3 "$HARNESS_REPO/tests/integration/devserver.py" start "$WORK/devserver" >/dev/null ||
    harness_die "the dev server did not start"
  TEMPORAL_ADDRESS="$(cat "$WORK/devserver/address")"
  DEV_PID="$(cat "$WORK/devserver/pid")"
}

# Waits until the service PID answers /health on PORT; dies (showing ERR_FILE)
# when it exits first or does not answer within 30 s.
harness_wait_health() {
  local pid="$1" port="$2" err_file="$3"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || { cat "$err_file" >&2; harness_die "the service exited"; }
    curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$port/health" && return 0
    sleep 0.1
  done
  harness_die "the service did not answer /health within 30 s"
}

# Starts the service against the dev server and waits until /health answers.
harness_start_service() {
  local executor_dir="$1"
  [[ -x "$SERVICE" ]] || harness_die "build the temporal-service target into build-bench first, or set SERVICE"
  SERVICE_PORT="$(harness_free_port)"
  PATH="$executor_dir:$PATH" PORT="$SERVICE_PORT" TEMPORAL_ADDRESS="$TEMPORAL_ADDRESS" \
    "$SERVICE" >"$WORK/service.out" 2>"$WORK/service.err" &
  SERVICE_PID=$!
  harness_wait_health "$SERVICE_PID" "$SERVICE_PORT" "$WORK/service.err"
}

harness_start() {
  harness_start_devserver
  harness_start_service "$1"
}

# An executor named as the service looks it up, with BODY as its shell script.
harness_write_executor() {
  local dir="$1" body="$2"
  mkdir -p "$dir"
  printf '#!/bin/sh\n%s\n' "$body" >"$dir/drelk-scheduler-executor.new"
  chmod +x "$dir/drelk-scheduler-executor.new"
  mv "$dir/drelk-scheduler-executor.new" "$dir/drelk-scheduler-executor"  # atomic for running lookups
}

# user+sys CPU of PID, in clock ticks (fields 14 and 15, counted after the name).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
ticks_to_seconds() { awk -v t="$1" -v hz="$CLK_TCK" 'BEGIN {printf "%.2f", t / hz}'; }
# A /proc/PID/status field in its own unit (kB for Vm*).
status_field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
fd_count() { ls "/proc/$1/fd" | wc -l; }
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
kib_to_mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

# wrk's requests/s, p50, p99 and error lines from its --latency output in FILE.
wrk_summary() {
  local out="$1"
  echo "  requests/s: $(awk '/^Requests\/sec:/ {print $2}' "$out")"
  echo "  latency: p50 $(awk '$1 == "50%" {print $2}' "$out"), p99 $(awk '$1 == "99%" {print $2}' "$out")"
  grep -E 'Socket errors|Non-2xx' "$out" | sed 's/^ */  /' || true
}
