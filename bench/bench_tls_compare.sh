#!/usr/bin/env bash
# Runs bench_tls and prints, per suite, the record layer's throughput beside
# the bare AEAD's and the overhead (goal: at most 10%), the key schedule's
# time (goal: under 50 us), and openssl's AES-128-GCM on 16 KiB for reference.
#   bench/bench_tls_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_tls" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_tls >/dev/null
fi
ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
"$BUILD/bench/bench_tls" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null >"$ours"
rate() { awk -F, -v n="\"$1\"" '$1 == n { print $6 }' "$ours"; }
printf '%-22s %14s %14s %10s\n' "16 KiB" "record MB/s" "AEAD MB/s" "overhead"
for s in 0 1 2; do
  name=$(echo "AES-128-GCM AES-256-GCM ChaCha20-Poly1305" | cut -d' ' -f$((s + 1)))
  for op in Seal Open; do
    awk -v l="$name $op" -v a="$(rate "BM_Record$op/$s")" -v b="$(rate "BM_Bare$op/$s")" \
      'BEGIN { printf "%-22s %14.0f %14.0f %9.1f%%\n", l, a / 1e6, b / 1e6, (b / a - 1) * 100 }'
  done
done
awk -F, '$1 == "\"BM_Tls13KeySchedule\"" { printf "TLS 1.3 key schedule: %.1f us\n", $4 }' "$ours"
ossl=$(openssl speed -mr -seconds 1 -bytes 16384 -evp aes-128-gcm 2>/dev/null | awk -F: '/^\+F:/ { print $4 }' | tail -1)
awk -v b="$ossl" 'BEGIN { printf "openssl AES-128-GCM 16 KiB: %.0f MB/s\n", b / 1e6 }'
