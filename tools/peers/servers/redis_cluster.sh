# A three-node Redis Cluster (no replicas) with a password on every node:
# the ZRedisCluster tests and the redis_cluster branches. Six ports: three
# client ports, then their three cluster-bus ports.

REDIS_CLUSTER_LAB_PASSWORD=zulvar-lab-redis-pw

redis_cluster_packages() { echo redis-server redis-tools; }

redis_cluster_available() { redis_available; }

redis_cluster_ports() { echo 6; }

redis_cluster_ready_seconds=40

redis_cluster_start() {
  local dir=$1 i p bus
  shift
  local ports=("$@")
  for i in 0 1 2; do
    p=${ports[$i]}
    bus=${ports[$((i + 3))]}
    mkdir -p "$dir/$p"
    redis-server --port "$p" --bind 127.0.0.1 --requirepass "$REDIS_CLUSTER_LAB_PASSWORD" \
      --masterauth "$REDIS_CLUSTER_LAB_PASSWORD" --cluster-enabled yes \
      --cluster-config-file "$dir/$p/nodes.conf" --cluster-port "$bus" --save '' --appendonly no \
      --dir "$dir/$p" >"$dir/$p/server.log" 2>&1 &
  done
  for i in 0 1 2; do
    p=${ports[$i]}
    until [ "$(redis-cli -h 127.0.0.1 -p "$p" -a "$REDIS_CLUSTER_LAB_PASSWORD" --no-auth-warning PING 2>/dev/null)" = PONG ]; do
      sleep 0.1
    done
  done
  redis-cli --cluster create "127.0.0.1:${ports[0]}" "127.0.0.1:${ports[1]}" "127.0.0.1:${ports[2]}" \
    --cluster-replicas 0 --cluster-yes -a "$REDIS_CLUSTER_LAB_PASSWORD" --no-auth-warning
  wait
}

redis_cluster_ready() {
  local p
  shift
  for p in "$1" "$2" "$3"; do
    redis-cli -h 127.0.0.1 -p "$p" -a "$REDIS_CLUSTER_LAB_PASSWORD" --no-auth-warning CLUSTER INFO |
      grep -q 'cluster_state:ok' || return 1
  done
}

redis_cluster_env() {
  echo "export ZULVAR_LAB_REDIS_CLUSTER_PORT=$1"
  echo "export ZULVAR_LAB_REDIS_CLUSTER_PORTS=\"$1 $2 $3\""
}
