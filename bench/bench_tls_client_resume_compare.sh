#!/usr/bin/env bash
# Makes the test PKI and runs bench_tls_client_resume against openssl
# s_server in paired runs: full and resumed TLS 1.3 handshakes per second
# beside openssl s_time -new and -reuse (server -num_tickets 2; goal: resumed
# at least 1.5x the client's full handshakes), and a 100 MB TLS 1.2 download
# from s_server -tls1_2 -WWW beside curl --tls-max 1.2 (goal at least 0.7x).
# Prints the median of the pairs' ratios.
#   bench/bench_tls_client_resume_compare.sh [build folder] [seconds] [pairs]   (default build/bench, 2, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_tls_client_resume" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j3 --target bench_tls_client_resume >/dev/null
fi
PKI=$(mktemp -d)
trap 'rm -rf "$PKI"' EXIT
OCSP_PORT=24439 bash tests/X509/mkpki.sh "$PKI/pki" >/dev/null 2>&1
ZULVAR_PKI_DIR="$PKI/pki" "$BUILD/bench/bench_tls_client_resume" "${2:-2}" "${3:-3}"
