#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the peers need.
# Idempotent: it only calls apt-get when something is missing.
# Usage: scripts/install-deps.sh [build|test|windows|bench|all]
set -euo pipefail

what=${1:-all}

build_pkgs=(cmake ninja-build g++ make pkg-config ccache libboost1.81-dev libgnutls28-dev
  libnghttp3-dev libfmt-dev googletest libgtest-dev libgmock-dev libbenchmark-dev)
test_pkgs=(clang libclang-rt-14-dev curl openssl golang-go golang-github-lucas-clemente-quic-go-dev
  ngtcp2-server ngtcp2-client gnuplot-nox iproute2 nftables python3 procps)
bench_pkgs=(linux-perf valgrind heaptrack)  # profiling, for the benchmarks only
windows_pkgs=(g++-mingw-w64-x86-64-posix m4 autoconf automake libtool autopoint gettext
  pkg-config wine64 dpkg-dev xz-utils)

pkgs=()
case "$what" in
  build) pkgs=("${build_pkgs[@]}") ;;
  test) pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  windows) pkgs=("${windows_pkgs[@]}") ;;
  bench) pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  all) pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}" "${windows_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test|windows|bench|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ -z "$(ls /var/lib/apt/lists/*_Packages* 2>/dev/null)" ]; then
  apt-get update -q
fi
if ! apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
