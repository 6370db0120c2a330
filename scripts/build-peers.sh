#!/usr/bin/env bash
# Builds the Go test peers (hy2server, refclient, tcptool, impairrelay from tests/peer/)
# offline against Debian's Go packages, into a cache folder keyed by a hash of
# their sources and of the toolchain: <cache>/<hash>/bin/. Idempotent: a
# second run with unchanged sources builds nothing.
#
# Prints the bin folder as the only line on stdout, e.g.
#   bin=$(scripts/build-peers.sh) && "$bin/hy2server" -h
# Environment: OVRY_PEER_CACHE (default /var/cache/ovry-peers, or
#              ~/.cache/ovry-peers when that is not writable),
#              OVRY_SKIP_DEPS=1 to skip scripts/install-deps.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
src=$root/tests/peer
cache=${OVRY_PEER_CACHE:-/var/cache/ovry-peers}
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/ovry-peers
fi
tools=(hy2server refclient tcptool impairrelay)

if [ "${OVRY_SKIP_DEPS:-0}" != 1 ]; then
  "$root/scripts/install-deps.sh" test >&2
fi

hash=$(
  {
    cd "$src"
    find . -type f -name '*.go' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
    go version
    dpkg-query -W golang-github-lucas-clemente-quic-go-dev golang-github-marten-seemann-qtls-go1-19-dev \
      golang-github-marten-seemann-qpack-dev golang-golang-x-net-dev 2>/dev/null || true
  } | sha256sum | cut -c1-16
)
out=$cache/$hash

complete() {
  local t
  for t in "${tools[@]}"; do [ -x "$out/bin/$t" ] || return 1; done
}

if ! complete; then
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/.build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/gopath/src/ovrypeer" "$work/bin"
  # The packages import each other as ovrypeer/...; a private GOPATH entry
  # gives them that path without touching the repository.
  cp -r "$src"/. "$work/gopath/src/ovrypeer/"
  export GO111MODULE=off GOPROXY=off GOFLAGS= GOPATH="$work/gopath:/usr/share/gocode"
  export GOCACHE=${GOCACHE:-$cache/gocache}
  (
    cd "$work/gopath/src/ovrypeer"
    for t in "${tools[@]}"; do
      echo "build-peers: building $t" >&2
      go build -trimpath -o "$work/bin/$t" "./$t"
    done
  )
  mkdir -p "$out"
  # Publish the folder in one rename so concurrent runs never see half a build.
  if ! mv -T "$work/bin" "$out/bin" 2>/dev/null; then
    complete || { echo "build-peers: could not publish $out/bin" >&2; exit 1; }
  fi
fi
echo "$out/bin"
