# Sourced by the image benchmarks' *_compare.sh scripts, from the top of the
# source tree.
#   bench_image_setup TARGET [build folder]
# builds bench/TARGET when it is missing (default folder build/bench), makes
# a scratch folder $work (removed at exit) and writes the shared
# deterministic 2048 x 1536 benchmark picture to $work/bench.ppm. It sets
# BUILD, work and CONVERT (ImageMagick's, as another convert may come first
# on PATH).
#   bench_image_sizes WIDTH FILE...
# prints each file's name (in a WIDTH column) and size in bytes.

bench_image_setup() {
  local target=$1
  BUILD=${2:-build/bench}
  if [ ! -x "$BUILD/bench/$target" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_BENCH=ON >/dev/null
    cmake --build "$BUILD" --target "$target" >/dev/null
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  CONVERT=/usr/bin/convert
  $CONVERT -seed 7 -size 2048x1536 plasma:fractal -blur 0x1 -attenuate 0.25 +noise Gaussian -depth 8 "$work/bench.ppm"
}

bench_image_sizes() {
  local width=$1
  shift
  ls -l "$@" | awk -v w="$width" '{ printf "%-" w "s %11d bytes\n", $NF, $5 }' | sed "s|$work/||"
}
