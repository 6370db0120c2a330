#!/usr/bin/env bash
# Builds ovry-client-gui (optimised) and starts it. Arguments are passed on,
# for example: scripts/run.sh -config /path/to/client-config.json
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/ovry-ccache}
cmake --preset release -DOVRY_TESTS=OFF -DOVRY_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build build/release --target ovry-client-gui
exe=build/release/src/main/ovry-client-gui
echo "starting $exe $*"
exec "$exe" "$@"
