#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The WebAssembly build's dependencies: a static libspeexdsp compiled by emscripten from
# Debian's source package, and the web folder's npm packages (the browser test driver).
# Every step is skipped once its result is present.
#   AUDIODENOISE_WASM_DEPS  where the dependency build lives (default <tree>/build-deps/wasm)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deps=${AUDIODENOISE_WASM_DEPS:-$root/build-deps/wasm}
prefix=$deps/prefix
export DEBIAN_FRONTEND=noninteractive
# emcc runs its JavaScript tools with node; Debian keeps their modules (acorn) here, where a
# node from outside Debian does not look.
export NODE_PATH=${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs
# shellcheck source=../lib/deb-src.sh
. "$root/scripts/lib/deb-src.sh"

if ! command -v emcc >/dev/null; then
  echo "wasm setup: emcc not found (scripts/apt-packages/wasm.txt installs emscripten)" >&2
  exit 1
fi

# libspeexdsp, floating point, static only; the resampler is all the library uses.
if [ ! -e "$prefix/lib/pkgconfig/speexdsp.pc" ] || [ ! -e "$prefix/lib/libspeexdsp.a" ]; then
  echo "wasm setup: building libspeexdsp with emscripten"
  srcdir=$(fetch_source speexdsp "$deps/src")
  rm -rf "$deps/build" && mkdir -p "$deps/build"
  (
    cd "$deps/build"
    emconfigure "$srcdir/configure" --host=wasm32-unknown-emscripten --prefix="$prefix" \
      --disable-shared --enable-static --disable-examples --disable-neon --disable-sse \
      CFLAGS="-O3 -msimd128" >configure.log 2>&1 ||
      { tail -n 40 configure.log >&2; exit 1; }
    emmake make -j "$(nproc)" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
    emmake make install >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
  )
fi

# puppeteer-core drives the system's chromium (it downloads no browser); typescript checks the
# declarations; the RNNoise packages are the benchmark's peers. Again whenever the lock changes.
web=$root/web
if [ -e "$web/package-lock.json" ] && { [ ! -e "$web/node_modules/.package-lock.json" ] ||
  [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; }; then
  bash "$root/scripts/lib/ensure-npm.sh"
  (cd "$web" && npm ci --no-audit --no-fund --silent)
fi
exit 0
