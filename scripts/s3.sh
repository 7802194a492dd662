#!/usr/bin/env bash
# A real S3-compatible object store on loopback, for tests and local use:
# SeaweedFS's `weed mini` (master, volume, filer and S3 gateway in one
# process), the binary scripts/setup.sh --test builds.
#
#   scripts/s3.sh build        build the pinned SeaweedFS from the Go module
#                              proxy's source, once per machine (setup.sh --test
#                              calls it; start does when needed)
#   scripts/s3.sh start DIR    start a server keeping its state in DIR, every
#                              port a free loopback port (the same ports again
#                              when DIR was used before); wait until S3 answers;
#                              write DIR/endpoint, DIR/bucket, DIR/credentials
#                              (TOML, mode 0600, for DRELK_LOG_STORE_CREDENTIALS)
#                              and DIR/pid; print S3_ENDPOINT=... and S3_BUCKET=...
#   scripts/s3.sh stop DIR     end the server started in DIR, by its pid
#   scripts/s3.sh run DIR -- CMD...
#                              run CMD with S3_ENDPOINT, S3_BUCKET and
#                              S3_CREDENTIALS set from DIR
#
# Settings (environment): S3_BUCKET (default logs); AWS_ACCESS_KEY_ID and
# AWS_SECRET_ACCESS_KEY, the one identity the gateway accepts (default a pair
# made for this start and kept in DIR/credentials only). Requests are signed
# with AWS SigV4, region us-east-1, path-style addressing:
#   curl --aws-sigv4 aws:amz:us-east-1:s3 --user KEY:SECRET http://127.0.0.1:PORT/BUCKET/KEY
set -euo pipefail

CACHE_DIR="${DRELK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/drelk-scheduler}"
MODULE=github.com/seaweedfs/seaweedfs
VERSION=v0.0.0-20261109003541-7506e5f91cd6
WEED="$CACHE_DIR/seaweedfs-$VERSION/weed"
READY_TIMEOUT=60

log() { printf 's3: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# `go install module/weed@version` is refused (the module's go.mod has replace
# directives): download the module, build inside a writable copy, move the
# binary into place whole. About 2 minutes on 15 cores with a cold Go cache.
build() {
  [ -x "$WEED" ] && return 0
  local go src tmp t0=$SECONDS
  go="$(command -v go || echo /usr/local/go/bin/go)"
  [ -x "$go" ] || die "no Go toolchain found (go on PATH or /usr/local/go); it builds SeaweedFS"
  log "building SeaweedFS $VERSION from the Go module proxy (about 2 min the first time)"
  src=$(cd / && "$go" mod download -json "$MODULE@$VERSION" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["Dir"])') || die "cannot download $MODULE@$VERSION"
  tmp="$(dirname "$WEED").tmp.$$"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  cp -r "$src" "$tmp/src"
  chmod -R u+w "$tmp/src"
  if ! (cd "$tmp/src" && nice -n 10 "$go" build -o "$tmp/weed" ./weed) >"$CACHE_DIR/seaweedfs-build.log" 2>&1; then
    tail -20 "$CACHE_DIR/seaweedfs-build.log" >&2
    rm -rf "$tmp"
    die "the SeaweedFS build failed (see $CACHE_DIR/seaweedfs-build.log)"
  fi
  mkdir -p "$(dirname "$WEED")"
  mv "$tmp/weed" "$WEED.new" && mv "$WEED.new" "$WEED"
  rm -rf "$tmp"
  log "built SeaweedFS in $((SECONDS - t0)) s"
}

alive() { [ -f "$1/pid" ] && kill -0 "$(cat "$1/pid")" 2>/dev/null; }

# N distinct free loopback ports, below the range the kernel hands out to
# outgoing connections: weed's parts connect to each other while it starts,
# and a port picked from that range may be taken as one's source port before
# the part meant to listen on it binds it.
free_ports() {
  python3 - "$1" <<'PY'
import random, socket, sys
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
held, ports = [], []
candidates = list(range(10000, low))
random.shuffle(candidates)
for port in candidates:
    if len(ports) == int(sys.argv[1]):
        break
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    held.append(s)
    ports.append(port)
print(" ".join(map(str, ports)))
PY
}

# Ready when an object can be written and removed: the gateway lists the
# bucket a few seconds before its volume server takes writes.
answers() {
  local sigv4=(--aws-sigv4 "aws:amz:us-east-1:s3" --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY")
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "${sigv4[@]}" -X PUT --data-binary ready \
    -H "x-amz-content-sha256: $(printf ready | sha256sum | cut -d' ' -f1)" "$1/$2/.ready" || true)
  [ "$code" = 200 ] || return 1
  curl -s -o /dev/null --max-time 2 "${sigv4[@]}" -X DELETE "$1/$2/.ready" || true
}

# Starts weed on DIR/ports and prints its S3 endpoint once it answers; status
# 1 when it ended while starting, 2 when it did not answer in time.
launch() {
  local dir="$1" bucket="$2" p
  read -r -a p <"$dir/ports"
  # Every component's port is given: the defaults (9333, 8080, 8333, ...)
  # collide with other servers and with a second start.
  setsid "$WEED" mini -dir="$dir/data" -bucket="$bucket" -ip=127.0.0.1 -ip.bind=127.0.0.1 \
    -master.port="${p[0]}" -master.port.grpc="${p[1]}" \
    -volume.port="${p[2]}" -volume.port.grpc="${p[3]}" -volume.port.public="${p[4]}" \
    -filer.port="${p[5]}" -filer.port.grpc="${p[6]}" -filer.port.public="${p[7]}" \
    -s3.port="${p[8]}" -s3.port.grpc="${p[9]}" -s3.port.https="${p[10]}" \
    -s3.port.iceberg="${p[11]}" -s3.port.lance="${p[12]}" -webdav.port="${p[13]}" \
    -admin.port="${p[14]}" -admin.port.grpc="${p[15]}" -admin.port.legacy="${p[16]}" \
    -metricsPort="${p[17]}" </dev/null >"$dir/weed.log" 2>&1 &
  echo $! >"$dir/pid"
  local endpoint="http://127.0.0.1:${p[8]}" deadline=$((SECONDS + READY_TIMEOUT))
  until answers "$endpoint" "$bucket"; do
    if ! alive "$dir"; then rm -f "$dir/pid"; return 1; fi
    if [ $SECONDS -ge $deadline ]; then stop "$dir"; return 2; fi
    sleep 0.2
  done
  echo "$endpoint"
}

start() {
  local dir="$1" bucket="${S3_BUCKET:-logs}"
  build
  mkdir -p "$dir/data"
  alive "$dir" && die "already running in $dir (pid $(cat "$dir/pid"))"
  if [ -z "${AWS_ACCESS_KEY_ID:-}" ] && [ -f "$dir/credentials" ]; then  # started before: the same identity
    AWS_ACCESS_KEY_ID="$(sed -n 's/^access_key_id = "\(.*\)"$/\1/p' "$dir/credentials")"
    AWS_SECRET_ACCESS_KEY="$(sed -n 's/^secret_access_key = "\(.*\)"$/\1/p' "$dir/credentials")"
  fi
  export AWS_ACCESS_KEY_ID="${AWS_ACCESS_KEY_ID:-drelk-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')}"
  export AWS_SECRET_ACCESS_KEY="${AWS_SECRET_ACCESS_KEY:-$(od -An -N20 -tx1 /dev/urandom | tr -d ' \n')}"
  # A server started again in the same DIR (after a stop, as a fault test
  # does) takes the same ports, so its clients find it where it was. Fresh
  # ports may still be taken by another program before weed binds them: then
  # it ends at once and is started again on others.
  local tries=3 try endpoint
  [ -f "$dir/ports" ] && tries=1
  for ((try = 1; ; try++)); do
    [ -f "$dir/ports" ] || free_ports 18 >"$dir/ports"
    endpoint="$(launch "$dir" "$bucket")" && break
    [ $? -eq 1 ] && [ "$try" -lt "$tries" ] || {
      tail -20 "$dir/weed.log" >&2
      die "SeaweedFS did not answer (log: $dir/weed.log)"
    }
    log "SeaweedFS ended while starting; again on other ports"
    rm -f "$dir/ports"
  done
  echo "$endpoint" >"$dir/endpoint"
  echo "$bucket" >"$dir/bucket"
  (umask 077 && printf 'access_key_id = "%s"\nsecret_access_key = "%s"\n' \
    "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY" >"$dir/credentials")
  echo "S3_BUCKET=$bucket"
  echo "S3_ENDPOINT=$endpoint"
}

stop() {
  local dir="$1" pid
  [ -f "$dir/pid" ] || return 0
  pid="$(cat "$dir/pid")"
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid"
}

run() {
  local dir="$1"
  shift
  [ "${1:-}" = "--" ] && shift
  alive "$dir" || die "no server running in $dir (scripts/s3.sh start $dir)"
  S3_ENDPOINT="$(cat "$dir/endpoint")" S3_BUCKET="$(cat "$dir/bucket")" S3_CREDENTIALS="$dir/credentials" \
    exec "$@"
}

case "${1:-}" in
  build) build ;;
  start) [ $# -eq 2 ] || die "usage: $0 start DIR"; start "$(realpath -m "$2")" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop DIR"; stop "$(realpath -m "$2")" ;;
  run) [ $# -ge 3 ] || die "usage: $0 run DIR -- CMD..."; d="$(realpath -m "$2")"; shift 2; run "$d" "$@" ;;
  *) die "usage: $0 build | start DIR | stop DIR | run DIR -- CMD..." ;;
esac
