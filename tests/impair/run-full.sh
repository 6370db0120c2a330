#!/usr/bin/env bash
# The full-size impairment scenarios (64 MiB each, tests/peer/impairrelay/
# scenarios-full.txt) with our client, once with BBR and once with Brutal,
# on an optimised build. Prints each run's throughput table; exit 0 when
# every scenario passed under both controllers.
#
# Usage: tests/impair/run-full.sh [NAME...]        (scenario names; all by default)
# Environment: BUILD_DIR (build/release; configured with the "release"
# preset when missing), BRUTAL_MBPS (100), SEED, STALL_SECS (see impairtest.sh).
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

export SCENARIO_FILE=$root/tests/peer/impairrelay/scenarios-full.txt
export REBIND_OLD=drop REQUIRE_MOVE=1
rc=0
echo "=== BBR"
CLIENT=$client tests/peer/impairtest.sh "$@" || rc=1
echo "=== Brutal ($mbps Mbit/s)"
CAPACITY=0 SERVER_FLAGS="-cc-rx $((mbps * 125000))" CLIENT="$client --brutal-mbps $mbps" \
  tests/peer/impairtest.sh "$@" || rc=1
exit $rc
