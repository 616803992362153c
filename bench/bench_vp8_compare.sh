#!/usr/bin/env bash
# WebP lossy decode throughput on the shared 2048 x 1536 benchmark picture
# (the one bench_image_compare.sh uses) as cwebp -q 80: bench_vp8 times ours
# against libwebp in one process, both without the loop filter and with
# point-sampled chroma (the goal: at least 0.35x libwebp, which uses SIMD).
#   bench/bench_vp8_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_vp8" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_vp8 >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CONVERT=/usr/bin/convert   # another convert may come first on PATH

$CONVERT -seed 7 -size 2048x1536 plasma:fractal -blur 0x1 -attenuate 0.25 +noise Gaussian -depth 8 "$work/bench.ppm"
cwebp -quiet -q 80 "$work/bench.ppm" -o "$work/q80.webp"
cwebp -quiet -q 95 -m 6 "$work/bench.ppm" -o "$work/q95_m6.webp"
ls -l "$work"/*.webp | awk '{ printf "%-14s %11d bytes\n", $NF, $5 }' | sed "s|$work/||"
echo
"$BUILD/bench/bench_vp8" "$work/q80.webp" "$work/q95_m6.webp"
