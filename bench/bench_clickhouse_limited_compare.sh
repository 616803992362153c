#!/usr/bin/env bash
# curl on the reads of bench_clickhouse_limited, three times each, as the
# same logins (tools/peers/lab.sh start clickhouse; source its env): the
# times and answers the engine's reads are held against. The read past the
# cap is stopped, as the engine stops it, after the reply's 16 MiB.
set -euo pipefail
: "${ZULVAR_LAB_CLICKHOUSE_PORT:?start the lab first}"
url="http://127.0.0.1:$ZULVAR_LAB_CLICKHOUSE_PORT/"
y=$(printf 'y%.0s' $(seq 60))

read_as() {
  local name=$1 user=$2 sql=$3 cap=${4:-}
  for _ in 1 2 3; do
    if [ -n "$cap" ]; then
      # head ends the pipe at the cap; curl then stops on the closed pipe.
      TIMEFORMAT="curl, $name, $user: $cap bytes, then closed, in %R s"
      time (curl -sS -u "$user:" -G --data-urlencode "query=$sql" --data-urlencode database=default "$url" \
        2>/dev/null | head -c "$cap" >/dev/null || true)
    else
      curl -sS -u "$user:" -G --data-urlencode "query=$sql" --data-urlencode database=default -o /dev/null \
        -w "curl, $name, $user: HTTP %{http_code}, %{size_download} bytes in %{time_total} s\n" "$url"
    fi
  done
}

slow="SELECT number, '$y' FROM numbers(60000) WHERE sleepEachRow(0.00006) = 0 SETTINGS max_block_size = 30000 FORMAT TSV"
read_as slow zt_mem10 "$slow"
read_as slow default "$slow"
read_as "slow read-only" zt_romem10 \
  "SELECT number, '$y' FROM system.numbers WHERE sleepEachRow(0.000045) = 0 LIMIT 60000 FORMAT TSV"
read_as "past the cap" default "SELECT number, 'a constant text' FROM numbers(100000000)" 16777216
read_as pretty default "SELECT number, toString(number * 7) FROM numbers(20000000) FORMAT Pretty"
read_as "late throwIf" zt_mem10 "SELECT throwIf(number = 899999) FROM system.numbers LIMIT 900000"

curl -sS "$url" --data-binary "CREATE DATABASE IF NOT EXISTS zt_bench_applog"
curl -sS "$url" --data-binary "DROP TABLE IF EXISTS zt_bench_applog.applog"
curl -sS "$url" --data-binary \
  "CREATE TABLE zt_bench_applog.applog (id UInt32, line String) ENGINE = MergeTree ORDER BY id"
curl -sS "$url" --data-binary "INSERT INTO zt_bench_applog.applog SELECT number, if(number >= 59990, 'Code: 395, \
e.displayText() = DB::Exception: Value passed to \\'throwIf\\' function is non zero, e.what() = DB::Exception', \
concat('GET /items/', toString(number), ' 200 served from the cache of the east region')) FROM numbers(60000)"
read_as "log table" zt_mem10 "SELECT id, line FROM zt_bench_applog.applog SETTINGS max_threads = 1 FORMAT TSV"
curl -sS "$url" --data-binary "DROP DATABASE zt_bench_applog"

read_as "time limit" zt_time2break \
  "SELECT number FROM system.numbers WHERE sleepEachRow(0.06) = 0 LIMIT 130 SETTINGS max_block_size = 1"
