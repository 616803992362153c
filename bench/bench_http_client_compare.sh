#!/usr/bin/env bash
# ZHttpClient against curl on the lab's nginx: 10,000 keep-alive GETs of a
# small file (curl fetching the same URLs over one kept-alive connection; the
# ZHttpLite figure beside them), and a 200 MB download (curl -o /dev/null).
# Goals: at least curl's requests per second; the download at least 0.8x
# curl's.
#   bench/bench_http_client_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_http_client" ] || [ ! -x "$BUILD/bench/bench_http" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j3 --target bench_http_client bench_http >/dev/null
fi
export ZULVAR_LAB_DIR=$PWD/build/lab-bench
trap 'tools/peers/lab.sh stop 2>/dev/null' EXIT
tools/peers/lab.sh start nginx >/dev/null
# shellcheck source=/dev/null
source "$ZULVAR_LAB_DIR/env"
for www in "$ZULVAR_LAB_DIR"/nginx.*/www; do break; done
head -c 209715200 /dev/urandom >"$www/big200.bin"
N=10000
URL="http://127.0.0.1:$ZULVAR_LAB_NGINX_PORT/small.txt"
BIG="http://127.0.0.1:$ZULVAR_LAB_NGINX_PORT/big200.bin"

median() {
  "$BUILD/bench/$1" --benchmark_filter="$2" --benchmark_format=csv --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    awk -F, '/_median"/ { for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9.e+]+$/) last = $i; print last }'
}
ours=$(median bench_http_client KeepAliveGets)
lite=$(median bench_http ZHttpLite)
down=$(median bench_http_client Download)

best=0
for _ in 1 2 3; do
  t0=$(date +%s.%N)
  curl -s -o /dev/null "$URL?[1-$N]"
  t1=$(date +%s.%N)
  rate=$(awk -v a="$t0" -v b="$t1" -v n="$N" 'BEGIN { printf "%.0f", n / (b - a) }')
  [ "$rate" -gt "$best" ] && best=$rate
done
curldown=0
for _ in 1 2 3; do
  rate=$(curl -s -o /dev/null -w '%{speed_download}' "$BIG" | awk '{ printf "%.0f", $1 / 1e6 }')
  [ "$rate" -gt "$curldown" ] && curldown=$rate
done

printf '%-40s %12s\n' "10,000 keep-alive GETs" "requests/s"
printf '%-40s %12.0f\n' "ZHttpClient (median of 3)" "$ours"
printf '%-40s %12.0f\n' "ZHttpLite (median of 3)" "$lite"
printf '%-40s %12s\n' "curl, one connection (best of 3)" "$best"
printf '%-40s %12s\n' "200 MB download" "MB/s"
printf '%-40s %12.0f\n' "ZHttpClient, onData (median of 3)" "$down"
printf '%-40s %12s\n' "curl -o /dev/null (best of 3)" "$curldown"
