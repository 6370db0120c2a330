#!/usr/bin/env bash
# The full-size impairment scenarios (64 MiB each, tests/peer/impairrelay/
# scenarios-full.txt) with our client on an optimised build: uploads (our
# sender and controller carry the bulk) and downloads (the Go server sends,
# our client receives and acknowledges), each with BBR and with Brutal.
# Prints each run's throughput table; exit 0 when every run passed.
#
# Usage: tests/impair/run-full.sh [NAME...]        (scenario names; all by default)
# Environment: BUILD_DIR (build/release; configured with the "release"
# preset when missing), RUNS ("up-bbr up-brutal down-bbr down-brutal"),
# BRUTAL_MBPS (100), SEED, STALL_SECS (see tests/peer/impairtest.sh).
# Downloads are as fast as the Go server's own sender allows under loss
# (minutes per 64 MiB at 10-20 %), so they take far longer than uploads.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
build=${BUILD_DIR:-build/release}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset release "${launcher[@]}" >/dev/null || exit 1
fi
cmake --build "$build" -j "${JOBS:-2}" --target impair_client || exit 1
client=$(cd "$build" && pwd)/tests/impair/impair_client
mbps=${BRUTAL_MBPS:-100}

export SCENARIO_FILE=$root/tests/peer/impairrelay/scenarios-full.txt REQUIRE_MOVE=1
rc=0
for run in ${RUNS:-up-bbr up-brutal down-bbr down-brutal}; do
  dir=${run%-*}
  cc=${run#*-}
  args=()
  flags=""
  [ "$dir" = up ] && args+=(--upload)
  if [ "$cc" = brutal ]; then
    args+=(--brutal-mbps "$mbps")
    flags="-cc-rx $((mbps * 125000))"
  fi
  # A download's port change drops what still goes to the old port, so the
  # client must follow the server; an upload keeps the old port open, since
  # a server that only acknowledges sends nothing the client could follow
  # until the client's own packets reach it.
  old=drop
  [ "$dir" = up ] && old=keep
  echo "=== $run"
  DIRECTION=$dir REBIND_OLD=$old SERVER_FLAGS=$flags CLIENT="$client ${args[*]}" \
    tests/peer/impairtest.sh "$@" || rc=1
  export CAPACITY=0
done
exit $rc
