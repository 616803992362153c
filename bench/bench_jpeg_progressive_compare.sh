#!/usr/bin/env bash
# Progressive JPEG decode throughput on the shared 2048 x 1536 benchmark
# picture (the one bench_jpeg_compare.sh uses) as `cjpeg -quality 90
# -progressive`, plus its grey and 4:4:4 progressive forms. bench_jpeg times
# ours against libjpeg-turbo in one process (every decode checked against
# libjpeg-turbo's first), once with libjpeg-turbo's SIMD off
# (JSIMD_FORCENONE=1, the goal: at least 0.5x) and once with it on.
#   bench/bench_jpeg_progressive_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_image_common.sh
bench_image_setup bench_jpeg "${1:-}"
cjpeg -quality 90 -progressive -outfile "$work/prog_q90_420.jpg" "$work/bench.ppm"
cjpeg -quality 95 -progressive -sample 1x1 -outfile "$work/prog_q95_444.jpg" "$work/bench.ppm"
cjpeg -progressive -grayscale -outfile "$work/prog_grey.jpg" "$work/bench.ppm"
bench_image_sizes 18 "$work"/*.jpg
echo
files=("$work/prog_q90_420.jpg" "$work/prog_q95_444.jpg" "$work/prog_grey.jpg")
JSIMD_FORCENONE=1 "$BUILD/bench/bench_jpeg" "${files[@]}"
echo
"$BUILD/bench/bench_jpeg" "${files[@]}"
