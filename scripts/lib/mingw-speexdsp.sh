#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A static libspeexdsp for a mingw-w64 target, built from Debian's own source package (the
# deb-src twins of the machine's apt sources are added once). Skipped once its result is
# present. Called by scripts/setup.d/win32.sh and win64.sh.
# usage: mingw-speexdsp.sh HOST DEPS CFLAGS   (HOST: i686-w64-mingw32, x86_64-w64-mingw32;
#        DEPS: the dependency folder; the library goes to DEPS/prefix)
set -euo pipefail
host=$1 deps=$2 cflags=$3
prefix=$deps/prefix
export DEBIAN_FRONTEND=noninteractive
[ -e "$prefix/lib/pkgconfig/speexdsp.pc" ] && [ -e "$prefix/lib/libspeexdsp.a" ] &&
  [ -e "$prefix/share/licenses/speexdsp/COPYING" ] && exit 0

# deb-src twins of the deb stanzas the machine already uses, so apt-get source sees the
# same suites as the binaries.
# shellcheck source=deb-src.sh
. "$(dirname "$0")/deb-src.sh"
if ensure_deb_src; then
  apt_get update -qq
fi

# libspeexdsp, floating point, static only.
echo "mingw setup: building libspeexdsp for $host"
mkdir -p "$deps/src"
(
  cd "$deps/src"
  srcdir=$(find . -maxdepth 1 -type d -name 'speexdsp-*' | sort | tail -n 1)
  if [ -z "$srcdir" ]; then
    # A source index missing since the entries were added (lists cleaned): fetch it once.
    apt-get source -qq -o APT::Sandbox::User=root speexdsp ||
      { apt_get update -qq && apt-get source -qq -o APT::Sandbox::User=root speexdsp; }
    srcdir=$(find . -maxdepth 1 -type d -name 'speexdsp-*' | sort | tail -n 1)
  fi
  rm -rf build && mkdir build && cd build
  "../$srcdir/configure" --host="$host" --prefix="$prefix" \
    --disable-shared --enable-static --disable-examples \
    CC="$host-gcc-posix" CFLAGS="-O2 $cflags" >configure.log 2>&1 ||
    { tail -n 40 configure.log >&2; exit 1; }
  make -j "$(nproc)" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
  make install >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
  # Its licence goes with the DLLs it is linked into (the Windows zip).
  mkdir -p "$prefix/share/licenses/speexdsp" && cp "../$srcdir/COPYING" "$prefix/share/licenses/speexdsp/"
)
