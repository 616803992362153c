#!/usr/bin/env bash
# The peer lab: the real servers the client tests talk to, each on 127.0.0.1
# on a free port of its own with its own data folder, started and stopped by
# process id.
#
#   tools/peers/lab.sh start [SERVER...]   start the servers (default: all that
#                                          are installed), wait until each
#                                          answers a real client command, write
#                                          $ZULVAR_LAB_DIR/env
#   tools/peers/lab.sh stop                stop exactly what start started
#   tools/peers/lab.sh status              what runs, on which port
#   tools/peers/lab.sh packages            the Debian packages of all servers
#   tools/peers/lab.sh install             apt-get install those packages
#
# Then `source "$ZULVAR_LAB_DIR/env"` gives the tests their ports, one
# variable per server (ZULVAR_LAB_NGINX_PORT, ...). ZULVAR_LAB_DIR defaults to
# build/lab in the repository. start installs nothing: make.sh installs the
# packages (tools/deps/apt-packages.txt), or run `lab.sh install`.
#
# One file per server in tools/peers/servers/NAME.sh defines:
#   NAME_packages            prints the Debian packages it needs
#   NAME_available           true when the server can be run here
#   NAME_ports               prints how many ports it needs (default 1)
#   NAME_start DIR PORT...   runs the server in the foreground (exec), data in DIR
#   NAME_ready DIR PORT...   true once a real client command succeeds
#   NAME_env PORT...         prints the export lines for the tests (with
#                            LAB_SERVER_DIR set to the server's data folder)
#   NAME_stop DIR PORT...    (optional) an orderly stop before the signals
#   NAME_ready_seconds       (optional variable) how long to wait, default 30
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
LAB=${ZULVAR_LAB_DIR:-$ROOT/build/lab}
SERVERS_DIR="$HERE/servers"

for f in "$SERVERS_DIR"/*.sh; do
  # shellcheck source=/dev/null
  source "$f"
done

all_servers() {
  for f in "$SERVERS_DIR"/*.sh; do basename "$f" .sh; done
}

log() { echo "lab: $*" >&2; }

has_fn() { declare -F "$1" >/dev/null; }

# Ports below 32768 (the ephemeral range starts there), away from the ports
# RabbitMQ's tools use (35672-35682, already above the range), never one in use
# or handed out earlier in this run.
TAKEN=" "
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p tries=0
  while [ $tries -lt 500 ]; do
    p=$(( 20000 + RANDOM % 12000 ))
    tries=$((tries + 1))
    case "$TAKEN" in *" $p "*) continue ;; esac
    if ! port_in_use "$p"; then
      TAKEN="$TAKEN$p "
      echo "$p"
      return 0
    fi
  done
  return 1
}

alive() { kill -0 "$1" 2>/dev/null; }

# Ends one started process: TERM to its process group (the server and the
# children it forked), a bounded wait, then KILL.
end_process() {
  local pid=$1 i
  alive "$pid" || return 0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    alive "$pid" || return 0
    sleep 0.1
  done
  log "process $pid did not end on TERM: KILL"
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
}

start_one() {
  local name=$1 count ports="" p dir pid waited limit
  if ! "${name}_available"; then
    log "$name: not installed (packages: $("${name}_packages")); not started"
    return 0
  fi
  count=1
  has_fn "${name}_ports" && count=$("${name}_ports")
  for _ in $(seq 1 "$count"); do
    p=$(free_port) || { log "$name: no free port"; return 1; }
    ports="$ports $p"
  done
  ports=${ports# }
  dir=$(mktemp -d "$LAB/$name.XXXXXX")
  chmod 755 "$dir"
  # setsid: the server leads a process group of its own, so stop reaches the
  # children it forks and nothing else.
  # shellcheck disable=SC2086
  setsid bash -c 'for f in "$1"/*.sh; do source "$f"; done; n=$2; d=$3; shift 3; "${n}_start" "$d" "$@"' \
    _ "$SERVERS_DIR" "$name" "$dir" $ports >"$dir/server.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$dir/pid"
  echo "$ports" >"$dir/ports"
  echo "$name" >"$dir/name"
  limit=${name}_ready_seconds
  limit=${!limit:-30}
  waited=0
  # shellcheck disable=SC2086
  until "${name}_ready" "$dir" $ports >/dev/null 2>&1; do
    if ! alive "$pid"; then
      log "$name: exited before it was ready; its log:"
      tail -n 30 "$dir/server.log" >&2 || true
      return 1
    fi
    if [ "$waited" -ge $((limit * 10)) ]; then
      log "$name: not ready after ${limit}s; its log:"
      tail -n 30 "$dir/server.log" >&2 || true
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  # shellcheck disable=SC2086
  LAB_SERVER_DIR=$dir "${name}_env" $ports >>"$LAB/env"
  log "$name: ready on 127.0.0.1 port(s) $ports (pid $pid, data $dir)"
}

stop_all() {
  local d name pid ports
  [ -d "$LAB" ] || return 0
  for d in "$LAB"/*/; do
    [ -f "$d/pid" ] || continue
    name=$(cat "$d/name")
    pid=$(cat "$d/pid")
    ports=$(cat "$d/ports")
    if has_fn "${name}_stop" && alive "$pid"; then
      # shellcheck disable=SC2086
      "${name}_stop" "${d%/}" $ports >/dev/null 2>&1 || true
    fi
    end_process "$pid"
    log "$name: stopped (pid $pid)"
    rm -rf "${d%/}"
  done
  rm -f "$LAB/env"
}

case "${1:-}" in
  start)
    shift
    mkdir -p "$LAB"
    # Some servers serve or keep their files as another user (nginx's
    # workers, PostgreSQL): every folder above the lab must let others pass.
    # A checkout under a private folder (a 0700 home or root) says so here
    # instead of a server that never becomes ready.
    d=$(cd "$LAB" && pwd)
    while [ -n "$d" ] && [ "$d" != / ]; do
      d=$(dirname "$d")
      if [ "$(( 0$(stat -c %a "$d") & 01 ))" = 0 ]; then
        log "$d does not let other users pass (mode $(stat -c %a "$d")): the lab's servers that run as another user cannot reach $LAB; set ZULVAR_LAB_DIR to a folder under one that does, or chmod o+x $d"
        exit 2
      fi
    done
    if [ -f "$LAB/env" ]; then
      log "a lab already runs in $LAB: stopping it first"
      stop_all
    fi
    echo "export ZULVAR_LAB_DIR=$LAB" >"$LAB/env"
    servers=${*:-$(all_servers)}
    for s in $servers; do
      if ! has_fn "${s}_start"; then
        log "unknown server $s"
        stop_all
        exit 2
      fi
      if ! start_one "$s"; then
        stop_all
        exit 1
      fi
    done
    echo "$LAB/env"
    ;;
  stop)
    stop_all
    ;;
  status)
    [ -d "$LAB" ] || { echo "no lab in $LAB"; exit 0; }
    for d in "$LAB"/*/; do
      [ -f "$d/pid" ] || continue
      pid=$(cat "$d/pid")
      state=stopped
      alive "$pid" && state=running
      echo "$(cat "$d/name") pid $pid ports $(cat "$d/ports") $state"
    done
    ;;
  packages)
    for s in $(all_servers); do "${s}_packages"; done | sort -u
    ;;
  install)
    # shellcheck disable=SC2046
    DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600 \
      --no-install-recommends $("$0" packages)
    ;;
  *)
    echo "usage: tools/peers/lab.sh start [SERVER...] | stop | status | packages | install" >&2
    exit 2
    ;;
esac
