#!/usr/bin/env bash
# WebP lossless decode throughput on the shared 2048 x 1536 benchmark picture
# (the one bench_image_compare.sh uses) as `cwebp -lossless -z 6` and as a
# 256-colour version at `-z 9`. bench_webp times ours against libwebp's
# WebPDecodeRGBA in one process (the goal: at least 0.5x).
#   bench/bench_webp_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_image_common.sh
bench_image_setup bench_webp "${1:-}"
$CONVERT "$work/bench.ppm" -colors 256 -type truecolor "$work/bench256.png"
cwebp -quiet -lossless -z 6 "$work/bench.ppm" -o "$work/lossless_z6.webp"
cwebp -quiet -lossless -z 9 "$work/bench256.png" -o "$work/palette256_z9.webp"
bench_image_sizes 20 "$work"/*.webp
echo
"$BUILD/bench/bench_webp" "$work/lossless_z6.webp" "$work/palette256_z9.webp"
