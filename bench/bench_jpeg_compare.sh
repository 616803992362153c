#!/usr/bin/env bash
# JPEG baseline decode throughput on the shared 2048 x 1536 benchmark picture
# (the one bench_image_compare.sh uses) as three cjpeg files: -quality 90
# (4:2:0), -quality 95 -sample 1x1 and -grayscale. bench_jpeg times ours
# against libjpeg-turbo in one process, once with libjpeg-turbo's SIMD off
# (JSIMD_FORCENONE=1, the goal: at least 0.5x) and once with it on.
#   bench/bench_jpeg_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_image_common.sh
bench_image_setup bench_jpeg "${1:-}"
cjpeg -quality 90 -outfile "$work/q90_420.jpg" "$work/bench.ppm"
cjpeg -quality 95 -sample 1x1 -outfile "$work/q95_444.jpg" "$work/bench.ppm"
cjpeg -grayscale -outfile "$work/grey.jpg" "$work/bench.ppm"
bench_image_sizes 14 "$work"/*.jpg
echo
JSIMD_FORCENONE=1 "$BUILD/bench/bench_jpeg" "$work/q90_420.jpg" "$work/q95_444.jpg" "$work/grey.jpg"
echo
"$BUILD/bench/bench_jpeg" "$work/q90_420.jpg" "$work/q95_444.jpg" "$work/grey.jpg"
