#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Wine for the i386 architecture, and for i686-w64-mingw32 a static libspeexdsp
# (scripts/lib/mingw-speexdsp.sh) and the command-line tool's libsndfile with its codecs
# (scripts/lib/mingw-sndfile.sh), built from Debian's own source packages. Every step is
# skipped once its result is present.
#   AUDIODENOISE_WIN32_DEPS  where the dependency build lives (default <tree>/build-deps/win32)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deps=${AUDIODENOISE_WIN32_DEPS:-$root/build-deps/win32}
host=i686-w64-mingw32
export DEBIAN_FRONTEND=noninteractive
# shellcheck source=../lib/apt-lock.sh
. "$root/scripts/lib/apt-lock.sh"

need_update=0

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "win32 setup: adding the i386 architecture"
  dpkg --add-architecture i386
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
  apt_get update -qq
fi
if [ ${#wine_pkgs[@]} -gt 0 ]; then
  echo "win32 setup: installing ${wine_pkgs[*]}"
  apt_get install -y -qq --no-install-recommends "${wine_pkgs[@]}"
fi

bash "$root/scripts/lib/mingw-speexdsp.sh" "$host" "$deps" "-msse2 -mfpmath=sse"
bash "$root/scripts/lib/mingw-sndfile.sh" "$host" "$deps" "-msse2 -mfpmath=sse"
exit 0
