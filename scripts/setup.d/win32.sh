#!/usr/bin/env bash
# Wine for the i386 architecture and a static libspeexdsp for i686-w64-mingw32, built from
# Debian's own source package. Every step is skipped once its result is present.
#   AUDIODENOISE_WIN32_DEPS  where the dependency build lives (default <tree>/build-deps/win32)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deps=${AUDIODENOISE_WIN32_DEPS:-$root/build-deps/win32}
prefix=$deps/prefix
host=i686-w64-mingw32
export DEBIAN_FRONTEND=noninteractive

need_update=0

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "win32 setup: adding the i386 architecture"
  dpkg --add-architecture i386
  need_update=1
fi

# deb-src twins of the deb stanzas the machine already uses, so apt-get source sees the
# same suites as the binaries.
src_list=/etc/apt/sources.list.d/audiodenoise-deb-src.sources
if [ ! -e "$src_list" ]; then
  echo "win32 setup: adding deb-src entries"
  tmp=$(mktemp)
  if [ -e /etc/apt/sources.list.d/debian.sources ]; then
    # deb822: copy each stanza whose Types has deb, as deb-src.
    awk 'BEGIN{RS=""; ORS="\n\n"}
         /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/debian.sources >"$tmp"
  fi
  if [ -e /etc/apt/sources.list ]; then
    # one-line format: deb URI SUITE COMPONENTS...
    awk '$1=="deb" { t=""; for (i=4;i<=NF;i++) t=t" "$i;
           printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n\n", $2, $3, t }' \
      /etc/apt/sources.list >>"$tmp"
  fi
  if [ ! -s "$tmp" ]; then
    echo "win32 setup: found no deb entries to mirror as deb-src" >&2
    rm -f "$tmp"
    exit 1
  fi
  install -m 0644 "$tmp" "$src_list"
  rm -f "$tmp"
  need_update=1
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

wine_pkgs=()
installed wine || wine_pkgs+=(wine)
installed wine32:i386 || wine_pkgs+=(wine32:i386)
if [ ${#wine_pkgs[@]} -gt 0 ]; then
  need_update=1
fi
if [ "$need_update" = 1 ]; then
  apt-get update -qq
fi
if [ ${#wine_pkgs[@]} -gt 0 ]; then
  echo "win32 setup: installing ${wine_pkgs[*]}"
  apt-get install -y -qq --no-install-recommends "${wine_pkgs[@]}"
fi

# libspeexdsp, floating point, static only.
if [ ! -e "$prefix/lib/pkgconfig/speexdsp.pc" ] || [ ! -e "$prefix/lib/libspeexdsp.a" ]; then
  echo "win32 setup: building libspeexdsp for $host"
  mkdir -p "$deps/src"
  (
    cd "$deps/src"
    srcdir=$(find . -maxdepth 1 -type d -name 'speexdsp-*' | sort | tail -n 1)
    if [ -z "$srcdir" ]; then
      # A source index missing since the entries were added (lists cleaned): fetch it once.
      apt-get source -qq -o APT::Sandbox::User=root speexdsp ||
        { apt-get update -qq && apt-get source -qq -o APT::Sandbox::User=root speexdsp; }
      srcdir=$(find . -maxdepth 1 -type d -name 'speexdsp-*' | sort | tail -n 1)
    fi
    rm -rf build && mkdir build && cd build
    "../$srcdir/configure" --host="$host" --prefix="$prefix" \
      --disable-shared --enable-static --disable-examples \
      CC="$host-gcc-posix" CFLAGS="-O2 -msse2 -mfpmath=sse" >configure.log 2>&1 ||
      { tail -n 40 configure.log >&2; exit 1; }
    make -j "$(nproc)" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
    make install >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
  )
fi
exit 0
