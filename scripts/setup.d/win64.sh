#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A static libspeexdsp for x86_64-w64-mingw32, built from Debian's own source package
# (scripts/lib/mingw-speexdsp.sh); skipped once present. The cross compilers and Wine's
# 64-bit loader come from scripts/apt-packages/win64.txt.
#   AUDIODENOISE_WIN64_DEPS  where the dependency build lives (default <tree>/build-deps/win64)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deps=${AUDIODENOISE_WIN64_DEPS:-$root/build-deps/win64}
bash "$root/scripts/lib/mingw-speexdsp.sh" x86_64-w64-mingw32 "$deps" ""
