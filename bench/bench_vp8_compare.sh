#!/usr/bin/env bash
# WebP lossy decode throughput on the shared 2048 x 1536 benchmark picture
# (the one bench_image_compare.sh uses) as cwebp -q 80 (normal loop filter,
# strength 60) and -q 95 -m 6, and as -q 80 -nostrong (the simple filter):
# bench_vp8 times ours against libwebp in one process, both with the loop
# filter and point-sampled chroma (the goals: at least 0.35x libwebp, which
# uses SIMD, and a ratio no worse than the filter-free one: the filter may
# cost us no more than it costs libwebp).
#   bench/bench_vp8_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_image_common.sh
bench_image_setup bench_vp8 "${1:-}"
cwebp -quiet -q 80 "$work/bench.ppm" -o "$work/q80.webp"
cwebp -quiet -q 95 -m 6 "$work/bench.ppm" -o "$work/q95_m6.webp"
cwebp -quiet -q 80 -nostrong "$work/bench.ppm" -o "$work/q80_simple.webp"
bench_image_sizes 14 "$work"/*.webp
echo
"$BUILD/bench/bench_vp8" "$work/q80.webp" "$work/q95_m6.webp" "$work/q80_simple.webp"
