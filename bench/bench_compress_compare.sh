#!/usr/bin/env bash
# Decompression throughput on a 100 MB mixed corpus: our DEFLATE, Zstandard
# and Brotli decoders against zlib's inflate, libzstd and libbrotlidec in one
# process (bench_compress), and the command-line decoders for reference
# (python3 zlib, zstd -d, brotli -d, output to /dev/null).
# Prints ours/library time ratios of paired runs (lower is better). Goals:
# Zstandard and Brotli within 1.2x of libzstd and libbrotlidec.
#   bench/bench_compress_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_compress" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_compress >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The corpus, in 1 MiB pieces taken in turn: English-like text, source code,
# JSON records, CSV rows, program binaries, runs and random bytes.
/usr/bin/python3 - "$work/corpus" <<'PY'
import glob, json, os, random, sys
r = random.Random(2029)
vocab = ["".join(r.choice("etaoinshrdlucmfwypvbgkqjxz") for _ in range(r.randint(2, 10)))
         for _ in range(6000)]
weights = [1.0 / (i + 1) for i in range(len(vocab))]
def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(r.choices(vocab, weights, k=14)).capitalize() + ".\n"
        out.append(line); size += len(line)
    return "".join(out).encode()[:n]
sources = b"".join(open(p, "rb").read() for p in sorted(glob.glob("zulvar/**/*.cpp", recursive=True)))
def code(n):
    k = r.randrange(max(1, len(sources) - n))
    return sources[k:k + n]
def records(n):
    out, size = [], 0
    while size < n:
        rec = json.dumps({"id": r.randrange(10**9), "name": r.choice(vocab), "score": r.random(),
                          "tags": r.sample(vocab[:50], 3), "active": r.random() < 0.5}) + "\n"
        out.append(rec); size += len(rec)
    return "".join(out).encode()[:n]
def csv(n):
    out, size = [], 0
    while size < n:
        row = "%d,%s,%s,%.3f,%d\n" % (r.randrange(10**6), r.choice(vocab), r.choice(vocab), r.random() * 1000, r.randrange(100))
        out.append(row); size += len(row)
    return "".join(out).encode()[:n]
binaries = b"".join(open(p, "rb").read() for p in sorted(glob.glob("/usr/bin/*"))[:400] if os.path.isfile(p))
def binary(n):
    k = r.randrange(max(1, len(binaries) - n))
    return binaries[k:k + n]
def runs(n):
    out = bytearray()
    while len(out) < n:
        out += bytes([r.randrange(256)]) * r.randint(1, 200)
    return bytes(out[:n])
def noise(n):
    return r.randbytes(n)
kinds = [text, text, text, code, code, records, csv, binary, binary, runs, noise]
mib = 1 << 20
with open(sys.argv[1], "wb") as f:
    for i in range(100):
        f.write(kinds[i % len(kinds)](mib))
PY

gzip -6 -c "$work/corpus" > "$work/corpus.gz"
zstd -q -3 -c "$work/corpus" > "$work/corpus.zst"
brotli -q 6 -c "$work/corpus" > "$work/corpus.br"
ls -l "$work"/corpus* | awk '{ printf "%-12s %11d bytes\n", $NF, $5 }' | sed "s|$work/||"
echo
"$BUILD/bench/bench_compress" "$work/corpus" "$work/corpus.gz" "$work/corpus.zst" "$work/corpus.br" 5

# Command-line decoders: best of 3 wall-clock runs, output to /dev/null.
best() {
  local b=999999 t
  for _ in 1 2 3; do
    t=$( { /usr/bin/time -f %e "$@" > /dev/null; } 2>&1 | tail -1 )
    b=$(awk -v a="$b" -v t="$t" 'BEGIN { print (t < a) ? t : a }')
  done
  echo "$b"
}
mb=$(stat -c %s "$work/corpus" | awk '{ print $1 / 1e6 }')
printf 'import sys, zlib\nzlib.decompress(open(sys.argv[1], "rb").read(), 31)\n' > "$work/inflate.py"
echo
printf '%-34s %10s\n' "command line, output MB/s" "MB/s"
for row in "python3 zlib|/usr/bin/python3 $work/inflate.py $work/corpus.gz" \
           "zstd -d|zstd -q -d -c $work/corpus.zst" \
           "brotli -d|brotli -d -c $work/corpus.br"; do
  label=${row%%|*}; cmd=${row#*|}
  s=$(eval best $cmd)
  awk -v l="$label" -v m="$mb" -v s="$s" 'BEGIN { printf "%-34s %10.0f\n", l, m / s }'
done
