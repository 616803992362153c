#!/usr/bin/env bash
# Image decode throughput on one deterministic 2048 x 1536 picture, shared by
# all image benchmarks: as a 24-bit BMP, a 32-bit RLE TGA, a QOI file, an
# 8-bit RGB PNG, a 16-bit RGBA PNG and an Adam7 palette PNG. bench_image
# times ours against qoi.h and libpng in one process; Pillow's C decoders
# are timed here on the BMP and TGA files.
# Goals: QOI decode and encode 0.8x qoi.h; PNG 0.8x libpng; BMP and TGA at
# least as fast as Pillow; the decode front (ZImageCodec::Decode) no measurably
# slower than calling its classes (front/cls about 1.00x).
#   bench/bench_image_compare.sh [build folder]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_image_common.sh
bench_image_setup bench_image "${1:-}"
$CONVERT "$work/bench.ppm" -type truecolor -compress none BMP3:"$work/bench.bmp"
$CONVERT "$work/bench.ppm" -alpha set -compress RLE -orient TopLeft "$work/bench.tga"
$CONVERT "$work/bench.ppm" "$work/bench.png"
qoiconv "$work/bench.png" "$work/bench.qoi"
$CONVERT "$work/bench.ppm" -alpha set -depth 16 PNG64:"$work/bench16.png"
$CONVERT "$work/bench.ppm" -colors 256 -interlace PNG PNG8:"$work/benchp.png"
bench_image_sizes 14 "$work"/bench.* "$work"/bench16.png "$work"/benchp.png
echo
"$BUILD/bench/bench_image" "$work/bench.bmp" "$work/bench.tga" "$work/bench.qoi" "$work/bench.png" \
  "$work/bench16.png" "$work/benchp.png" 10
echo
/usr/bin/python3 - "$work/bench.bmp" "$work/bench.tga" <<'PY'
import sys, time
from PIL import Image
for path, label in zip(sys.argv[1:], ["BMP 24-bit decode", "TGA 32-bit RLE decode"]):
    best = 1e9
    for _ in range(10):
        t = time.perf_counter()
        im = Image.open(path); im.load()
        best = min(best, time.perf_counter() - t)
    print("%-34s %10.1f  (Pillow %s)" % (label, im.width * im.height / 1e6 / best, Image.__version__))
PY
