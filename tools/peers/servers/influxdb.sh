# InfluxDB 1.6 (the 1.x API only; /api/v2 answers 404): the ZInfluxDB tests
# and the influxdb branches. Two ports: HTTP, then the RPC bind address.

influxdb_packages() { echo influxdb influxdb-client; }

influxdb_available() { command -v influxd >/dev/null 2>&1; }

influxdb_ports() { echo 2; }

influxdb_start() {
  local dir=$1 http=$2 rpc=$3
  INFLUXDB_REPORTING_DISABLED=true INFLUXDB_BIND_ADDRESS="127.0.0.1:$rpc" \
    INFLUXDB_HTTP_BIND_ADDRESS="127.0.0.1:$http" INFLUXDB_META_DIR="$dir/meta" INFLUXDB_DATA_DIR="$dir/data" \
    INFLUXDB_DATA_WAL_DIR="$dir/wal" INFLUXDB_DATA_QUERY_LOG_ENABLED=false INFLUXDB_HTTP_LOG_ENABLED=false \
    exec influxd run -config /dev/null
}

influxdb_ready() {
  local http=$2
  [ "$(curl -sS -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$http/ping")" = "204" ]
}

influxdb_env() { echo "export ZULVAR_LAB_INFLUXDB_PORT=$1"; }
