# etcd 3.4 with the v2 keys API: the ZEtcd tests and the etcd branches.
# Two ports: clients, then peers.

etcd_packages() { echo etcd-server etcd-client; }

etcd_available() { command -v etcd >/dev/null 2>&1; }

etcd_ports() { echo 2; }

etcd_start() {
  local dir=$1 port=$2 peer=$3
  exec etcd --name default --data-dir "$dir/data" --enable-v2=true \
    --listen-client-urls "http://127.0.0.1:$port" --advertise-client-urls "http://127.0.0.1:$port" \
    --listen-peer-urls "http://127.0.0.1:$peer" --initial-advertise-peer-urls "http://127.0.0.1:$peer" \
    --initial-cluster "default=http://127.0.0.1:$peer"
}

etcd_ready() {
  local port=$2
  curl -fsS --max-time 2 "http://127.0.0.1:$port/v2/keys/" >/dev/null
}

etcd_env() { echo "export ZULVAR_LAB_ETCD_PORT=$1"; }
