#!/usr/bin/env bash
# 10,000 keep-alive GETs of a small file from nginx: ZHttpLite (bench_http)
# against curl fetching the same URLs over one kept-alive connection (one curl
# run with a URL range reuses its connection). Prints requests per second for
# both. Goal: at least curl's.
#   bench/bench_http_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_http" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_http >/dev/null
fi
export ZULVAR_LAB_DIR=$PWD/build/lab-bench
trap 'tools/peers/lab.sh stop 2>/dev/null' EXIT
tools/peers/lab.sh start nginx >/dev/null
# shellcheck source=/dev/null
source "$ZULVAR_LAB_DIR/env"
N=10000
URL="http://127.0.0.1:$ZULVAR_LAB_NGINX_PORT/small.txt"

ours=$("$BUILD/bench/bench_http" --benchmark_format=csv --benchmark_repetitions=3 \
         --benchmark_report_aggregates_only=true 2>/dev/null |
       awk -F, '/_median"/ { for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9.e+]+$/) last = $i; print last }')

best=0
for _ in 1 2 3; do
  t0=$(date +%s.%N)
  curl -s -o /dev/null "$URL?[1-$N]"
  t1=$(date +%s.%N)
  rate=$(awk -v a="$t0" -v b="$t1" -v n="$N" 'BEGIN { printf "%.0f", n / (b - a) }')
  [ "$rate" -gt "$best" ] && best=$rate
done
# The connection really was reused: one connect for the whole range.
connects=$(curl -s -o /dev/null -w '%{num_connects}\n' "$URL?[1-$N]" | awk '{ s += $1 } END { print s }')

printf '%-34s %12s\n' "10,000 keep-alive GETs" "requests/s"
printf '%-34s %12.0f\n' "ZHttpLite (median of 3)" "$ours"
printf '%-34s %12s\n' "curl, one connection (best of 3)" "$best"
printf '(curl opened %s connection(s) for %s requests)\n' "$connects" "$N"
