#!/usr/bin/env bash
# The command-line clients on the queries of bench_sql_servers, writing to
# /dev/null: the figures our clients' row throughput is held against.
# Needs the lab (tools/peers/lab.sh start mariadb postgres; source its env).
set -euo pipefail
: "${ZULVAR_LAB_MARIADB_PORT:?start the lab first}" "${ZULVAR_LAB_POSTGRES_PORT:?start the lab first}"
best() {  # best wall time of three runs, in ms
  local best=999999999 i s e
  for i in 1 2 3; do
    s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N)
    [ $(((e - s) / 1000000)) -lt "$best" ] && best=$(((e - s) / 1000000))
  done
  echo "$best"
}
echo "mariadb --quick -B, 1M rows: $(best mariadb --no-defaults --quick -B -h127.0.0.1 -P"$ZULVAR_LAB_MARIADB_PORT" \
  -uzt -pzpw -D ztest -e 'SELECT seq FROM seq_1_to_1000000') ms"
echo "psql -At, 1M rows: $(best env PGPASSWORD= psql -X -At -h 127.0.0.1 -p "$ZULVAR_LAB_POSTGRES_PORT" -U ztrust \
  -d ztest -c 'SELECT g FROM generate_series(1, 1000000) g') ms"
