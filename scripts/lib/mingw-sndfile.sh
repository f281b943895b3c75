#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# libsndfile for a mingw-w64 target (a DLL) with the codecs the command-line tool reads and
# writes (libogg, FLAC, Vorbis, Opus; mpg123 and LAME for MP3), each built from Debian's own
# source package. Skipped once its result is present. Called by scripts/setup.d/win32.sh and
# win64.sh after mingw-speexdsp.sh.
# Each package is built once (DEPS/build/PKG/.installed).
# usage: mingw-sndfile.sh HOST DEPS CFLAGS   (as mingw-speexdsp.sh; the libraries go to DEPS/prefix)
set -euo pipefail
host=$1 deps=$2 cflags=$3
prefix=$deps/prefix
here=$(cd "$(dirname "$0")" && pwd)
export DEBIAN_FRONTEND=noninteractive
[ -e "$prefix/lib/pkgconfig/sndfile.pc" ] && [ -e "$prefix/bin/libsndfile-1.dll" ] &&
  [ -e "$prefix/share/licenses/libsndfile/COPYING" ] && exit 0
# shellcheck source=deb-src.sh
. "$here/deb-src.sh"

jobs=${JOBS:-$(nproc)}
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
# Reproducible objects: no build folder in the debug information.
flags="-O2 $cflags -ffile-prefix-map=$deps=."

# keep_licence PKG SRCDIR: the package's licence text goes with the binaries built from it
# (PREFIX/share/licenses/PKG/), for the Windows zip.
keep_licence() {
  local f
  mkdir -p "$prefix/share/licenses/$1"
  for f in "$2"/COPYING "$2"/COPYING.Xiph "$2"/LICENSE; do
    [ -e "$f" ] && cp "$f" "$prefix/share/licenses/$1/"
  done
  return 0
}

# autotools_build PKG [CONFIGURE ARGS...]: configures, builds and installs one source
# package, static only, quietly; prints the logs' tails on failure.
autotools_build() {
  local pkg=$1 srcdir
  shift
  [ -e "$deps/build/$pkg/.installed" ] && return 0
  srcdir=$(fetch_source "$pkg" "$deps/src")
  echo "mingw setup: building $pkg for $host"
  rm -rf "$deps/build/$pkg" && mkdir -p "$deps/build/$pkg"
  (
    cd "$deps/build/$pkg"
    "$srcdir/configure" --host="$host" --prefix="$prefix" --disable-shared --enable-static \
      CC="$host-gcc-posix" CXX="$host-g++-posix" CFLAGS="$flags" CPPFLAGS="-I$prefix/include" \
      LDFLAGS="-L$prefix/lib" "$@" >configure.log 2>&1 || { tail -n 40 configure.log >&2; exit 1; }
    make -j "$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
    make install >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
    keep_licence "$pkg" "$srcdir"
    touch .installed
  )
}

# cmake_build PKG [CMAKE ARGS...]: the same for a package built with CMake.
cmake_build() {
  local pkg=$1 srcdir
  shift
  [ -e "$deps/build/$pkg/.installed" ] && return 0
  srcdir=$(fetch_source "$pkg" "$deps/src")
  echo "mingw setup: building $pkg for $host"
  rm -rf "$deps/build/$pkg" && mkdir -p "$deps/build/$pkg"
  (
    cd "$deps/build/$pkg"
    cmake -S "$srcdir" -B . -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$host-gcc-posix" \
      -DCMAKE_CXX_COMPILER="$host-g++-posix" -DCMAKE_RC_COMPILER="$host-windres" \
      -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$host" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
      -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
      -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$flags" -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
      -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" \
      >configure.log 2>&1 || { tail -n 40 configure.log >&2; exit 1; }
    cmake --build . -j "$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
    cmake --install . >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
    keep_licence "$pkg" "$srcdir"
    touch .installed
  )
}

cmake_build libogg -DINSTALL_DOCS=OFF
cmake_build flac -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF \
  -DINSTALL_MANPAGES=OFF -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF
cmake_build libvorbis
# Opus adds _FORTIFY_SOURCE unless it is defined, and mingw has no fortified functions.
flags="$flags -D_FORTIFY_SOURCE=0" autotools_build opus --disable-doc --disable-extra-programs
autotools_build mpg123 --disable-components --enable-libmpg123 --with-cpu=generic_fpu \
  --disable-modules
autotools_build lame --disable-frontend --disable-gtktest --disable-analyzer-hooks

# libsndfile as a DLL (libsndfile-1.dll, its codecs linked into it, the gcc runtime too): it
# and mpg123 and LAME inside it are LGPL, and a DLL beside the program is what a user can
# replace with a build of their own. Its programs, examples and tests are not needed.
# FLAC__NO_DLL: the static libFLAC, not its DLL's import names.
flags="$flags -DFLAC__NO_DLL"
cmake_build libsndfile -DBUILD_SHARED_LIBS=ON -DENABLE_COMPATIBLE_LIBSNDFILE_NAME=ON \
  -DCMAKE_SHARED_LINKER_FLAGS="-static -static-libgcc -Wl,--no-insert-timestamp" -DCMAKE_C_STANDARD_LIBRARIES=-lshlwapi \
  -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DENABLE_CPACK=OFF \
  -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=ON -DINSTALL_MANPAGES=OFF
