#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in a private Wine prefix that
# is created on first use. CTest calls it as the cross-compiling emulator.
#
# Usage: scripts/wine-run.sh <wineprefix> <program.exe> [args...]
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 <wineprefix> <program.exe> [args...]" >&2; exit 2; }
export WINEPREFIX=$1
shift

# The wine64 package has no "wine" on PATH; prefer the wrapper when present.
if command -v wine >/dev/null && command -v wineserver >/dev/null; then
  wine=wine wineserver=wineserver
elif [ -x /usr/lib/wine/wine64 ]; then
  wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver
else
  echo "wine-run: Wine is not installed (scripts/install-deps.sh windows)" >&2
  exit 127
fi

# Headless and quiet: no X display, no Mono/Gecko install prompts, no debug
# channels on stderr.
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"

mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/.ovry-ready" ]; then
  # Tests start in parallel; only the first one creates the prefix.
  exec 9>"$WINEPREFIX/.ovry-lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.ovry-ready" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    "$wineserver" -w 2>/dev/null || true
    touch "$WINEPREFIX/.ovry-ready"
  fi
  exec 9>&-
fi

exec "$wine" "$@"
