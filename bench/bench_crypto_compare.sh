#!/usr/bin/env bash
# Runs bench_crypto and `openssl speed` on 16 KiB buffers and prints our
# throughput, OpenSSL's and the ratio OpenSSL / ours (1.0 = as fast).
# Goals: SHA-256 within 1.2x, AES-GCM within 2x.
#   bench/bench_crypto_compare.sh [build folder]   (default build/bench)
# ROUNDS=n repeats the whole table n times, ours and OpenSSL's alternating,
# for a range on a loaded machine.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_crypto" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_crypto >/dev/null
fi
ours=$(mktemp)
trap 'rm -f "$ours"' EXIT

# bytes_per_second of one benchmark row (name as Google Benchmark prints it).
our_rate() { awk -F, -v n="\"$1\"" '$1 == n { print $6 }' "$ours"; }
# OpenSSL's bytes per second on 16384-byte buffers (machine-readable output).
ossl_rate() { openssl speed -mr -seconds 1 -bytes 16384 "$@" 2>/dev/null | awk -F: '/^\+F:/ { print $4 }' | tail -1; }

row() {  # row LABEL OUR_BENCH OPENSSL_ARGS...
  local label=$1 bench=$2; shift 2
  local a b
  a=$(our_rate "$bench")
  if [ $# -gt 0 ]; then b=$(ossl_rate "$@"); else b=""; fi
  awk -v l="$label" -v a="$a" -v b="$b" 'BEGIN {
    if (b == "") printf "%-28s %14.0f %14s %8s\n", l, a / 1e6, "-", "-";
    else printf "%-28s %14.0f %14.0f %7.2fx\n", l, a / 1e6, b / 1e6, b / a }'
}
for round in $(seq "${ROUNDS:-1}"); do
  "$BUILD/bench/bench_crypto" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null >"$ours"
  printf '%-28s %14s %14s %8s\n' "16 KiB" "ours MB/s" "openssl MB/s" "ratio"
  row "SHA-256"            "BM_Sha256/0"        -evp sha256
  row "SHA-256 (portable)" "BM_Sha256/1"
  row "SHA-512"            "BM_Sha512/0"        -evp sha512
  row "SHA-512 (portable)" "BM_Sha512/1"
  row "SHA-512 (no AVX-512)" "BM_Sha512/2"   -evp sha512
  row "HMAC-SHA-256"       "BM_HmacSha256/0"    -hmac sha256
  row "AES-128-GCM"        "BM_Aes128GcmSeal/0" -evp aes-128-gcm
  row "AES-256-GCM"        "BM_Aes256GcmSeal/0" -evp aes-256-gcm
  row "AES-128-GCM (portable)" "BM_Aes128GcmSeal/1"
  row "CRC-32C (SSE4.2)"   "BM_Crc32c/0"
  row "CRC-32C (tables)"   "BM_Crc32c/1"
  row "CRC-32"             "BM_Crc32"
done
