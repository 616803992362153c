#!/usr/bin/env bash
# Makes the test PKI and runs bench_tls_client against openssl s_server
# (handshakes per second beside openssl s_time -new, the share of the
# handshake outside the public-key operations, a 100 MB download beside curl).
#   bench/bench_tls_client_compare.sh [build folder] [seconds]   (default build/bench, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_tls_client" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_tls_client >/dev/null
fi
PKI=$(mktemp -d)
trap 'rm -rf "$PKI"' EXIT
OCSP_PORT=24439 bash tests/X509/mkpki.sh "$PKI/pki" >/dev/null 2>&1
ZULVAR_PKI_DIR="$PKI/pki" "$BUILD/bench/bench_tls_client" "${2:-3}" | grep -v '^FILE:'
