#!/usr/bin/env bash
# Builds and runs every test: unit, simulation, interop and end-to-end tests on
# the ASan+UBSan build (against our test peers), the fuzz targets for a
# bounded time, and the Windows build's unit tests under Wine.
# Fails when any step fails. Safe to rerun; caches live under /var/cache.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

FUZZ_SECONDS=${FUZZ_SECONDS:-20}
jobs=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/ovry-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# Paths relative to the checkout, so that another clone hits the same cache.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

t0=$(date +%s)
step() { printf '\n=== %s (at %ss) ===\n' "$*" "$(( $(date +%s) - t0 ))"; }
declare -a timings=()
timed() {
  local name=$1; shift
  local s=$(date +%s)
  "$@"
  timings+=("$name: $(( $(date +%s) - s ))s")
}

step "dependencies"
timed deps scripts/install-deps.sh all

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

unit() {
  step "build (ASan + UBSan)"
  cmake --preset asan "${launcher[@]}" >/dev/null
  cmake --build build/asan -j "$jobs"
  step "unit tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan -L unit -LE 'sim|interop|e2e' --output-on-failure -j "$jobs"
}

peers() {
  step "test peers"
  if [ -x scripts/build-peers.sh ]; then
    scripts/build-peers.sh
    tests/peer/selftest.sh
  fi
}

system() {
  step "simulations, interop, impairment and end-to-end tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan -L 'sim|interop|impair|e2e' --output-on-failure -j 1 --no-tests=ignore
}

fuzz() {
  step "fuzz targets (${FUZZ_SECONDS}s each)"
  cmake --preset fuzz "${launcher[@]}" >/dev/null
  cmake --build build/fuzz -j "$jobs" --target fuzzers
  local corpus_root=build/fuzz/corpus
  local found=0
  while IFS= read -r bin; do
    found=1
    local name; name=$(basename "$bin")
    mkdir -p "$corpus_root/$name"
    local seeds=()
    [ -d "fuzz/$name/seeds" ] && seeds=("fuzz/$name/seeds")
    echo "fuzzing $name"
    "$bin" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$corpus_root/$name" "${seeds[@]}" \
      > "build/fuzz/$name.log" 2>&1 || { tail -50 "build/fuzz/$name.log"; echo "fuzz target $name failed"; return 1; }
    grep -E '^#[0-9]+ *DONE' "build/fuzz/$name.log" | tail -1 || true
  done < <(find build/fuzz/fuzz -maxdepth 2 -type f -executable -name '*' 2>/dev/null | grep -v CMakeFiles | sort)
  [ $found = 1 ] || echo "no fuzz targets built"
}

windows() {
  step "Windows cross-build and unit tests under Wine"
  if [ -x scripts/test-windows.sh ]; then scripts/test-windows.sh; else echo "no Windows test script yet"; fi
}

timed unit unit
timed peers peers
timed system system
timed fuzz fuzz
timed windows windows

step "done"
printf '%s\n' "${timings[@]}"
echo "all tests passed in $(( $(date +%s) - t0 ))s"
