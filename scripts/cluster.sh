#!/usr/bin/env bash
# A self-hosted Temporal cluster on loopback, as an operator would run one:
# PostgreSQL (Debian's package, a pg cluster of its own) and one process per
# Temporal service: history, matching, worker and two frontends.
#
#   scripts/cluster.sh start [--fresh]   build the server if needed, start what is
#                                        not running, wait until healthy, create
#                                        the namespace; the last line printed is
#                                        TEMPORAL_ADDRESS=<frontend>,<frontend>
#   scripts/cluster.sh stop              end every process it started, by pid
#   scripts/cluster.sh status            each process: pid and resident memory
#
#   eval "export $(scripts/cluster.sh start | tail -1)"
#
# `start` is idempotent: it reuses the built binaries, the database and every
# process still alive, and starts again any that died (how a fault test brings
# back a killed service). `--fresh` drops both databases first.
#
# The pinned server and its SQL tool are built from the Go module proxy once
# per machine into $DRELK_CACHE_DIR/cluster/temporal-<version> (about 4.5 min
# cold on two cores; the Go caches stay in their default places). The state of
# one cluster (config, logs, pid files, and while it runs the file `address` with
# its frontends) lives in $DRELK_CLUSTER_DIR; its data in
# the pg cluster $DRELK_CLUSTER_PG (/var/lib/postgresql/<ver>/<name>), created
# with --start-conf manual so it never starts with the machine.
#
# Settings (environment), with defaults:
#   DRELK_CLUSTER_DIR=$DRELK_CACHE_DIR/cluster/state   DRELK_CLUSTER_PORT=17233 (first frontend)
#   DRELK_CLUSTER_PG=drelk  DRELK_CLUSTER_PG_PORT=55432  DRELK_CLUSTER_FRONTENDS=2
#   TEMPORAL_NAMESPACE=default  DRELK_CLUSTER_VISIBILITY_RPS (unset: the server's 10)
# Ports: frontend k at PORT+100k (membership PORT-300+100k, HTTP PORT+10+100k);
# history PORT+1, matching PORT+2, worker PORT+6 (membership each PORT-300+n).
# Keep them below 32768: the membership table stores ports as a smallint.
# DRELK_CLUSTER_PORT=auto: `start` picks a first frontend port from 20500 to
# 30000 whose every port is unused (PostgreSQL's then PORT-50 by default) and
# keeps it in $DRELK_CLUSTER_DIR/port for the later commands; `start --fresh`
# picks again. So that clusters of several clones never share a port.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE_DIR="${DRELK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/drelk-scheduler}"
VERSION=v1.32.2
GO_TOOLCHAIN=go1.27.3   # the server's go.mod asks for a newer Go than Debian's or the machine's
BIN="$CACHE_DIR/cluster/temporal-$VERSION"
STATE="${DRELK_CLUSTER_DIR:-$CACHE_DIR/cluster/state}"
HOST=127.0.0.1
PORT="${DRELK_CLUSTER_PORT:-17233}"
AUTO_PORTS=0
if [ "$PORT" = auto ]; then   # chosen by `start`, kept in the state directory
  AUTO_PORTS=1
  PORT="$(cat "$STATE/port" 2>/dev/null || echo 0)"
fi
FRONTENDS="${DRELK_CLUSTER_FRONTENDS:-2}"
PG_NAME="${DRELK_CLUSTER_PG:-drelk}"
PG_PORT="${DRELK_CLUSTER_PG_PORT:-}"
pg_port_default() { [ -n "${DRELK_CLUSTER_PG_PORT:-}" ] || { PG_PORT=55432; [ "$AUTO_PORTS" = 0 ] || PG_PORT=$((PORT - 50)); }; }
pg_port_default
NAMESPACE="${TEMPORAL_NAMESPACE:-default}"
DB_USER=temporal
DB_PASSWORD=temporal
HEALTH_TIMEOUT=120

log() { printf 'cluster: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# The Temporal CLI the setup script installs (a client no one here wrote).
load_cli() {
  [ -n "${TEMPORAL_CLI:-}" ] && return 0
  # shellcheck disable=SC1091
  TEMPORAL_CLI="$(. "$CACHE_DIR/paths.env" && echo "$TEMPORAL_CLI")"
}

frontend_port() { echo $((PORT + 100 * $1)); }
services() {
  echo history matching
  for ((k = 0; k < FRONTENDS; k++)); do echo "frontend$k"; done
  echo worker
}
alive() { [ -f "$STATE/$1.pid" ] && kill -0 "$(cat "$STATE/$1.pid")" 2>/dev/null; }
addresses() {
  local out=() k
  for ((k = 0; k < FRONTENDS; k++)); do out+=("$HOST:$(frontend_port "$k")"); done
  (IFS=,; echo "${out[*]}")
}

# ------------------------------------------------------------------ build
build() {
  [ -x "$BIN/temporal-server" ] && [ -x "$BIN/temporal-sql-tool" ] && return 0
  local go
  go="$(command -v go || echo /usr/local/go/bin/go)"
  [ -x "$go" ] || die "no Go toolchain found (go on PATH or /usr/local/go); it builds the Temporal server"
  mkdir -p "$CACHE_DIR/cluster"
  local tmp="$BIN.tmp.$$"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  log "building Temporal server $VERSION from the Go module proxy (about 5 min the first time)"
  local t0=$SECONDS
  # Run outside any module, low priority: the build uses every core for minutes.
  if ! (cd "$tmp" && GOTOOLCHAIN=$GO_TOOLCHAIN GOFLAGS=-mod=mod GOBIN="$tmp" nice -n 10 "$go" install \
        "go.temporal.io/server/cmd/server@$VERSION" "go.temporal.io/server/cmd/tools/sql@$VERSION") \
        >"$CACHE_DIR/cluster/build.log" 2>&1; then
    tail -20 "$CACHE_DIR/cluster/build.log" >&2
    rm -rf "$tmp"
    die "the build failed (see $CACHE_DIR/cluster/build.log)"
  fi
  mv "$tmp/server" "$tmp/temporal-server"
  mv "$tmp/sql" "$tmp/temporal-sql-tool"
  rm -rf "$BIN"
  mv "$tmp" "$BIN"   # whole or not at all
  log "built in $((SECONDS - t0)) s"
}

# ------------------------------------------------------------------ PostgreSQL
pg_version() { ls /usr/lib/postgresql 2>/dev/null | sort -V | tail -1; }
pg_field() { pg_lsclusters -h | awk -v v="$1" -v c="$PG_NAME" -v f="$2" '$1==v && $2==c {print $f}'; }
psql_admin() { "${as_root[@]}" runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -p "$PG_PORT" -tA "$@"; }

start_postgres() {
  local v
  v="$(pg_version)"
  [ -n "$v" ] || die "PostgreSQL is not installed: run scripts/setup.sh --cluster"
  if [ -z "$(pg_field "$v" 2)" ]; then
    log "creating PostgreSQL $v cluster '$PG_NAME' on $HOST:$PG_PORT"
    "${as_root[@]}" pg_createcluster "$v" "$PG_NAME" --port "$PG_PORT" --start-conf manual >"$STATE/pg_createcluster.log"
    # A conf.d file, not `pg_createcluster -o`: that writes listen_addresses so
    # that the server then fails to start.
    "${as_root[@]}" tee "/etc/postgresql/$v/$PG_NAME/conf.d/drelk.conf" >/dev/null <<EOF
listen_addresses = '$HOST'
max_connections = 200
# a test cluster: commits do not wait for the WAL to reach the disk
synchronous_commit = off
EOF
  fi
  if [ "$(pg_field "$v" 3)" != "$PG_PORT" ]; then   # made with another DRELK_CLUSTER_PG_PORT
    [ "$(pg_field "$v" 4)" != online ] || die "PostgreSQL $v/$PG_NAME runs on port $(pg_field "$v" 3), not $PG_PORT: stop it first"
    "${as_root[@]}" pg_conftool "$v" "$PG_NAME" set port "$PG_PORT"
    log "PostgreSQL $v/$PG_NAME moved to port $PG_PORT"
  fi
  if [ "$(pg_field "$v" 4)" != online ]; then
    "${as_root[@]}" pg_ctlcluster "$v" "$PG_NAME" start
    log "started PostgreSQL $v/$PG_NAME"
  fi
  head -1 "$(pg_field "$v" 6)/postmaster.pid" >"$STATE/postgres.pid"
  # Every start of this script's own pg cluster is ours to stop.
  echo "$v" >"$STATE/postgres.version"

  if [ "$(psql_admin -c "SELECT 1 FROM pg_roles WHERE rolname='$DB_USER'")" != 1 ]; then
    psql_admin -c "CREATE ROLE $DB_USER LOGIN CREATEDB PASSWORD '$DB_PASSWORD'"
  fi
  local sql=("$BIN/temporal-sql-tool" --ep "$HOST" -p "$PG_PORT" -u "$DB_USER" --pw "$DB_PASSWORD" --pl postgres12)
  local db schema
  for db in temporal temporal_visibility; do
    schema=postgresql/v12/temporal
    [ "$db" = temporal ] || schema=postgresql/v12/visibility
    if [ "$FRESH" = 1 ]; then
      psql_admin -c "DROP DATABASE IF EXISTS $db WITH (FORCE)"
    fi
    if [ "$(psql_admin -c "SELECT 1 FROM pg_database WHERE datname='$db'")" != 1 ]; then
      log "creating database $db"
      "${sql[@]}" --db "$db" create >>"$STATE/logs/schema.log" 2>&1
      "${sql[@]}" --db "$db" setup-schema -v 0.0 >>"$STATE/logs/schema.log" 2>&1
    fi
    # The schema embedded in the tool; nothing to do when it is current.
    "${sql[@]}" --db "$db" update-schema --schema-name "$schema" >>"$STATE/logs/schema.log" 2>&1 ||
      die "schema update of $db failed (see $STATE/logs/schema.log)"
  done
}

# ------------------------------------------------------------------ config
# One file per frontend (they differ in their ports) and one that history,
# matching and worker share. No metrics and no pprof: the stock configs give
# every process the same fixed ports for them.
write_config() { # file frontend-index
  local k=$2
  cat >"$1" <<EOF
# written by scripts/cluster.sh
log:
  stdout: true
  level: warn
persistence:
  defaultStore: default
  visibilityStore: visibility
  numHistoryShards: 4
  datastores:
$(for store in default:temporal:20 visibility:temporal_visibility:10; do
  IFS=: read -r name db conns <<<"$store"
  cat <<STORE
    $name:
      sql:
        pluginName: postgres12
        databaseName: $db
        connectAddr: "$HOST:$PG_PORT"
        connectProtocol: tcp
        user: $DB_USER
        password: $DB_PASSWORD
        maxConns: $conns
        maxIdleConns: $conns
        maxConnLifetime: 1h
STORE
done)
global:
  membership:
    maxJoinDuration: 30s
    broadcastAddress: "$HOST"
  pprof:
    port: 0
services:
  frontend:
    rpc:
      grpcPort: $(frontend_port "$k")
      membershipPort: $((PORT - 300 + 100 * k))
      httpPort: $((PORT + 10 + 100 * k))
      bindOnIP: "$HOST"
$(for svc in history:1 matching:2 worker:6; do
  IFS=: read -r name n <<<"$svc"
  cat <<SVC
  $name:
    rpc:
      grpcPort: $((PORT + n))
      membershipPort: $((PORT - 300 + n))
      bindOnIP: "$HOST"
SVC
done)
clusterMetadata:
  enableGlobalNamespace: false
  failoverVersionIncrement: 10
  masterClusterName: active
  currentClusterName: active
  clusterInformation:
    active:
      enabled: true
      initialFailoverVersion: 1
      rpcName: frontend
      rpcAddress: "$HOST:$PORT"
dcRedirectionPolicy:
  policy: noop
dynamicConfigClient:
  filepath: "$STATE/config/dynamic.yaml"
  pollInterval: 10s
EOF
}

write_configs() {
  mkdir -p "$STATE/config"
  for ((k = 0; k < FRONTENDS; k++)); do write_config "$STATE/config/frontend$k.yaml" "$k"; done
  write_config "$STATE/config/services.yaml" 0
  {
    echo "limit.maxIDLength:"
    echo "  - value: 255"
    # List-type (visibility) calls: 10 per second per namespace and frontend by
    # default, where the dev server has no limit.
    if [ -n "${DRELK_CLUSTER_VISIBILITY_RPS:-}" ]; then
      echo "frontend.namespaceRPS.visibility:"
      echo "  - value: $DRELK_CLUSTER_VISIBILITY_RPS"
    fi
  } >"$STATE/config/dynamic.yaml"
}

# ------------------------------------------------------------------ services
start_service() { # name
  local name=$1 service=${1%%[0-9]*} config=services
  [ "$service" = frontend ] && config=$name
  alive "$name" && return 0
  setsid "$BIN/temporal-server" --config-file "$STATE/config/$config.yaml" --allow-no-auth \
    start --service="$service" >"$STATE/logs/$name.log" 2>&1 </dev/null &
  echo $! >"$STATE/$name.pid"
  log "started $name (pid $!)"
}

check_alive() {
  local s
  for s in $(services); do
    [ -f "$STATE/$s.pid" ] || continue   # not started yet
    alive "$s" || { tail -5 "$STATE/logs/$s.log" | cut -c1-600 >&2; die "$s exited (see $STATE/logs/$s.log)"; }
  done
}

port_open() { (exec 3<>"/dev/tcp/$HOST/$1") 2>/dev/null; }

cli() { "$TEMPORAL_CLI" "$@" >/dev/null 2>&1; }

# Until fn succeeds, within the health timeout, while every service lives.
wait_until() { # what, command...
  local what=$1
  shift
  until "$@"; do
    ((SECONDS - T0 < HEALTH_TIMEOUT)) || die "$what: not within ${HEALTH_TIMEOUT}s (logs: $STATE/logs)"
    check_alive
    sleep 0.3
  done
}

namespace_ready() {
  cli operator namespace describe --address "$1" -n "$NAMESPACE" ||
    cli operator namespace create --address "$1" -n "$NAMESPACE" --retention 1d
}

# The jobs' labels as the schedules' search attribute, registered as a
# cluster's operator does (the service then filters listings on it).
labels_attribute_ready() {
  cli operator search-attribute list --address "$1" -n "$NAMESPACE" | grep -q DrelkLabels ||
    cli operator search-attribute create --address "$1" -n "$NAMESPACE" --name DrelkLabels --type KeywordList
}

wait_healthy() {
  [ -x "$TEMPORAL_CLI" ] || die "no Temporal CLI (run scripts/setup.sh, or set TEMPORAL_CLI)"
  local k address
  for ((k = 0; k < FRONTENDS; k++)); do
    address=$HOST:$(frontend_port "$k")
    wait_until "frontend $address healthy" cli operator cluster health --address "$address"
  done
  wait_until "namespace $NAMESPACE" namespace_ready "$HOST:$PORT"
  wait_until "search attribute DrelkLabels" labels_attribute_ready "$HOST:$PORT"
  # Each frontend learns of a new namespace and of its search attributes from
  # its cache, refreshed every 10 s, as on an operator's cluster (no setting
  # that reads them from the database on every call: under a load of listings
  # that reaches the persistence rate limit and refuses them).
  for ((k = 0; k < FRONTENDS; k++)); do
    address=$HOST:$(frontend_port "$k")
    wait_until "namespace $NAMESPACE on $address" \
      cli schedule list --address "$address" -n "$NAMESPACE"
    wait_until "search attribute DrelkLabels on $address" \
      cli schedule list --address "$address" -n "$NAMESPACE" --query 'DrelkLabels = "probe"'
  done
}

# Every port a cluster of first frontend port $1 uses.
ports_of() {
  local base=$1 k n
  echo $((base - 50))
  for n in 1 2 6; do echo $((base + n)) $((base - 300 + n)); done
  for ((k = 0; k < FRONTENDS; k++)); do echo $((base + 100 * k)) $((base + 10 + 100 * k)) $((base - 300 + 100 * k)); done
}
port_unused() { [ -z "$(ss -Htan "( sport = :$1 )" 2>/dev/null)" ]; }
choose_ports() {
  local attempt base p ok
  for ((attempt = 0; attempt < 100; attempt++)); do
    base=$((20500 + (RANDOM % 20) * 500))
    ok=1
    for p in $(ports_of "$base"); do port_unused "$p" || { ok=0; break; }; done
    if [ "$ok" = 1 ]; then
      PORT=$base
      echo "$PORT" >"$STATE/port"
      pg_port_default
      log "ports from $PORT (PostgreSQL on $PG_PORT)"
      return 0
    fi
  done
  die "no free range of ports for the cluster"
}

start() {
  FRESH=0
  if [ "${1:-}" = --fresh ]; then
    FRESH=1
    stop   # nothing may hold the databases that are dropped
  fi
  mkdir -p "$STATE"
  if [ "$AUTO_PORTS" = 1 ] && { [ "$FRESH" = 1 ] || [ "$PORT" = 0 ]; }; then choose_ports; fi
  "$ROOT/scripts/setup.sh" --cluster
  load_cli
  mkdir -p "$STATE/logs"
  T0=$SECONDS
  build
  T0=$SECONDS
  start_postgres
  write_configs
  # History first, alone: on a new database the first process to start writes
  # the cluster's metadata, and processes racing to do so fail.
  local s
  for s in $(services); do alive "$s" || rm -f "$STATE/$s.pid"; done   # died since the last start
  start_service history
  wait_until "history listening" port_open $((PORT + 1))
  for s in $(services); do start_service "$s"; done
  wait_healthy
  log "healthy after $((SECONDS - T0)) s"
  addresses >"$STATE/address"   # where the integration tests' fixtures read it
  echo "TEMPORAL_ADDRESS=$(addresses)"
}

# TERM to every pid at once (each drains for a while), KILL after 30 s.
end_pids() { # pid...
  local pid i
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 150; i++)); do
    local left=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && return 0
    sleep 0.2
  done
  for pid in "$@"; do
    kill -0 "$pid" 2>/dev/null && { log "pid $pid ignored TERM for 30 s: KILL"; kill -KILL "$pid" 2>/dev/null || true; }
  done
  return 0
}

stop() {
  [ -d "$STATE" ] || return 0
  rm -f "$STATE/address"
  local s pids=()
  for s in $(services); do
    alive "$s" && pids+=("$(cat "$STATE/$s.pid")")
    rm -f "$STATE/$s.pid"
  done
  [ ${#pids[@]} -eq 0 ] || end_pids "${pids[@]}"
  if [ -f "$STATE/postgres.pid" ]; then
    local pid
    pid="$(cat "$STATE/postgres.pid")"
    # SIGINT is PostgreSQL's fast shutdown.
    if kill -INT "$pid" 2>/dev/null; then
      for ((i = 0; i < 150; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    fi
    rm -f "$STATE/postgres.pid"
  fi
  log "stopped"
}

status() {
  local s pid
  for s in $(services) postgres; do
    if alive "$s"; then
      pid="$(cat "$STATE/$s.pid")"
      echo "$s pid=$pid rss_kib=$(ps -o rss= -p "$pid" | tr -d ' ')"
    else
      echo "$s down"
    fi
  done
  echo "TEMPORAL_ADDRESS=$(addresses)"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) stop ;;
  status) status ;;
  *) die "usage: $0 start [--fresh] | stop | status" ;;
esac
