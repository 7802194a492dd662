#!/usr/bin/env bash
# Builds and runs the service.
#
# Uses the Temporal server at $TEMPORAL_ADDRESS (default 127.0.0.1:7233) when one
# answers there; otherwise starts a local dev server at that loopback address,
# keeping its state in the cache directory so schedules survive restarts, with
# Temporal's Web UI on 127.0.0.1 (port 8233 unless taken; the address is
# printed), and stops it when the service stops; with the Temporal CLI's TLS or
# API-key settings (TEMPORAL_TLS*, TEMPORAL_API_KEY) it only uses a server that
# answers, and starts none. When no
# drelk-scheduler-executor is on PATH, the example executor in
# examples/executor is put first on PATH.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
CACHE_DIR="${DRELK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/drelk-scheduler}"
# shellcheck disable=SC1091
. "$CACHE_DIR/paths.env"

# The same optimised tree as scripts/test.sh (same directory, same options), so
# whichever of the two commands runs second finds the service already built.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ninja -C "$ROOT/build" -n temporal-service 2>/dev/null | grep -qE 'Building|Linking'; then
  echo "run: building temporal-service (the first build takes a few minutes)" >&2
fi
if ! cmake --build "$ROOT/build" --target temporal-service -j"$(nproc)" >"$ROOT/build/run-build.log" 2>&1; then
  cat "$ROOT/build/run-build.log" >&2
  echo "run: the build failed" >&2
  exit 1
fi

address="${TEMPORAL_ADDRESS:-127.0.0.1:7233}"
# Several frontends of one cluster (comma-separated): the service balances over
# them and needs one of them to answer; no dev server is started for them.
several=0
if [[ "$address" == *,* ]]; then
  several=1
  IFS=, read -ra frontends <<<"${address// /}"
  answering=0
  for frontend in "${frontends[@]}"; do
    "$TEMPORAL_CLI" operator cluster health --address "$frontend" >/dev/null 2>&1 && { answering=1; break; }
  done
  if [ "$answering" = 0 ]; then
    echo "run: no Temporal frontend answers at $address (a dev server is started only for one local address)" >&2
    exit 1
  fi
fi
host="${address%:*}"
port="${address##*:}"
server_pid=""

stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM -- "-$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

# PREFERRED when nothing is bound to it on 127.0.0.1, else a free port.
web_ui_port() {
  python3 - "$1" <<'PY'
import socket, sys
for port in (int(sys.argv[1]), 0):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(s.getsockname()[1])
        break
PY
}

healthy() { "$TEMPORAL_CLI" operator cluster health --address "$address" >/dev/null 2>&1; }

# The Temporal CLI's TLS and API-key settings reach the service and the health
# check through the environment. TLS is on as the CLI decides: TEMPORAL_TLS when
# given, else as soon as any of the other settings is. No dev server speaks TLS.
tls_wanted() {
  case "${TEMPORAL_TLS:-}" in
    1|t|T|TRUE|true|True) return 0 ;;
    0|f|F|FALSE|false|False) return 1 ;;
  esac
  [ -n "${TEMPORAL_TLS_CLIENT_CERT_PATH:-}${TEMPORAL_TLS_CLIENT_KEY_PATH:-}${TEMPORAL_TLS_SERVER_CA_CERT_PATH:-}" ] ||
    [ -n "${TEMPORAL_TLS_SERVER_NAME:-}${TEMPORAL_TLS_DISABLE_HOST_VERIFICATION:-}${TEMPORAL_API_KEY:-}" ]
}

if [ "$several" = 0 ] && ! healthy; then
  if tls_wanted; then
    echo "run: no Temporal server answers at $address over TLS; a local dev server cannot serve TLS," \
      "so none is started (unset the TEMPORAL_TLS* and TEMPORAL_API_KEY settings for one)" >&2
    exit 1
  fi
  case "$host" in
    127.*|localhost|"[::1]") ;;
    *) echo "run: no Temporal server answers at $address, and it is not a local address to start one at" >&2
       exit 1 ;;
  esac
  ui_port="$(web_ui_port 8233)"
  echo "run: starting a Temporal dev server at $address" >&2
  setsid "$TEMPORAL_CLI" server start-dev --ip "$host" --port "$port" \
    --ui-ip 127.0.0.1 --ui-port "$ui_port" --ui-disable-news-fetch \
    --db-filename "$CACHE_DIR/dev-server-$port.db" --log-level error \
    --dynamic-config-value frontend.enableServerVersionCheck=false \
    >"$CACHE_DIR/dev-server-$port.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 200); do
    healthy && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$CACHE_DIR/dev-server-$port.log" >&2; exit 1; }
    sleep 0.3
  done
  healthy || { echo "run: the dev server did not come up" >&2; exit 1; }
  echo "run: Temporal Web UI at http://127.0.0.1:$ui_port (schedules, runs, results and failures;" \
    "see README.md, \"Watching jobs in the Web UI\")" >&2
fi

if ! command -v drelk-scheduler-executor >/dev/null 2>&1; then
  export PATH="$ROOT/examples/executor:$PATH"
fi

# The service runs in the foreground's process group, so Ctrl-C reaches it
# directly; TERM sent to this script is passed on.
"$ROOT/build/temporal-service/temporal-service" &
service_pid=$!
trap 'kill -TERM "$service_pid" 2>/dev/null || true' TERM
trap '' INT
status=0
while true; do
  wait "$service_pid" && status=0 || status=$?
  kill -0 "$service_pid" 2>/dev/null || break
done
exit "$status"
