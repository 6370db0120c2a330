#!/usr/bin/env bash
# Builds the libraries the Windows cross build links statically (GMP, nettle,
# GnuTLS, nghttp3) from Debian's source packages with the MinGW-w64
# posix-threads toolchain, and a header folder with only Boost and {fmt}.
#
# The result is kept under a fixed folder keyed by a hash of this script, the
# source package versions and the compiler, so a second run (or CI on the same
# machine) reuses it at once. Progress goes to stderr; the last line on stdout
# is the prefix (pkg-config files in <prefix>/lib/pkgconfig, headers for the
# header-only libraries in <prefix>/headers).
#
# Usage: scripts/build-win-deps.sh
# Environment: OVRY_WIN_DEPS_CACHE (default /var/cache/ovry-win-deps),
#              OVRY_JOBS or JOBS (default 2).
set -euo pipefail

host=x86_64-w64-mingw32
cache_root=${OVRY_WIN_DEPS_CACHE:-/var/cache/ovry-win-deps}
jobs=${OVRY_JOBS:-${JOBS:-2}}
script_path=$(readlink -f "${BASH_SOURCE[0]}")
# Source package -> upstream version we build against.
declare -A want=([gmp]="" [nettle]="" [gnutls28]="3.7.9" [nghttp3]="0.8.0")
order=(gmp nettle gnutls28 nghttp3)

t0=$(date +%s)
say() { printf '[win-deps %4ss] %s\n' "$(( $(date +%s) - t0 ))" "$*" >&2; }
die() { printf 'build-win-deps: %s\n' "$*" >&2; exit 1; }

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
command -v "$CC" >/dev/null || die "$CC missing (run scripts/install-deps.sh windows)"

# --- deb-src entries -------------------------------------------------------
# apt-get source needs source indexes. When the machine has none, add deb-src
# twins of the Debian archive entries already configured (same URIs, suites,
# components and keys), so nothing about the archive is written down here.
has_deb_src() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && grep -Eq '^[[:space:]]*deb-src[[:space:]]' "$f" && return 0
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -Eqi '^Types:.*deb-src' "$f" && return 0
  done
  return 1
}

add_deb_src() {
  local f out822=/etc/apt/sources.list.d/ovry-deb-src.sources out1=/etc/apt/sources.list.d/ovry-deb-src.list
  : >"$out822.new"; : >"$out1.new"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$out822" ] || continue
    # Copy each stanza that serves binary packages from a Debian archive
    # (URI path ending in /debian or /debian-security), as deb-src.
    awk 'function flush() {
           if (n && isdeb && isdebian) { for (i = 1; i <= n; i++) print lines[i]; print "" }
           n = 0; isdeb = 0; isdebian = 0 }
         /^[[:space:]]*$/ { flush(); next }
         /^#/ { next }
         /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) isdeb = 1; lines[++n] = "Types: deb-src"; next }
         /^URIs:/ { if ($0 ~ /\/debian(-security)?\/?([[:space:]]|$)/) isdebian = 1 }
         { lines[++n] = $0 }
         END { flush() }' "$f" >>"$out822.new"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "$f" != "$out1" ] || continue
    sed -nE 's/^[[:space:]]*deb([[:space:]]+.*\/debian(-security)?\/?[[:space:]].*)$/deb-src\1/p' "$f" >>"$out1.new"
  done
  [ -s "$out822.new" ] && mv "$out822.new" "$out822" || rm -f "$out822.new"
  [ -s "$out1.new" ] && mv "$out1.new" "$out1" || rm -f "$out1.new"
  [ -f "$out822" ] || [ -f "$out1" ] || die "no Debian archive entry found in the apt sources to derive deb-src from"
  say "added deb-src entries derived from the configured Debian archive"
}

if ! has_deb_src; then
  add_deb_src
  apt-get update -q >&2
elif ! apt-cache showsrc gnutls28 2>/dev/null | grep -q '^Version:'; then
  apt-get update -q >&2
fi

# --- versions and the cache key ----------------------------------------------
best_version() {  # highest source version of package $1 the archive offers
  local best="" v
  while read -r v; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(apt-cache showsrc "$1" | awk -v p="$1" '/^Package:/{ok = ($2 == p)} ok && /^Version:/{print $2}')
  [ -n "$best" ] || die "no source package $1 in the apt sources"
  echo "$best"
}

declare -A ver
versions="$($CC --version | head -1)"
for p in "${order[@]}"; do
  ver[$p]=$(best_version "$p")
  up=${ver[$p]#*:}; up=${up%%-*}; up=${up%%+*}
  if [ -n "${want[$p]}" ] && [ "$up" != "${want[$p]}" ]; then
    die "$p: the archive offers ${ver[$p]}, this build expects upstream ${want[$p]}"
  fi
  versions+=$'\n'"$p=${ver[$p]}"
done
key=$({ cat "$script_path"; printf '%s\n' "$versions"; } | sha256sum | cut -c1-16)
prefix=$cache_root/$key

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9  # one builder at a time; a second caller waits, then reuses

if [ -f "$prefix/.complete" ]; then
  say "reusing $prefix"
  echo "$prefix"
  exit 0
fi

say "building into $prefix (${order[*]}: $(for p in "${order[@]}"; do printf '%s ' "${ver[$p]}"; done))"
rm -rf "$prefix"
work=$cache_root/build-$key
rm -rf "$work"
# Leftovers of older interrupted or failed builds.
find "$cache_root" -maxdepth 1 -name 'build-*' -mmin +1440 -exec rm -rf {} + 2>/dev/null || true
mkdir -p "$work" "$prefix"
cd "$work"

export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=""
export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
export CFLAGS="-O2 -g0"
log_step() {  # run a build step with its output in a log; show the tail on failure
  local name=$1; shift
  if ! "$@" >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log" >&2
    die "$name failed (full log: $work/$name.log)"
  fi
}

fetch() {  # unpack source package $1 at the chosen version
  local p=$1
  if ! apt-get source -q "$p=${ver[$p]}" >"$work/source-$p.log" 2>&1; then
    # Stale source indexes name a version the archive no longer serves:
    # refresh them and start over (the versions, hence the key, may change).
    if [ -z "${OVRY_WIN_DEPS_REFRESHED:-}" ]; then
      say "$p ${ver[$p]} not downloadable; refreshing the package indexes"
      apt-get update -q >&2
      OVRY_WIN_DEPS_REFRESHED=1 exec "$script_path"
    fi
    tail -n 20 "$work/source-$p.log" >&2
    die "apt-get source $p=${ver[$p]} failed"
  fi
}
srcdir() {  # the unpacked source folder of package $1
  local d
  d=$(ls -d "$work/$1"-*/ 2>/dev/null | head -1)
  [ -n "$d" ] || die "unpacked source of $1 not found"
  echo "$d"
}

say "fetching and unpacking the source packages"
for p in "${order[@]}"; do fetch "$p"; done

# GMP
src=$(srcdir gmp)
(
  cd "$src"
  say "gmp: autoreconf"
  log_step gmp-autoreconf autoreconf -fi
  say "gmp: configure"
  log_step gmp-configure ./configure --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" \
    --enable-static --disable-shared CC_FOR_BUILD=gcc
  say "gmp: make"
  log_step gmp-make make -j"$jobs"
  log_step gmp-install make install
)

# nettle (with hogweed on GMP)
src=$(srcdir nettle)
(
  cd "$src"
  say "nettle: configure"
  log_step nettle-configure ./configure --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" \
    --libdir="$prefix/lib" --enable-static --disable-shared --disable-documentation --disable-openssl \
    --with-include-path="$prefix/include" --with-lib-path="$prefix/lib" CC_FOR_BUILD=gcc
  say "nettle: make"
  log_step nettle-make make -j"$jobs"
  log_step nettle-install make install
)

# GnuTLS: the Debian patches touch the autotools inputs, and the old gettext
# macros they carry clash with the installed autopoint, so drop those first.
src=$(srcdir gnutls28)
(
  cd "$src"
  say "gnutls: autoreconf"
  old_m4=$(grep -rl 'gettext-0\.20' m4/ || true)
  [ -z "$old_m4" ] || rm -f $old_m4
  # gtk-doc is not needed with --disable-doc; its macro file ships in m4/.
  log_step gnutls-autoreconf env GTKDOCIZE=true autoreconf -fi
  say "gnutls: configure"
  log_step gnutls-configure ./configure --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" \
    --enable-static --disable-shared \
    --without-p11-kit --with-included-libtasn1 --with-included-unistring --without-idn \
    --without-brotli --without-zstd --without-zlib --disable-doc --disable-tests --disable-tools \
    --disable-cxx --without-tpm --without-tpm2 --disable-nls --disable-guile --disable-libdane \
    --disable-full-test-suite \
    GMP_CFLAGS="-I$prefix/include" GMP_LIBS="-L$prefix/lib -lgmp"
  say "gnutls: make"
  log_step gnutls-make make -j"$jobs"
  log_step gnutls-install make install
)

# nghttp3: library only, static.
src=$(srcdir nghttp3)
(
  cd "$src"
  tc=$work/mingw.cmake
  cat >"$tc" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
EOF
  say "nghttp3: configure"
  log_step nghttp3-configure cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DENABLE_LIB_ONLY=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON
  say "nghttp3: make"
  log_step nghttp3-make cmake --build build -j"$jobs"
  log_step nghttp3-install cmake --install build
)

# Header-only libraries: only boost/ and fmt/, never the rest of /usr/include,
# so no Linux header can leak into the Windows build.
mkdir -p "$prefix/headers"
ln -sfn /usr/include/boost "$prefix/headers/boost"
ln -sfn /usr/include/fmt "$prefix/headers/fmt"

# Check that what the build expects is there.
for pc in gnutls libnghttp3 nettle hogweed; do
  PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --exists "$pc" || die "$pc.pc missing in $prefix"
done
printf '%s\n' "$versions" >"$prefix/.versions"
touch "$prefix/.complete"
cd "$cache_root"
rm -rf "$work"
say "done: $prefix ($(du -sh "$prefix" | cut -f1))"
echo "$prefix"
