# ClickHouse 18.16 over its HTTP interface: the ZClickHouse tests and the
# clickhouse branches. Two ports: HTTP, then the native protocol (which
# clickhouse-client uses to cross-check). Users from the package's users.xml:
# the "default" user without a password.

clickhouse_packages() { echo clickhouse-server clickhouse-client; }

clickhouse_available() { command -v clickhouse-server >/dev/null 2>&1 && [ -f /etc/clickhouse-server/users.xml ]; }

clickhouse_ports() { echo 2; }

clickhouse_start() {
  local dir=$1 http=$2 tcp=$3
  mkdir -p "$dir/data/" "$dir/tmp/" "$dir/log"
  cat >"$dir/config.xml" <<CONF
<?xml version="1.0"?>
<yandex>
  <logger>
    <level>warning</level>
    <log>$dir/log/server.log</log>
    <errorlog>$dir/log/error.log</errorlog>
    <size>10M</size>
    <count>1</count>
  </logger>
  <http_port>$http</http_port>
  <tcp_port>$tcp</tcp_port>
  <listen_host>127.0.0.1</listen_host>
  <path>$dir/data/</path>
  <tmp_path>$dir/tmp/</tmp_path>
  <users_config>/etc/clickhouse-server/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>5368709120</mark_cache_size>
</yandex>
CONF
  exec clickhouse-server --config-file="$dir/config.xml"
}

clickhouse_ready() {
  local http=$2
  [ "$(curl -fsS --max-time 2 "http://127.0.0.1:$http/?query=SELECT%201")" = "1" ]
}

clickhouse_env() {
  echo "export ZULVAR_LAB_CLICKHOUSE_PORT=$1"
  echo "export ZULVAR_LAB_CLICKHOUSE_TCP_PORT=$2"
}
