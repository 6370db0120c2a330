#!/usr/bin/env bash
# Builds our download tool (optimised) and the Go peers, then compares our
# QUIC client with gtlsclient (HTTP/3 from gtlsserver) and with the quic-go
# reference client (a Hysteria 2 stream from hy2server), 1 GiB each.
#   BUILD_DIR  build folder (default: the release preset's)
#   MIB        download size in MiB (1024)    RUNS  runs per client (1)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/ovry-ccache} CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
build=${BUILD_DIR:-}
if [ -z "$build" ]; then
  cmake --preset release "${launcher[@]}" >/dev/null
  build=build/release
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRY_BENCH=ON "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target quic_download -j "${JOBS:-2}" >/dev/null
peers=$(scripts/build-peers.sh)
exec python3 bench/quic/compare.py --ours "$build/bench/quic/quic_download" --peers "$peers" \
  --mib "${MIB:-1024}" --runs "${RUNS:-1}"
