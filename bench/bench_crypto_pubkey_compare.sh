#!/usr/bin/env bash
# Runs bench_crypto_pubkey and `openssl speed` and prints our rate, OpenSSL's
# and the ratio OpenSSL / ours (1.0 = as fast).
# Goals: ChaCha20-Poly1305 (widest vector path) at least 0.8x OpenSSL's
# throughput, i.e. a ratio of at most 1.25; X25519 and Ed25519 within 2x;
# SHA3-256 within 1.2x. Pin it to one core for a paired run:
#   taskset -c 3 bench/bench_crypto_pubkey_compare.sh
#   bench/bench_crypto_pubkey_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_crypto_pubkey" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_crypto_pubkey >/dev/null
fi
ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
"$BUILD/bench/bench_crypto_pubkey" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null >"$ours"

# Column of one benchmark row: 6 bytes_per_second, 7 items_per_second.
our_col() { awk -F, -v n="\"$1\"" -v c="$2" '$1 == n { print $c }' "$ours"; }
# OpenSSL's machine-readable lines: +F:...:rate for ciphers and digests on
# 16384-byte buffers, +F5 (ECDH: ops/s in field 4), +F6 (EdDSA: sign/s and
# verify/s in fields 5 and 6).
ossl_bytes() { openssl speed -mr -seconds 1 -bytes 16384 "$@" 2>/dev/null | awk -F: '/^\+F:/ { print $4 }' | tail -1; }
ossl_field() { local tag=$1 f=$2; shift 2; openssl speed -mr -seconds 1 "$@" 2>/dev/null | awk -F: -v t="$tag" -v f="$f" '$1 == t { print $f }' | tail -1; }

printf '%-32s %14s %14s %8s\n' "" "ours" "openssl" "ratio"
row() {  # row LABEL UNIT OURS OPENSSL
  awk -v l="$1" -v u="$2" -v a="$3" -v b="$4" 'BEGIN {
    if (u == "MB/s") { a /= 1e6; if (b != "") b /= 1e6 }
    if (b == "") printf "%-32s %9.0f %-4s %14s %8s\n", l, a, u, "-", "-";
    else printf "%-32s %9.0f %-4s %9.0f %-4s %7.2fx\n", l, a, u, b, u, b / a }'
}
row "X25519 shared secret"         "op/s" "$(our_col BM_X25519 7)"       "$(ossl_field +F5 4 ecdhx25519)"
row "Ed25519 sign"                 "op/s" "$(our_col BM_Ed25519Sign 7)"  "$(ossl_field +F6 5 ed25519)"
row "Ed25519 verify"               "op/s" "$(our_col BM_Ed25519Verify 7)" "$(ossl_field +F6 6 ed25519)"
aead=$(ossl_bytes -evp chacha20-poly1305)
row "ChaCha20-Poly1305 16 KiB"      "MB/s" "$(our_col BM_ChaCha20Poly1305Seal/0 6)" "$aead"
row "ChaCha20-Poly1305 16 KiB avx2" "MB/s" "$(our_col BM_ChaCha20Poly1305Seal/3 6)" "$aead"
row "ChaCha20-Poly1305 16 KiB avx"  "MB/s" "$(our_col BM_ChaCha20Poly1305Seal/1 6)" "$aead"
row "ChaCha20-Poly1305 one-block"   "MB/s" "$(our_col BM_ChaCha20Poly1305Seal/2 6)" "$aead"
row "SHA3-256 16 KiB"              "MB/s" "$(our_col BM_Sha3_256 6)"     "$(ossl_bytes -evp sha3-256)"
