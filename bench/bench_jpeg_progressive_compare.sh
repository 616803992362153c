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
BUILD=${1:-build/bench}
if [ ! -x "$BUILD/bench/bench_jpeg" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_jpeg >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
CONVERT=/usr/bin/convert   # another convert may come first on PATH

$CONVERT -seed 7 -size 2048x1536 plasma:fractal -blur 0x1 -attenuate 0.25 +noise Gaussian -depth 8 "$work/bench.ppm"
cjpeg -quality 90 -progressive -outfile "$work/prog_q90_420.jpg" "$work/bench.ppm"
cjpeg -quality 95 -progressive -sample 1x1 -outfile "$work/prog_q95_444.jpg" "$work/bench.ppm"
cjpeg -progressive -grayscale -outfile "$work/prog_grey.jpg" "$work/bench.ppm"
ls -l "$work"/*.jpg | awk '{ printf "%-18s %11d bytes\n", $NF, $5 }' | sed "s|$work/||"
echo
files=("$work/prog_q90_420.jpg" "$work/prog_q95_444.jpg" "$work/prog_grey.jpg")
JSIMD_FORCENONE=1 "$BUILD/bench/bench_jpeg" "${files[@]}"
echo
"$BUILD/bench/bench_jpeg" "${files[@]}"
