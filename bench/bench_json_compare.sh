#!/usr/bin/env bash
# ZJson against RapidJSON on bench_json's 10 MB document, both in one program
# run pinned to the same cores: parses cold (fresh memory each time) and warm
# (one ZJsonParser, one kept RapidJSON pool), and serialising. Prints the
# median times and ours/RapidJSON ratios (lower is better). Goal: warm
# parses within 1.2x.
#   bench/bench_json_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
CPUS=${ZULVAR_BENCH_CPUS:-2,3}
if [ ! -x "$BUILD/bench/bench_json" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j3 --target bench_json >/dev/null
fi
taskset -c "$CPUS" "$BUILD/bench/bench_json" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '
    /_median"/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); sub(/^BM_/, "", name)
      t[name] = $3
    }
    END {
      printf "%-16s %12s %12s %8s\n", "(ms, median of 5)", "ZJson", "RapidJSON", "ratio"
      n = split("Parse ParseWarm Serialize", k, " ")
      for (i = 1; i <= n; ++i) {
        o = t["ZJson" k[i]]; p = t["RapidJson" k[i]]
        if (o == "" || p == "") continue
        printf "%-16s %12.2f %12.2f %8.2f\n", k[i] == "Parse" ? "Parse cold" : k[i], o, p, o / p
      }
    }'
