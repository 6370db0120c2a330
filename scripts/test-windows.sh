#!/usr/bin/env bash
# Cross-builds everything for Windows x86-64 and runs the unit tests (.exe)
# under Wine, headless, in a Wine prefix private to the build folder.
# Fails when any step or any test fails. Prints the tests left out of the
# Windows build and the time of each phase.
#
# Usage: scripts/test-windows.sh [build-dir]   (default: build/windows)
# Environment: OVRY_JOBS or JOBS (default 2), OVRY_WIN_DEPS_CACHE (see
# build-win-deps.sh); ccache is used when present.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/windows}
jobs=${OVRY_JOBS:-${JOBS:-2}}
cd "$root"

declare -a phases=()
phase_start=0
begin() { phase_start=$(date +%s); echo "== windows: $1" >&2; }
end() { phases+=("$(printf '%-26s %5ss' "$1" "$(( $(date +%s) - phase_start ))")"); }
report() {
  local rc=$?
  echo "== windows: phase times" >&2
  local p
  for p in "${phases[@]}"; do echo "   $p" >&2; done
  [ $rc -eq 0 ] || echo "== windows: FAILED" >&2
}
trap report EXIT

begin "install packages"
"$root/scripts/install-deps.sh" build
"$root/scripts/install-deps.sh" windows
end "install packages"

begin "dependencies"
prefix=$("$root/scripts/build-win-deps.sh" | tail -n 1)
end "dependencies"

begin "configure"
mkdir -p "$build"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake --preset windows -B "$build" -DOVRY_WIN_DEPS="$prefix" "${launcher[@]}" >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2; exit 1; }
end "configure"

begin "cross build"
cmake --build "$build" -j "$jobs"
end "cross build"

echo "== windows: tests excluded from the Windows build" >&2
if [ -s "$build/windows-excluded-tests.txt" ]; then
  awk '{ print "   " $0 }' "$build/windows-excluded-tests.txt" >&2
else
  echo "   (none)" >&2
fi

echo "== windows: sizes" >&2
if [ -f "$build/src/main/ovry-client-gui.exe" ]; then
  exe=$build/src/main/ovry-client-gui.exe
  echo "   ovry-client-gui.exe: $(stat -c %s "$exe") bytes" >&2
  # Only system DLLs may be imported: the program ships as one file.
  x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/{print "   imports " $3}' >&2
fi
mapfile -t test_exes < <(find "$build/tests" -name '*.exe' 2>/dev/null)
if [ ${#test_exes[@]} -gt 0 ]; then
  echo "   ${#test_exes[@]} test executables, $(du -ch "${test_exes[@]}" | tail -1 | cut -f1) in all" >&2
fi

begin "tests under Wine"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
# Let this build's Wine server finish before we return.
wineserver=/usr/lib/wine/wineserver
command -v wineserver >/dev/null && wineserver=wineserver
WINEPREFIX=$build/wineprefix timeout 30 "$wineserver" -w 2>/dev/null || true
end "tests under Wine"
exit $status
