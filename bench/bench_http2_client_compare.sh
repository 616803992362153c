#!/usr/bin/env bash
# ZHttpClient over HTTP/2 against h2load and curl on one nghttpd (TLS, ALPN
# h2, the test PKI's leaf): 10,000 small GETs from 16 coroutines of one client
# on one connection beside `h2load -n 10000 -c 1 -m 16`, and a 100 MB
# download beside `curl --http2 -o /dev/null`. Goals: at least 0.5x h2load's
# requests per second; the download at least 0.7x curl's.
# curl opens huge receive windows; this client keeps 64 KiB windows topped up
# only once half is used, so the download is also put beside nghttp and
# h2load held to the same windows (-w 16 -W 16): the like-for-like figure.
#   bench/bench_http2_client_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_http2_client" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j3 --target bench_http2_client >/dev/null
fi
W=$(mktemp -d)
PID=""
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; rm -rf "$W"' EXIT
OCSP_PORT=24439 bash tests/X509/mkpki.sh "$W/pki" >/dev/null
mkdir -p "$W/root"
printf 'small\n' >"$W/root/small.txt"
head -c 104857600 /dev/urandom >"$W/root/big100.bin"
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
nghttpd --address=127.0.0.1 --htdocs="$W/root" "$PORT" "$W/pki/leaf-p256.key" "$W/pki/leaf-p256.chain.pem" \
  >"$W/nghttpd.log" 2>&1 &
PID=$!
# nghttpd prints nothing once it listens (only -v does, with every frame,
# which would slow the server being measured), so there is no event to wait
# for: a real request is tried again after a pause growing from 10 ms to at
# most 320 ms, until it is answered, nghttpd ends, or 30 s have passed.
pause=0.01
deadline=$((SECONDS + 30))
until curl -s -o /dev/null --cacert "$W/pki/root.pem" "https://127.0.0.1:$PORT/small.txt"; do
  if ! kill -0 "$PID" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "nghttpd did not start:" >&2
    cat "$W/nghttpd.log" >&2
    exit 1
  fi
  sleep "$pause"
  pause=$(awk -v p="$pause" 'BEGIN { print p < 0.32 ? p * 2 : 0.32 }')
done
export ZULVAR_H2_PORT=$PORT ZULVAR_H2_ROOT=$W/pki/root.pem

median() {
  "$BUILD/bench/bench_http2_client" --benchmark_filter="$1" --benchmark_format=csv --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    awk -F, '/_median"/ { for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9.e+]+$/) last = $i; print last }'
}
ours=$(median SixteenCoroutines)
down=$(median Download)
best=0
for _ in 1 2 3; do
  rate=$(h2load -n 10000 -c 1 -m 16 "https://127.0.0.1:$PORT/small.txt" | awk '/^finished in/ { printf "%.0f", $4 }')
  [ "$rate" -gt "$best" ] && best=$rate
done
curldown=0
for _ in 1 2 3; do
  rate=$(curl -s --http2 --cacert "$W/pki/root.pem" -o /dev/null -w '%{speed_download}' \
    "https://127.0.0.1:$PORT/big100.bin" | awk '{ printf "%.0f", $1 / 1e6 }')
  [ "$rate" -gt "$curldown" ] && curldown=$rate
done

# MB/s of one 100 MB download from a time printed as 123.45ms or 1.23s.
rate_of() { awk -v t="$1" 'BEGIN { s = t; sub(/ms$/, "", s); if (s != t) s /= 1000; else sub(/s$/, "", s); if (s > 0) printf "%.0f", 104.8576 / s; else print 0 }'; }
nghttpdown=0
h2loaddown=0
for _ in 1 2 3; do
  rate=$(rate_of "$(nghttp -n -s -w 16 -W 16 "https://127.0.0.1:$PORT/big100.bin" 2>/dev/null | awk '/\/big100.bin$/ { print $4 }')")
  [ "$rate" -gt "$nghttpdown" ] && nghttpdown=$rate
  rate=$(rate_of "$(h2load -n 1 -c 1 -w 16 -W 16 "https://127.0.0.1:$PORT/big100.bin" | awk '/^finished in/ { sub(/,$/, "", $3); print $3 }')")
  [ "$rate" -gt "$h2loaddown" ] && h2loaddown=$rate
done

printf '%-44s %12s\n' "10,000 GETs, 16 streams, one connection" "requests/s"
printf '%-44s %12.0f\n' "ZHttpClient, 16 coroutines (median of 3)" "$ours"
printf '%-44s %12s\n' "h2load -c 1 -m 16 (best of 3)" "$best"
printf '%-44s %12s\n' "100 MB download over HTTP/2" "MB/s"
printf '%-44s %12.0f\n' "ZHttpClient, onData (median of 3)" "$down"
printf '%-44s %12s\n' "curl --http2 -o /dev/null (best of 3)" "$curldown"
printf '%-44s %12s\n' "nghttp, 64 KiB windows (best of 3)" "$nghttpdown"
printf '%-44s %12s\n' "h2load -n 1, 64 KiB windows (best of 3)" "$h2loaddown"
