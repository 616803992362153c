# nats-server twice: an open one for the ZNATS tests and the nats branches,
# and one that requires a user (the lab constants below, loopback only) so
# the tests see the server refuse a client without credentials. Both take
# payloads of at most 64 KiB, so the over-the-maximum case stays small; the
# open one pings its clients every second, so the tests see server PINGs.

NATS_LAB_MAX_PAYLOAD=65536

nats_packages() { echo nats-server; }

nats_available() { command -v nats-server >/dev/null 2>&1; }

nats_ports() { echo 2; }

nats_start() {
  local dir=$1 port=$2 authPort=$3
  cat >"$dir/open.conf" <<CONF
listen: 127.0.0.1:$port
max_payload: $NATS_LAB_MAX_PAYLOAD
ping_interval: "1s"
CONF
  cat >"$dir/auth.conf" <<CONF
listen: 127.0.0.1:$authPort
max_payload: $NATS_LAB_MAX_PAYLOAD
authorization { user: zulvar-lab, password: zulvar-lab-nats-pw }
CONF
  nats-server -c "$dir/auth.conf" >"$dir/auth.log" 2>&1 &
  exec nats-server -c "$dir/open.conf"
}

nats_ready() {
  local p line
  shift
  for p in "$@"; do
    exec 3<>"/dev/tcp/127.0.0.1/$p" || return 1
    read -r -t 2 line <&3 || { exec 3<&-; return 1; }
    exec 3<&-
    case "$line" in INFO*) ;; *) return 1 ;; esac
  done
}

nats_env() {
  echo "export ZULVAR_LAB_NATS_PORT=$1"
  echo "export ZULVAR_LAB_NATS_AUTH_PORT=$2"
  echo "export ZULVAR_LAB_NATS_MAX_PAYLOAD=$NATS_LAB_MAX_PAYLOAD"
}
