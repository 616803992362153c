#!/usr/bin/env bash
# curl on the read of bench_clickhouse_limited: the 4 MB result the lab's
# ClickHouse makes in about 3.6 s, three times under the 10,000,000-byte
# login and the default one (tools/peers/lab.sh start clickhouse; source its
# env). The time the engine's read is held against.
set -euo pipefail
: "${ZULVAR_LAB_CLICKHOUSE_PORT:?start the lab first}"
y=$(printf 'y%.0s' $(seq 60))
sql="SELECT number, '$y' FROM numbers(60000) WHERE sleepEachRow(0.00006) = 0 SETTINGS max_block_size = 30000 FORMAT TSV"
for user in zt_mem10 default; do
  for _ in 1 2 3; do
    curl -sS -u "$user:" -G --data-urlencode "query=$sql" -o /dev/null \
      -w "curl, $user: HTTP %{http_code}, %{size_download} bytes in %{time_total} s\n" \
      "http://127.0.0.1:$ZULVAR_LAB_CLICKHOUSE_PORT/"
  done
done
