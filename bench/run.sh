#!/usr/bin/env bash
# Builds and runs every benchmark: the C++ benchmarks declared with
# ovry_add_bench under bench/*/ and the tunnel benchmark (our client next to
# the quic-go reference client against the Go test server, on loopback).
# Benchmarks are not part of `make test`.
#
#   bench/run.sh [tunnel benchmark flags]     e.g. bench/run.sh --gib 0.25 --idle 200
#
# Environment: OVRY_BENCH_BUILD (build folder, default build/release, made
# with the release preset when missing), OVRY_BENCH_ONLY=tunnel|cpp.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OVRY_BENCH_BUILD:-$root/build/release}
only=${OVRY_BENCH_ONLY:-}
cd "$root"

scripts/install-deps.sh bench >&2
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset release -B "$build"
fi

names=$(sed -n 's/^[[:space:]]*ovry_add_bench(\([A-Za-z0-9_]*\).*/\1/p' bench/*/CMakeLists.txt 2>/dev/null || true)
targets=(ovry-client-gui)
[ "$only" = tunnel ] || targets+=($names)
cmake --build "$build" -j2 --target "${targets[@]}"

status=0
if [ "$only" != tunnel ]; then
  for n in $names; do
    exe=$(find "$build/bench" -type f -name "$n" -perm -u+x | head -n 1)
    echo "== $n"
    "$exe" || status=1
  done
fi
if [ "$only" != cpp ]; then
  echo "== tunnel"
  rc=0
  python3 bench/tunnel/tunnel_bench.py --program "$build/src/main/ovry-client-gui" "$@" || rc=$?
  [ $rc = 0 ] || [ $rc = 77 ] || status=1
fi
exit $status
