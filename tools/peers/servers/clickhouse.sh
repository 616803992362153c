# ClickHouse 18.16 over its HTTP interface: the ZClickHouse tests and the
# clickhouse branches. Two ports: HTTP, then the native protocol (which
# clickhouse-client uses to cross-check). Users from a users file of the
# lab's own: "default" and "readonly" (readonly=1) as the package has them;
# logins whose profiles cap a query's memory as a shared server's analyst
# profile does ("zt_mem20": 20,000,000 bytes, "zt_mem10": 10,000,000, and
# "zt_romem10": 10,000,000 for a login that may change no setting); and
# logins whose profiles set the result and time limits an administrator
# sets ("zt_rows1k": at most 1000 result rows, the rest cut off at a block's
# end; "zt_time2break": 2 s, then the result so far; "zt_time2throw": 2 s,
# then the server's time-out failure), all without a password.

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
  <users_config>$dir/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>5368709120</mark_cache_size>
</yandex>
CONF
  clickhouse_users >"$dir/users.xml"
  exec clickhouse-server --config-file="$dir/config.xml"
}

clickhouse_users() {
  local user profile
  cat <<USERS
<?xml version="1.0"?>
<yandex>
  <profiles>
    <default><max_memory_usage>10000000000</max_memory_usage></default>
    <readonly><readonly>1</readonly></readonly>
    <mem20><max_memory_usage>20000000</max_memory_usage></mem20>
    <mem10><max_memory_usage>10000000</max_memory_usage></mem10>
    <romem10><readonly>1</readonly><max_memory_usage>10000000</max_memory_usage></romem10>
    <rows1k><max_result_rows>1000</max_result_rows><result_overflow_mode>break</result_overflow_mode></rows1k>
    <time2break><max_execution_time>2</max_execution_time><timeout_overflow_mode>break</timeout_overflow_mode></time2break>
    <time2throw><max_execution_time>2</max_execution_time><timeout_overflow_mode>throw</timeout_overflow_mode></time2throw>
  </profiles>
  <users>
USERS
  for user in default:default readonly:readonly zt_mem20:mem20 zt_mem10:mem10 zt_romem10:romem10 \
    zt_rows1k:rows1k zt_time2break:time2break zt_time2throw:time2throw; do
    profile=${user#*:}
    user=${user%%:*}
    cat <<USER
    <$user>
      <password></password>
      <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>
      <profile>$profile</profile>
      <quota>default</quota>
    </$user>
USER
  done
  cat <<USERS
  </users>
  <quotas>
    <default>
      <interval>
        <duration>3600</duration>
        <queries>0</queries><errors>0</errors><result_rows>0</result_rows>
        <read_rows>0</read_rows><execution_time>0</execution_time>
      </interval>
    </default>
  </quotas>
</yandex>
USERS
}

clickhouse_ready() {
  local http=$2
  [ "$(curl -fsS --max-time 2 "http://127.0.0.1:$http/?query=SELECT%201")" = "1" ]
}

# The server's tmp_path too: where it would hold a result it was asked to
# keep, which a test checks stays empty.
clickhouse_env() {
  echo "export ZULVAR_LAB_CLICKHOUSE_PORT=$1"
  echo "export ZULVAR_LAB_CLICKHOUSE_TCP_PORT=$2"
  echo "export ZULVAR_LAB_CLICKHOUSE_TMP=$LAB_SERVER_DIR/tmp"
}
