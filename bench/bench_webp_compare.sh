#!/usr/bin/env bash
# WebP lossless decode throughput on the shared 2048 x 1536 benchmark picture
# (the one bench_image_compare.sh uses) as `cwebp -lossless -z 6` and as a
# 256-colour version at `-z 9`. bench_webp times ours against libwebp's
# WebPDecodeRGBA in one process (the goal: at least 0.5x).
#   bench/bench_webp_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_webp" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_webp >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CONVERT=/usr/bin/convert   # another convert may come first on PATH

$CONVERT -seed 7 -size 2048x1536 plasma:fractal -blur 0x1 -attenuate 0.25 +noise Gaussian -depth 8 "$work/bench.ppm"
$CONVERT "$work/bench.ppm" -colors 256 -type truecolor "$work/bench256.png"
cwebp -quiet -lossless -z 6 "$work/bench.ppm" -o "$work/lossless_z6.webp"
cwebp -quiet -lossless -z 9 "$work/bench256.png" -o "$work/palette256_z9.webp"
ls -l "$work"/*.webp | awk '{ printf "%-20s %11d bytes\n", $NF, $5 }' | sed "s|$work/||"
echo
"$BUILD/bench/bench_webp" "$work/lossless_z6.webp" "$work/palette256_z9.webp"
