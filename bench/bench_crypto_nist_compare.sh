#!/usr/bin/env bash
# Runs bench_crypto_nist and `openssl speed` and prints our rate, OpenSSL's
# and the ratio OpenSSL / ours (1.0 = as fast). OpenSSL 3.0 has no ML-KEM, so
# those rows show ours only. Goals: P-256 sign and verify within 3x, RSA-2048
# verify within 2x and sign within 3x (signing with a key that carries its
# factors, as OpenSSL signs). Pin it to one core for a paired run:
#   taskset -c 3 bench/bench_crypto_nist_compare.sh
#   bench/bench_crypto_nist_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_crypto_nist" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_crypto_nist >/dev/null
fi
ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
"$BUILD/bench/bench_crypto_nist" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null >"$ours"

our_col() { awk -F, -v n="\"$1\"" '$1 == n { print $7 }' "$ours"; }
# +F4 (ECDSA: sign/s, verify/s in fields 4 and 5), +F5 (ECDH: ops/s in field
# 4), +F2 (RSA: sign/s, verify/s in fields 4 and 5).
ossl_field() { local tag=$1 f=$2; shift 2; openssl speed -mr -seconds 1 "$@" 2>/dev/null | awk -F: -v t="$tag" -v f="$f" '$1 == t { print $f }' | tail -1; }

printf '%-24s %14s %14s %8s\n' "" "ours" "openssl" "ratio"
row() {  # row LABEL OURS OPENSSL
  awk -v l="$1" -v a="$2" -v b="$3" 'BEGIN {
    if (b == "") printf "%-24s %9.0f op/s %14s %8s\n", l, a, "-", "-";
    else printf "%-24s %9.0f op/s %9.0f op/s %7.1fx\n", l, a, b, b / a }'
}
row "P-256 sign"      "$(our_col BM_P256Sign)"        "$(ossl_field +F4 4 ecdsap256)"
row "P-256 verify"    "$(our_col BM_P256Verify)"      "$(ossl_field +F4 5 ecdsap256)"
row "P-256 ECDH"      "$(our_col BM_P256Ecdh)"        "$(ossl_field +F5 4 ecdhp256)"
row "P-384 verify"    "$(our_col BM_P384Verify)"      "$(ossl_field +F4 5 ecdsap384)"
row "P-521 verify"    "$(our_col BM_P521Verify)"      "$(ossl_field +F4 5 ecdsap521)"
row "RSA-2048 sign"   "$(our_col BM_RsaSign/2048)"    "$(ossl_field +F2 4 rsa2048)"
row "RSA-2048 verify" "$(our_col BM_RsaVerify/2048)"  "$(ossl_field +F2 5 rsa2048)"
row "RSA-4096 sign"   "$(our_col BM_RsaSign/4096)"    "$(ossl_field +F2 4 rsa4096)"
row "RSA-4096 verify" "$(our_col BM_RsaVerify/4096)"  "$(ossl_field +F2 5 rsa4096)"
row "ML-KEM-768 keygen" "$(our_col BM_MlKemKeyGen)"   ""
row "ML-KEM-768 encaps" "$(our_col BM_MlKemEncaps)"   ""
row "ML-KEM-768 decaps" "$(our_col BM_MlKemDecaps)"   ""
