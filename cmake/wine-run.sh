#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs a Windows program under Wine with a private, quiet prefix: the emulator of the
# win32 and win64 builds (ctest and test discovery call it with the program and its
# arguments). A 64-bit program runs in a 64-bit prefix through Wine's 64-bit loader, a
# 32-bit one in a 32-bit prefix, told apart by the machine field of the program's PE header.
#   WINEPREFIX  defaults to <dir of this build>/wineprefix, found from AUDIODENOISE_WINE_PREFIX
#               or, failing that, from the program's own path (outside any build folder:
#               ${TMPDIR:-/tmp}/audiodenoise-wine-UID-ARCH/wineprefix).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: wine-run.sh PROGRAM.exe [ARGS...]" >&2
  exit 2
fi
# The PE header's offset is at 0x3c; its machine field follows the 4-byte signature.
pe_machine() {
  local pe
  pe=$(od -An -t u4 -j 60 -N 4 "$1" 2>/dev/null | tr -d ' ' || true)
  [ -n "$pe" ] && od -An -t x2 -j $((pe + 4)) -N 2 "$1" 2>/dev/null | tr -d ' ' || true
}
case "$(pe_machine "$1")" in
  8664)
    export WINEARCH=win64
    wine=/usr/lib/wine/wine64
    [ -x "$wine" ] || { echo "wine-run.sh: $1 is 64-bit and $wine is missing (Debian: wine64)" >&2; exit 1; }
    export WINELOADER=$wine WINESERVER=/usr/lib/wine/wineserver64
    server=$WINESERVER ;;
  *)
    export WINEARCH=win32
    wine=wine server=wineserver ;;
esac
if [ -z "${AUDIODENOISE_WINE_PREFIX:-}" ]; then
  # The build folder is the nearest ancestor of the program holding CMakeCache.txt; a
  # program outside any (an unpacked zip) gets a prefix of its architecture's own.
  dir=$(cd "$(dirname "$1")" && pwd)
  while [ "$dir" != / ] && [ ! -e "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ "$dir" = / ] && dir=${TMPDIR:-/tmp}/audiodenoise-wine-$(id -u)-$WINEARCH
  AUDIODENOISE_WINE_PREFIX=$dir/wineprefix
fi
export WINEPREFIX=$AUDIODENOISE_WINE_PREFIX
export WINEDEBUG=-all
# No Mono or Gecko download prompts, no crash dialog.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

# First use: create the prefix once, serialised so that parallel tests wait for it.
if [ ! -e "$WINEPREFIX/.initialised" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -e "$WINEPREFIX/.initialised" ]; then
    rm -rf "$WINEPREFIX"
    "$wine" wineboot -i >/dev/null 2>&1 || true
    "$server" -w
    [ -e "$WINEPREFIX/system.reg" ] || { echo "wine-run.sh: could not create $WINEPREFIX" >&2; exit 1; }
    touch "$WINEPREFIX/.initialised"
  fi
  flock -u 9
  exec 9>&-
fi
# Wine's server and its session processes (services, explorer, ...) inherit the output
# of the program that starts them and keep it open until the server exits, so whoever
# reads that output (ctest) waits seconds for every program. Start them here, detached,
# and keep the server a while, so that the programs that follow find them running.
exec 8>"$WINEPREFIX.session.lock"
flock 8
if "$server" -p15 </dev/null >/dev/null 2>&1; then  # 0: a new server was started
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
fi
flock -u 8
exec 8>&-
exec "$wine" "$@"
