#!/usr/bin/env bash
# Runs a Windows program under Wine with a private, quiet prefix: the emulator of the
# win32 build (ctest and test discovery call it with the program and its arguments).
#   WINEPREFIX  defaults to <dir of this build>/wineprefix, found from AUDIODENOISE_WINE_PREFIX
#               or, failing that, from the program's own path.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: wine-run.sh PROGRAM.exe [ARGS...]" >&2
  exit 2
fi
if [ -z "${AUDIODENOISE_WINE_PREFIX:-}" ]; then
  # The build folder is the nearest ancestor of the program holding CMakeCache.txt.
  dir=$(cd "$(dirname "$1")" && pwd)
  while [ "$dir" != / ] && [ ! -e "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ "$dir" = / ] && dir=${TMPDIR:-/tmp}/audiodenoise-wine-$(id -u)
  AUDIODENOISE_WINE_PREFIX=$dir/wineprefix
fi
export WINEPREFIX=$AUDIODENOISE_WINE_PREFIX
export WINEARCH=win32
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
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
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
if wineserver -p15 </dev/null >/dev/null 2>&1; then  # 0: a new server was started
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
fi
flock -u 8
exec 8>&-
exec wine "$@"
