#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A static libspeexdsp for x86_64-w64-mingw32 (scripts/lib/mingw-speexdsp.sh) and the
# command-line tool's libsndfile with its codecs (scripts/lib/mingw-sndfile.sh), built from
# Debian's own source packages; skipped once present. The cross compilers and Wine's 64-bit
# loader come from scripts/apt-packages/win64.txt.
#   AUDIODENOISE_WIN64_DEPS  where the dependency build lives (default <tree>/build-deps/win64)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deps=${AUDIODENOISE_WIN64_DEPS:-$root/build-deps/win64}
bash "$root/scripts/lib/mingw-speexdsp.sh" x86_64-w64-mingw32 "$deps" ""
bash "$root/scripts/lib/mingw-sndfile.sh" x86_64-w64-mingw32 "$deps" ""
