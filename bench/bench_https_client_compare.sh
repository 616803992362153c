#!/usr/bin/env bash
# ZHttpClient against curl over HTTPS (HTTP/1.1, TLS 1.3): 10,000 keep-alive
# GETs of a small file from nginx with TLS (curl fetching the same URLs over
# one connection), and a 200 MB download from nginx and from openssl
# s_server -WWW (curl -o /dev/null). Goals: requests at least 0.8x curl's
# rate, downloads at least 0.7x curl's.
#   bench/bench_https_client_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_https_client" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j3 --target bench_https_client >/dev/null
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-https.XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

OCSP_PORT=24439 bash tests/X509/mkpki.sh "$WORK/pki" >/dev/null
mkdir -p "$WORK/www"
printf 'small file\n' >"$WORK/www/small.txt"
head -c 209715200 /dev/urandom >"$WORK/www/big200.bin"

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
# Runs a server in the background with its output (standard output and
# error) on a pipe, and returns once a line of it holds the ready text, a line
# each server prints only after its port listens. The output goes on into
# $WORK/NAME.log, drained so the server never blocks on a full pipe. Ends the
# script when the output ends first (the server failed) or after 30 s.
start_server() {  # NAME READY COMMAND...
  local name=$1 ready=$2 line fd deadline=$((SECONDS + 30))
  shift 2
  mkfifo "$WORK/$name.out"
  "$@" >"$WORK/$name.out" 2>&1 </dev/null &
  PIDS+=($!)
  exec {fd}<"$WORK/$name.out"
  while [ "$SECONDS" -lt "$deadline" ] && IFS= read -r -t "$((deadline - SECONDS))" line <&"$fd"; do
    printf '%s\n' "$line" >>"$WORK/$name.log"
    case $line in
      *"$ready"*)
        cat <&"$fd" >>"$WORK/$name.log" &
        PIDS+=($!)
        exec {fd}<&-
        return 0
        ;;
    esac
  done
  echo "$name did not start:" >&2
  cat "$WORK/$name.log" >&2 || true
  exit 1
}

NGINX_PORT=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
daemon off;
master_process off;
pid $WORK/nginx.pid;
error_log stderr notice;
events { worker_connections 64; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate $WORK/pki/leaf-p256.chain.pem;
    ssl_certificate_key $WORK/pki/leaf-p256.key;
    root $WORK/www;
  }
}
CONF
# nginx's start-up notices (the last reports the open file limit) come once
# its sockets listen; s_server prints ACCEPT once it listens.
start_server nginx "getrlimit(RLIMIT_NOFILE)" "$(command -v nginx || echo /usr/sbin/nginx)" -c "$WORK/nginx.conf" -p "$WORK"
SSERVER_PORT=$(free_port)
start_server sserver ACCEPT env -C "$WORK/www" openssl s_server -accept "127.0.0.1:$SSERVER_PORT" \
  -cert "$WORK/pki/leaf-p256.pem" -key "$WORK/pki/leaf-p256.key" -cert_chain "$WORK/pki/int.pem" -tls1_3 -WWW
export ZULVAR_BENCH_HTTPS_NGINX_PORT=$NGINX_PORT ZULVAR_BENCH_HTTPS_SSERVER_PORT=$SSERVER_PORT
export ZULVAR_BENCH_HTTPS_ROOT=$WORK/pki/root.pem

median() {
  "$ROOT/$BUILD/bench/bench_https_client" --benchmark_filter="$1" --benchmark_format=csv \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
    awk -F, '/_median"/ { for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9.e+]+$/) last = $i; print last }'
}
ours=$(median KeepAliveGets)
oursNginx=$(median DownloadNginx)
oursSServer=$(median DownloadSServer)

N=10000
CURL=(curl -s --cacert "$WORK/pki/root.pem" -o /dev/null)
best=0
for _ in 1 2 3; do
  t0=$(date +%s.%N)
  "${CURL[@]}" "https://127.0.0.1:$NGINX_PORT/small.txt?[1-$N]"
  t1=$(date +%s.%N)
  rate=$(awk -v a="$t0" -v b="$t1" -v n="$N" 'BEGIN { printf "%.0f", n / (b - a) }')
  [ "$rate" -gt "$best" ] && best=$rate
done
download() {
  local top=0 rate
  for _ in 1 2 3; do
    rate=$("${CURL[@]}" -w '%{speed_download}' "$1" | awk '{ printf "%.0f", $1 / 1e6 }')
    [ "$rate" -gt "$top" ] && top=$rate
  done
  echo "$top"
}
curlNginx=$(download "https://127.0.0.1:$NGINX_PORT/big200.bin")
curlSServer=$(download "https://127.0.0.1:$SSERVER_PORT/big200.bin")

printf '%-44s %12s\n' "10,000 keep-alive GETs (nginx, TLS 1.3)" "requests/s"
printf '%-44s %12.0f\n' "ZHttpClient (median of 3)" "$ours"
printf '%-44s %12s\n' "curl, one connection (best of 3)" "$best"
printf '%-44s %12s\n' "200 MB download" "MB/s"
printf '%-44s %12.0f\n' "ZHttpClient from nginx (median of 3)" "$oursNginx"
printf '%-44s %12s\n' "curl -o /dev/null from nginx (best of 3)" "$curlNginx"
printf '%-44s %12.0f\n' "ZHttpClient from s_server -WWW (median of 3)" "$oursSServer"
printf '%-44s %12s\n' "curl -o /dev/null from s_server (best of 3)" "$curlSServer"
