#!/usr/bin/env bash
# GIF and TIFF decode throughput on the shared 2048 x 1536 benchmark picture:
# as a 256-colour GIF (ImageMagick), and as TIFF with LZW + horizontal
# predictor and with Deflate (tiffcp). bench_image_gif_tiff times ours
# against giflib and libtiff in one process. Goals: at least 0.8x each.
#   bench/bench_image_gif_tiff_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_image_gif_tiff" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_image_gif_tiff >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CONVERT=/usr/bin/convert   # another convert may come first on PATH

$CONVERT -seed 7 -size 2048x1536 plasma:fractal -blur 0x1 -attenuate 0.25 +noise Gaussian -depth 8 "$work/bench.ppm"
$CONVERT "$work/bench.ppm" -colors 256 "$work/bench.gif"
$CONVERT "$work/bench.ppm" "$work/bench.tif"
tiffcp -c lzw:2 "$work/bench.tif" "$work/benchlzw.tif"
tiffcp -c zip "$work/bench.tif" "$work/benchzip.tif"
ls -l "$work"/bench.gif "$work"/benchlzw.tif "$work"/benchzip.tif | awk '{ printf "%-14s %11d bytes\n", $NF, $5 }' | sed "s|$work/||"
echo
"$BUILD/bench/bench_image_gif_tiff" "$work/bench.gif" "$work/benchlzw.tif" "$work/benchzip.tif" 10
