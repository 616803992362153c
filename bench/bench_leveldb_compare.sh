#!/usr/bin/env bash
# ZLevelDB against LevelDB (bench_leveldb) under the same policy on both
# sides, in two pairs: Snappy blocks with a 10-bit Bloom filter, and no
# compression with the same filter. Each pair runs in one program pinned to
# the same cores, ours and LevelDB one after the other per operation; prints
# the times and ours/LevelDB ratios (lower is better).
#   bench/bench_leveldb_compare.sh [build folder]   (default build/bench)
#   ZBENCH_LSM_ENTRIES as bench_leveldb (default 1000000); the runs past
#   2 GiB are left out (run them with --benchmark_filter=Past2GiB)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
CPUS=${ZULVAR_BENCH_CPUS:-2,3}
if [ ! -x "$BUILD/bench/bench_leveldb" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j3 --target bench_leveldb >/dev/null
fi
printf '%-28s %12s %12s %8s\n' "(ms)" "ZLevelDB" "LevelDB" "ratio"
for pair in "1|Snappy + 10-bit filter" "0|no compression + filter"; do
  c=${pair%%|*}
  echo "${pair#*|}"
  ZBENCH_LSM_COMPRESSION=$c taskset -c "$CPUS" "$BUILD/bench/bench_leveldb" --benchmark_filter=-Past2GiB --benchmark_format=csv 2>/dev/null |
    awk -F, '
      /^"BM_/ {
        name = $1; gsub(/"/, "", name)
        side = name ~ /Ours/ ? "ours" : "theirs"
        op = name; sub(/^BM_(Ours|Theirs)/, "", op); sub(/\/(zulvar|leveldb)_/, " ", op); sub(/\/iterations.*/, "", op)
        t[side, op] = $3; if (!(op in seen)) { seen[op] = 1; order[++n] = op }
      }
      END {
        for (i = 1; i <= n; ++i) {
          op = order[i]; o = t["ours", op]; p = t["theirs", op]
          if (o == "" || p == "") continue
          printf "  %-26s %12.1f %12.1f %8.2f\n", op, o, p, o / p
        }
      }'
done
