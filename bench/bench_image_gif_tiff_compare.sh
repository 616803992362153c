#!/usr/bin/env bash
# GIF and TIFF decode throughput on the shared 2048 x 1536 benchmark picture:
# as a 256-colour GIF (ImageMagick), and as TIFF with LZW + horizontal
# predictor and with Deflate (tiffcp). bench_image_gif_tiff times ours
# against giflib and libtiff in one process. Goals: at least 0.8x each.
#   bench/bench_image_gif_tiff_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_image_common.sh
bench_image_setup bench_image_gif_tiff "${1:-}"
$CONVERT "$work/bench.ppm" -colors 256 "$work/bench.gif"
$CONVERT "$work/bench.ppm" "$work/bench.tif"
tiffcp -c lzw:2 "$work/bench.tif" "$work/benchlzw.tif"
tiffcp -c zip "$work/bench.tif" "$work/benchzip.tif"
bench_image_sizes 14 "$work"/bench.gif "$work"/benchlzw.tif "$work"/benchzip.tif
echo
"$BUILD/bench/bench_image_gif_tiff" "$work/bench.gif" "$work/benchlzw.tif" "$work/benchzip.tif" 10
