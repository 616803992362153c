#!/usr/bin/env bash
# The project's two entry points on a fresh Debian 12 machine:
#   ./make.sh run    install what is needed, build, run TKDB
#   ./make.sh test   install what is needed, build, run every test: the Release
#                    build, the unit tests again under AddressSanitizer and
#                    UndefinedBehaviorSanitizer, the thread-racing tests under
#                    ThreadSanitizer, then each fuzz target for a bounded time
# Build folders: build/release, build/asan, build/tsan, build/fuzz.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
# Let ccache share results between clones in different folders.
export CCACHE_BASEDIR="$ROOT"
FUZZ_SECONDS=${ZULVAR_FUZZ_SECONDS:-20}

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo

install_deps() {
  local pkgs missing=""
  pkgs=$(grep -v '^[[:space:]]*#' tools/deps/apt-packages.txt | tr -s '[:space:]' ' ')
  for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
  done
  # node is only an oracle for number text; any node on PATH will do.
  command -v node >/dev/null 2>&1 || missing="$missing nodejs"
  if [ -n "$missing" ]; then
    echo "== installing:$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
  fi
}

build() {  # build DIR cmake-args...   (TARGETS="a b" limits what is built)
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  if [ -n "${TARGETS:-}" ]; then
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$JOBS" --target $TARGETS
  else
    cmake --build "$dir" -j "$JOBS"
  fi
}

# The test programs that hold thread-racing suites ("Concurrency" in their
# names): only these are built and run under ThreadSanitizer.
tsan_programs() {
  grep -l "Concurrency" tests/*/*.cpp | cut -d/ -f2 | sort -u | tr '[:upper:]' '[:lower:]' | sed 's/^/test_/'
}

# Each stage prints how long it took; CI's closing figures come from these.
STAGE_NAME=""; STAGE_START=0
stage() {  # stage NAME: ends the running stage and starts the next
  stage_end
  STAGE_NAME=$1; STAGE_START=$(date +%s)
  echo "== $1"
}
stage_end() {
  if [ -n "$STAGE_NAME" ]; then
    echo "== stage time: $STAGE_NAME: $(( $(date +%s) - STAGE_START )) s"
  fi
  STAGE_NAME=""
}

# The peer lab (tools/peers/lab.sh): the real servers the client tests use,
# on loopback ports of their own, stopped by process id on every way out of
# this script, a failed test included. ZULVAR_REQUIRE_LAB makes a test whose
# server is missing fail instead of skip, so CI never passes by skipping.
start_lab() {
  export ZULVAR_LAB_DIR="$ROOT/build/lab"
  export ZULVAR_REQUIRE_LAB=1
  trap 'tools/peers/lab.sh stop' EXIT
  trap 'exit 130' INT TERM
  tools/peers/lab.sh start >/dev/null
  # shellcheck source=/dev/null
  source "$ZULVAR_LAB_DIR/env"
}

run_ctest() {  # run_ctest DIR
  ctest --test-dir "$1" -j "$JOBS" --output-on-failure --timeout 900
}

case "${1:-}" in
  run)
    install_deps
    build build/release -DCMAKE_BUILD_TYPE=Release
    shift
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      exec build/release/bin/TKDB "$@"
    fi
    # No display: the workbench window cannot open; run the end-to-end self-test.
    echo "== no display: running TKDB --selftest"
    exec build/release/bin/TKDB --selftest "$@"
    ;;
  test)
    stage "Install packages"
    install_deps
    stage "Release build"
    build build/release -DCMAKE_BUILD_TYPE=Release
    stage "Peer lab start"
    start_lab
    stage "Release tests"
    # The window tests need a display: a private Xvfb for this run.
    ZULVAR_GUI_TESTS=1 xvfb-run -a -s "-screen 0 1920x1080x24" \
      ctest --test-dir build/release -j "$JOBS" --output-on-failure --timeout 900

    stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZULVAR_SANITIZE=ON
    run_ctest build/asan
    tools/peers/lab.sh stop

    stage "ThreadSanitizer: the tests that race threads"
    programs=$(tsan_programs | tr '\n' ' ')
    TARGETS="$programs" build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZULVAR_TSAN=ON
    for p in $programs; do
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        "build/tsan/tests/$p" --gtest_filter='*Concurrency*' --gtest_brief=1
    done

    stage "Fuzz targets (${FUZZ_SECONDS}s each)"
    fuzzers=$(for f in tests/fuzz/fuzz_*.cpp; do basename "$f" .cpp; done | tr '\n' ' ')
    TARGETS="$fuzzers" build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZULVAR_BUILD_FUZZ=ON \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    if [ -d build/fuzz/fuzz ]; then
      # The targets run side by side, one per core; each prints its last lines.
      ls build/fuzz/fuzz/fuzz_* | xargs -P "$JOBS" -I{} bash -c '
        f={}; name=$(basename "$f"); corpus="tests/fuzz/corpus/$name"; work=$(mktemp -d)
        [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
        out=$("$f" -max_total_time='"$FUZZ_SECONDS"' -rss_limit_mb=2048 -print_final_stats=0 "$work" 2>&1); rc=$?
        rm -rf "$work"
        printf -- "-- %s\n%s\n" "$name" "$(printf "%s\n" "$out" | tail -n 3)"
        exit $rc'
    fi
    stage_end
    echo "== all tests passed"
    ;;
  *)
    echo "usage: ./make.sh run [TKDB arguments] | ./make.sh test" >&2
    exit 2
    ;;
esac
