#!/usr/bin/env bash
# Which functions and lines the test suite runs: a clang build with
# source-based coverage in build/cov, every test run once as `make.sh test`
# runs them (the peer lab, a private Xvfb, a private temporary folder), the
# counters merged, and llvm-cov's summary of the product's own files (tests,
# tools and system headers left out) in build/cov/report.txt, its total line
# printed. Run after `./make.sh test` has installed the packages.
#   tools/coverage/coverage.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
B="$ROOT/build/cov"
# ccache with a base folder hands the compiler relative paths for files
# below it, so one header would reach the report under two spellings, one
# from the objects ccache served and one from those it compiled, and both
# rows would be added into the total. Absolute paths throughout: ccache then
# serves only what an earlier coverage build of this checkout compiled.
unset CCACHE_BASEDIR
mkdir -p "$B"
rm -rf "$B/profiles" "$B/tmp"
mkdir -p "$B/profiles" "$B/tmp"

clang -c -O1 tools/coverage/exit_wrap.c -o "$B/exit_wrap.o"
FLAGS="-O1 -g0 -fprofile-instr-generate -fcoverage-mapping"
cmake -S "$ROOT" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$FLAGS" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$FLAGS" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -Wl,--wrap=_exit $B/exit_wrap.o" >/dev/null
cmake --build "$B" -j "$JOBS"

export ZULVAR_LAB_DIR="$B/lab" ZULVAR_REQUIRE_LAB=1
trap 'tools/peers/lab.sh stop >/dev/null 2>&1 || true; rm -rf "$B/tmp"' EXIT
tools/peers/lab.sh start >/dev/null
# shellcheck source=/dev/null
source "$ZULVAR_LAB_DIR/env"
# %8m: every program merges its counters into one of eight files of its own
# as it ends, so thousands of runs do not leave thousands of files.
LLVM_PROFILE_FILE="$B/profiles/%8m.profraw" ZULVAR_GUI_TESTS=1 TMPDIR="$B/tmp" \
  xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --test-dir "$B" -j "$JOBS" --timeout 900 >"$B/ctest.log" 2>&1 || echo "(some tests failed: $B/ctest.log)"

llvm-profdata-14 merge -sparse "$B"/profiles/*.profraw -o "$B/all.profdata"
objects=()
for f in "$B"/bin/* "$B"/tests/test_*; do
  [ -x "$f" ] && [ -f "$f" ] && objects+=(-object "$f")
done
llvm-cov-14 report -instr-profile "$B/all.profdata" "${objects[@]}" \
  -ignore-filename-regex='(^|/)(tests|tools|bench)/|^/usr/' >"$B/report.txt"
# Each file counts once: a file listed under two spellings (a cache filled
# by another tool) would be added twice into the total, so it stops the run.
dups=$(awk 'NR > 2 && $1 !~ /^(-|TOTAL)/ { print $1 }' "$B/report.txt" |
       (cd "$B" && xargs -r realpath -m --) | sort | uniq -d | head -n 20)
if [ -n "$dups" ]; then
  echo "coverage: these files are listed twice, the total would count them twice:" >&2
  echo "$dups" >&2
  exit 1
fi
tail -n 1 "$B/report.txt"
