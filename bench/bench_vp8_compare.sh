#!/usr/bin/env bash
# WebP lossy decode throughput on the shared 2048 x 1536 benchmark picture
# (the one bench_image_compare.sh uses) as cwebp -q 80: bench_vp8 times ours
# against libwebp in one process, both without the loop filter and with
# point-sampled chroma (the goal: at least 0.35x libwebp, which uses SIMD).
#   bench/bench_vp8_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_image_common.sh
bench_image_setup bench_vp8 "${1:-}"
cwebp -quiet -q 80 "$work/bench.ppm" -o "$work/q80.webp"
cwebp -quiet -q 95 -m 6 "$work/bench.ppm" -o "$work/q95_m6.webp"
bench_image_sizes 14 "$work"/*.webp
echo
"$BUILD/bench/bench_vp8" "$work/q80.webp" "$work/q95_m6.webp"
