#!/usr/bin/env bash
# The project's entry points on a fresh Debian 12 machine:
#   ./make.sh run [ARGS]   install what building and running needs, build the
#                          program, run TKDB (the self-test where there is no
#                          display)
#   ./make.sh test         install everything the tests need, build, run every
#                          test: the Release build and tests, the tests again
#                          under AddressSanitizer and UndefinedBehaviorSanitizer
#                          (the same build holds the fuzz targets, which replay
#                          their corpora and fuzz briefly), then the
#                          thread-racing suites under ThreadSanitizer
#   ./make.sh fuzz [SECS]  long fuzzing: every fuzz target for SECS seconds
#                          (default 600), side by side, new inputs kept in
#                          build/fuzz-corpus/<target>
#   ./make.sh fuzz-seeds SEED...
#                          CI's fuzz stage (its run counts, its fixed
#                          environment) once from each seed named: what a
#                          machine whose mutations go another way would find
# Build folders: build/release, build/san (sanitizers and fuzz targets),
# build/tsan.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
# Tests at once: many wait on a server or a child program most of their
# time, so a machine of few cores runs two per core.
TEST_JOBS=${TEST_JOBS:-$(( JOBS < 4 ? JOBS * 2 : JOBS ))}
# Let ccache share results between clones in different folders.
export CCACHE_BASEDIR="$ROOT"
# Fresh fuzzing per target in `make.sh test`, after its corpus replay: a
# fixed number of runs from a fixed seed (tests/fuzz/runs.txt), so every
# machine tries the same inputs and CI's verdict never depends on its speed.
# Time-bounded fuzzing is `make.sh fuzz`'s.
FUZZ_RUNS_FILE=tests/fuzz/runs.txt

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo

# packages SECTION...: the lines of tools/deps/apt-packages.txt in the named
# sections ([run], [test]), comments dropped.
packages() {
  local want=" $* "
  awk -v want="$want" '
    /^\[[a-z]+\]/ { section = substr($1, 2, length($1) - 2); next }
    { sub(/#.*/, "") }
    NF && index(want, " " section " ") { for (i = 1; i <= NF; i++) print $i }
  ' tools/deps/apt-packages.txt
}

install_deps() {  # install_deps SECTION...
  local p missing=""
  for p in $(packages "$@"); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    echo "== installing:$missing"
    # env, not a plain assignment: sudo drops DEBIAN_FRONTEND from the
    # caller's environment, and a package would then stop to ask a question.
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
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

# The sanitizer build: clang with AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer's coverage hooks, so the test programs and the fuzz targets
# share one set of objects. Light optimisation and line tables only: the
# build costs less and reports still name file and line.
SAN_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZULVAR_SANITIZE=ON -DZULVAR_BUILD_FUZZ=ON
           -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only"
           "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only")
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The test programs that hold thread-racing suites ("Concurrency" in their
# names): only these are built and run under ThreadSanitizer.
tsan_programs() {
  grep -l "Concurrency" tests/*/*.cpp | cut -d/ -f2 | sort -u | tr '[:upper:]' '[:lower:]' | sed 's/^/test_/'
}

# Each stage prints how long it took, a failed one too, and the run its total;
# CI's closing figures come from these lines.
RUN_START=$(date +%s)
STAGE_NAME=""; STAGE_START=0
stage() {  # stage NAME: ends the running stage and starts the next
  stage_end
  STAGE_NAME=$1; STAGE_START=$(date +%s)
  echo "== $1"
}
stage_end() {  # stage_end [failed]
  if [ -n "$STAGE_NAME" ]; then
    echo "== stage time: $STAGE_NAME: $(( $(date +%s) - STAGE_START )) s${1:+ ($1)}"
  fi
  STAGE_NAME=""
}

# The peer lab (tools/peers/lab.sh): the real servers the client tests use,
# on loopback ports of their own, stopped by process id on every way out of
# this script, a failed test included. ZULVAR_REQUIRE_LAB makes a test whose
# server is missing fail instead of skip, so CI never passes by skipping.
LAB_UP=0
start_lab() {
  export ZULVAR_LAB_DIR="$ROOT/build/lab"
  export ZULVAR_REQUIRE_LAB=1
  LAB_UP=1
  tools/peers/lab.sh start >/dev/null
  # shellcheck source=/dev/null
  source "$ZULVAR_LAB_DIR/env"
}
stop_lab() {
  if [ "$LAB_UP" = 1 ]; then
    tools/peers/lab.sh stop || true
    LAB_UP=0
  fi
}

# The tests' temporary folder: a private one for each pass (TMPDIR), so the
# machine's own is never touched, and it must be empty again when the pass
# ends: a test removes what it creates, and one that forgets fails the run.
TEST_TMP=""
test_tmp_begin() {  # test_tmp_begin NAME: a fresh private folder in TEST_TMP
  TEST_TMP="$ROOT/build/test-tmp-$1"
  rm -rf "$TEST_TMP"
  mkdir -p "$TEST_TMP"
}
test_tmp_end() {
  local left
  left=$(find "$TEST_TMP" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | head -n 40)
  rm -rf "$TEST_TMP"
  TEST_TMP=""
  if [ -n "$left" ]; then
    echo "== tests left these in their temporary folder:"
    echo "$left"
    return 1
  fi
}

on_exit() {
  local rc=$?
  if [ "$rc" != 0 ]; then stage_end "failed"; else stage_end; fi
  stop_lab
  [ -z "$TEST_TMP" ] || rm -rf "$TEST_TMP"
  echo "== total time: $(( $(date +%s) - RUN_START )) s"
  exit "$rc"
}

# fuzz_one NAME MODE KEEP: one fuzz target (build/san/fuzz/NAME) replays its
# seed corpus (tests/fuzz/corpus/NAME), then fuzzes. MODE "runs" fuzzes for
# the target's fixed number of runs from $FUZZ_RUNS_FILE (default 20000)
# from seed $FUZZ_SEED (1, CI's, unless set); a number fuzzes for that many
# seconds. New inputs go to
# KEEP/NAME, or to a throw-away folder under build/ when KEEP is empty.
#
# A fixed seed and run count give the same inputs on every machine only if
# nothing else the mutations see differs: libFuzzer's comparison tracing
# records the compared values, pointers among them, and those steer the
# mutations. So in "runs" mode the target runs
#   - with no environment but a fixed one (the variables' size moves the
#     stack, and the product reads some of them);
#   - from build/ with relative paths only, so the clone's folder name is in
#     no argument and no string the target sees;
#   - without address randomisation where the machine allows it, and with a
#     fixed stack limit (it places the mmap area);
#   - with its seeds named in sorted order by -seed_inputs into an empty
#     work folder: a folder's listing order is the file system's, and
#     libFuzzer keeps it among seeds of one size;
#   - with no time-driven corpus reloads.
fuzz_one() {
  local name=$1 mode=$2 keep=$3 work rc out runs list seed
  local -a limit run
  cd "$ROOT/build"
  local bin="san/fuzz/$name" seeds="../tests/fuzz/corpus/$name" art="fuzz-artifacts/$name-"
  if [ -n "$keep" ]; then work="$keep/$name"; mkdir -p "$work"
  else work="fuzz-work/$name"; rm -rf "$work"; mkdir -p "$work"; fi
  list="fuzz-work/$name.seeds"
  : >"$list"
  if [ -d "$seeds" ]; then
    # -seed_inputs takes a comma-separated list: a name with a comma is
    # refused rather than read as two files.
    if find "$seeds" -type f -name '*,*' | grep -q .; then
      printf -- "-- %s FAILED: a corpus file name holds a comma\n" "$name"; return 1
    fi
    find "$seeds" -type f | LC_ALL=C sort | paste -sd, - >"$list"
  fi
  seed=(); [ -s "$list" ] && seed=(-seed_inputs="@$list")
  if [ "$mode" = runs ]; then
    # The allocator hands memory back to the system on a timer, and sorts
    # its free lists when it does: off, so the addresses it gives out depend
    # on the run alone.
    run=(env -i PATH=/usr/bin:/bin "ASAN_OPTIONS=$ASAN_OPTIONS:allocator_release_to_os_interval_ms=-1"
         "UBSAN_OPTIONS=$UBSAN_OPTIONS")
    if setarch "$(uname -m)" -R true 2>/dev/null; then run+=(setarch "$(uname -m)" -R); fi
  else
    run=()
  fi
  # -runs=0 executes every input of the corpus once and stops.
  out=$(ulimit -s 8192; "${run[@]}" "$bin" -runs=0 -rss_limit_mb=2048 -artifact_prefix="$art" "${seed[@]}" "$work" 2>&1); rc=$?
  if [ "$mode" = runs ]; then
    runs=$(awk -v n="$name" '$1 == n { print $2 }' "$ROOT/$FUZZ_RUNS_FILE")
    # No symbolising of newly reached functions: its strings hold the build
    # folder's path, and its allocations move the target's. No memory
    # watcher thread and no allocator purges on its timer: either makes the
    # addresses depend on how fast the machine runs. The cap on a single
    # allocation stays, and the runs are few.
    limit=(-runs="${runs:-20000}" -reload=0 -print_funcs=0
           -rss_limit_mb=0 -malloc_limit_mb=2048 -purge_allocator_interval=-1)
  else
    limit=(-max_total_time="$mode" -rss_limit_mb=2048)
  fi
  if [ $rc = 0 ] && [ "$mode" != 0 ]; then
    # -timeout only catches a hang.
    out=$(ulimit -s 8192; "${run[@]}" "$bin" -seed="${FUZZ_SEED:-1}" "${limit[@]}" -timeout=120 \
          -print_final_stats=0 -artifact_prefix="$art" "${seed[@]}" "$work" 2>&1); rc=$?
  fi
  [ -n "$keep" ] || rm -rf "$work"
  rm -f "$list"
  if [ $rc = 0 ]; then
    # The coverage figures of the last line are the same on every machine
    # when the runs are: a quick way to compare two machines' stages.
    printf -- "-- %s: %s (%s)\n" "$name" "$(printf "%s\n" "$out" | grep -E "^Done [0-9]+ runs" | tail -n 1)" \
      "$(printf "%s\n" "$out" | grep -oE "cov: [0-9]+ ft: [0-9]+ corp: [0-9]+" | tail -n 1)"
  else
    printf -- "-- %s FAILED (exit %s):\n%s\n" "$name" "$rc" \
      "$(printf "%s\n" "$out" | grep -E "ERROR|runtime error|SUMMARY|^ +#[0-9] |Test unit written|^Base64" | head -n 30)"
  fi
  return $rc
}

# build_fuzz_targets: the packages and the sanitizer build of the fuzz
# targets alone, for the fuzzing commands.
build_fuzz_targets() {
  stage "Install packages"
  install_deps run test
  stage "Sanitizer build"
  TARGETS="$(for f in tests/fuzz/fuzz_*.cpp; do basename "$f" .cpp; done | tr '\n' ' ')" \
    build build/san "${SAN_FLAGS[@]}"
}

# fuzz_all MODE KEEP: every fuzz target through fuzz_one, side by side, one
# per core; fails when any target does.
fuzz_all() {
  local mode=$1 keep=$2
  mkdir -p "$ROOT/build/fuzz-artifacts" "$ROOT/build/fuzz-work"
  export -f fuzz_one
  export ROOT FUZZ_RUNS_FILE FUZZ_SEED
  # shellcheck disable=SC2016
  (cd build/san/fuzz && ls fuzz_*) | xargs -P "$JOBS" -I{} bash -c 'fuzz_one "$1" "$2" "$3"' _ {} "$mode" "$keep"
}

case "${1:-}" in
  run)
    shift
    trap on_exit EXIT
    stage "Install packages"
    install_deps run
    stage "Build TKDB"
    TARGETS="TKDB" build build/release -DCMAKE_BUILD_TYPE=Release -DZULVAR_BUILD_TESTS=OFF
    stage_end
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      exec build/release/bin/TKDB "$@"
    fi
    # No display: the workbench window cannot open; run the end-to-end
    # self-test, its summary in the build folder unless a file is named.
    echo "== no display: running TKDB --selftest"
    [ $# -gt 0 ] || set -- build/release/tkdb_selftest.txt
    exec build/release/bin/TKDB --selftest "$@"
    ;;
  test)
    trap on_exit EXIT
    trap 'exit 130' INT TERM
    # This command installs every tool, Python module and font the tests
    # use: here a missing one fails its test instead of skipping it,
    # whatever the environment says.
    export ZULVAR_REQUIRE_TOOLS=1
    stage "Install packages"
    install_deps run test
    # npm installs the TLS tests' ML-KEM oracle from the npm registry. Some
    # node builds carry it; Debian's nodejs does not, and Debian's npm
    # package conflicts with the builds that do.
    if ! command -v npm >/dev/null; then
      $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
    fi
    /usr/bin/python3 tools/deps/check-programs.py
    stage "Release build"
    build build/release -DCMAKE_BUILD_TYPE=Release
    stage "Peer lab start"
    start_lab
    stage "Release tests"
    # The window tests need a display: a private Xvfb for this run.
    test_tmp_begin release
    ZULVAR_GUI_TESTS=1 TMPDIR="$TEST_TMP" xvfb-run -a -s "-screen 0 1920x1080x24" \
      ctest --test-dir build/release -j "$TEST_JOBS" --output-on-failure --timeout 900
    test_tmp_end

    stage "Sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer, tests and fuzz targets)"
    build build/san "${SAN_FLAGS[@]}"
    stage "Sanitizer tests"
    test_tmp_begin san
    TMPDIR="$TEST_TMP" ctest --test-dir build/san -j "$TEST_JOBS" --output-on-failure --timeout 900
    test_tmp_end
    stage_end
    stop_lab

    stage "Fuzz targets: corpus replay, then a fixed number of runs each"
    fuzz_all runs ""

    stage "ThreadSanitizer: the tests that race threads"
    programs=$(tsan_programs | tr '\n' ' ')
    TARGETS="$programs" build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZULVAR_TSAN=ON \
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
    # As many programs at a time as there are cores: all of them at once on
    # a small machine would stretch every wait of the racing threads by the
    # number of programs, whatever the machine.
    # xargs substitutes {} in arguments only, never in the command name: env
    # runs each program.
    # shellcheck disable=SC2086
    test_tmp_begin tsan
    printf '%s\n' $programs | TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 TMPDIR="$TEST_TMP" \
      xargs -P "$JOBS" -I{} env "build/tsan/tests/{}" --gtest_filter='*Concurrency*' --gtest_brief=1
    test_tmp_end
    stage_end
    echo "== all tests passed"
    ;;
  fuzz)
    trap on_exit EXIT
    build_fuzz_targets
    stage "Fuzz targets: ${2:-600}s each"
    fuzz_all "${2:-600}" "$ROOT/build/fuzz-corpus"
    ;;
  fuzz-seeds)
    shift
    [ $# -gt 0 ] || { echo "usage: ./make.sh fuzz-seeds SEED..." >&2; exit 2; }
    trap on_exit EXIT
    build_fuzz_targets
    failed=""
    for FUZZ_SEED in "$@"; do
      stage "Fuzz targets from seed $FUZZ_SEED: CI's run counts"
      if ! fuzz_all runs ""; then failed="$failed $FUZZ_SEED"; stage_end "failed"; fi
    done
    stage_end
    [ -z "$failed" ] || { echo "== a target failed from seed(s):$failed"; exit 1; }
    ;;
  *)
    echo "usage: ./make.sh run [TKDB arguments] | ./make.sh test | ./make.sh fuzz [SECONDS] | ./make.sh fuzz-seeds SEED..." >&2
    exit 2
    ;;
esac
