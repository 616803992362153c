#!/usr/bin/env bash
# Runs bench_x509 and times python3-cryptography's server verifier (its
# primitives are OpenSSL's) on the same chain: P-256 leaf, P-384
# intermediate, RSA-2048 root from tests/X509/mkpki.sh.
#   bench/bench_x509_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_x509" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_x509 >/dev/null
fi
PKI=$(mktemp -d)
trap 'rm -rf "$PKI"' EXIT
OCSP_PORT=24439 bash tests/X509/mkpki.sh "$PKI/pki" >/dev/null 2>&1
ZULVAR_PKI_DIR="$PKI/pki" "$BUILD/bench/bench_x509" --benchmark_min_time=0.3
python3 - "$PKI/pki" <<'PY'
import datetime, sys, timeit
from cryptography import x509
from cryptography.x509.verification import PolicyBuilder, Store, DNSName
P = sys.argv[1]
ld = lambda n: x509.load_pem_x509_certificate(open(f"{P}/{n}.pem", "rb").read())
leaf, inter, root = ld("leaf-p256"), ld("int"), ld("root")
v = PolicyBuilder().store(Store([root])).time(datetime.datetime.now(datetime.timezone.utc)) \
    .build_server_verifier(DNSName("localhost"))
n = 200
t = timeit.timeit(lambda: v.verify(leaf, [inter]), number=n) / n
print(f"python3-cryptography verifier, same chain, one anchor: {t * 1000:.3f} ms")
PY
