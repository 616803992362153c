#!/usr/bin/env bash
# `zdev fetch --output` against curl -o on the lab's nginx: a 200 MB download
# streamed to a file, its peak resident memory (the whole process) and time.
# Goal: peak under 16 MiB whatever the body's size.
#   bench/bench_zdev_fetch_compare.sh [build folder]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
if [ ! -x "$BUILD/bin/zdev" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j3 --target zdev >/dev/null
fi
export ZULVAR_LAB_DIR=$PWD/build/lab-bench-fetch
OUT=$(mktemp -d "${TMPDIR:-/tmp}/bench-fetch.XXXXXX")
trap 'tools/peers/lab.sh stop 2>/dev/null; rm -rf "$OUT"' EXIT
tools/peers/lab.sh start nginx >/dev/null
# shellcheck source=/dev/null
source "$ZULVAR_LAB_DIR/env"
for www in "$ZULVAR_LAB_DIR"/nginx.*/www; do break; done
head -c 209715200 /dev/urandom >"$www/big200.bin"
BIG="http://127.0.0.1:$ZULVAR_LAB_NGINX_PORT/big200.bin"

# Prints "peak-KiB seconds" of the best of three runs of the command.
measure() {
  local best_kib=0 best_s=0
  for _ in 1 2 3; do
    local line
    /usr/bin/time -o "$OUT/time" -f '%M %e' "$@" >/dev/null 2>&1
    line=$(tail -1 "$OUT/time")
    local kib=${line% *} s=${line#* }
    if [ "$best_kib" -eq 0 ] || [ "$kib" -lt "$best_kib" ]; then best_kib=$kib; fi
    if [ "$best_s" = 0 ] || awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then best_s=$s; fi
  done
  echo "$best_kib $best_s"
}
read -r zk zs < <(measure "$BUILD/bin/zdev" fetch --output "$OUT/z.bin" "$BIG")
read -r ck cs < <(measure curl -s -o "$OUT/c.bin" "$BIG")
cmp -s "$OUT/z.bin" "$OUT/c.bin" || echo "warning: the two files differ"
printf '%-36s %12s %10s\n' "200 MB download to a file" "peak MiB" "seconds"
printf '%-36s %12.1f %10s\n' "zdev fetch --output (best of 3)" "$(awk -v k="$zk" 'BEGIN { print k / 1024 }')" "$zs"
printf '%-36s %12.1f %10s\n' "curl -o (best of 3)" "$(awk -v k="$ck" 'BEGIN { print k / 1024 }')" "$cs"
