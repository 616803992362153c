#!/usr/bin/env bash
# 10,000 keep-alive GETs of a small file from nginx: ZHttpLite (bench_http)
# against curl fetching the same URLs over one kept-alive connection (one curl
# run with a URL range reuses its connection). Prints requests per second for
# both. Then one 200 MB body written to a file: `zdev http --output` against
# `curl -o`, run in pairs pinned to the same cores, with each side's peak
# memory. Goals: at least curl's rate; the body within 1.5x curl's time and
# under 32 MiB peak memory. Prints ours/curl ratios (lower is better for
# times).
#   bench/bench_http_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_http" ] || [ ! -x "$BUILD/bin/zdev" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j3 --target bench_http zdev >/dev/null
fi
CPUS=${ZULVAR_BENCH_CPUS:-2,3}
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
awk -v o="$ours" -v c="$best" 'BEGIN { printf "ours/curl time ratio: %.2f\n", c / o }'

# One large body into a file. The file lives beside nginx's root.
WWW=$(ls -d "$ZULVAR_LAB_DIR"/nginx.*/www)
head -c 209715200 /dev/urandom >"$WWW/huge.bin"
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"; tools/peers/lab.sh stop 2>/dev/null' EXIT
BIG="http://127.0.0.1:$ZULVAR_LAB_NGINX_PORT/huge.bin"
printf '\n%-34s %10s %10s %12s %12s %8s\n' "200 MB body to a file (pairs)" "ours s" "curl s" "ours KiB" "curl KiB" "ratio"
for i in 1 2 3 4 5; do
  o=$( { /usr/bin/time -f '%e %M' taskset -c "$CPUS" "$BUILD/bin/zdev" http --max-body 300000000 \
           --output "$OUT/ours" GET "$BIG" >/dev/null; } 2>&1 | tail -1)
  c=$( { /usr/bin/time -f '%e %M' taskset -c "$CPUS" curl -s -o "$OUT/curl" "$BIG"; } 2>&1 | tail -1)
  cmp -s "$OUT/ours" "$OUT/curl" || { echo "bodies differ" >&2; exit 1; }
  set -- $o $c
  awk -v i="$i" -v ot="$1" -v om="$2" -v ct="$3" -v cm="$4" \
    'BEGIN { printf "%-34s %10.2f %10.2f %12d %12d %8.2f\n", "run " i, ot, ct, om, cm, ot / ct }'
done
