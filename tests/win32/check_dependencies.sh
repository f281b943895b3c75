#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Every program and DLL of the Windows build runs on a bare Windows: it imports only
# Windows' own DLLs and DLLs built beside it (the gcc runtime, libstdc++ and winpthread
# must be linked in, not left as libgcc_s_*.dll, libstdc++-6.dll, libwinpthread-1.dll).
# usage: check_dependencies.sh OBJDUMP DIR
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 OBJDUMP DIR" >&2
  exit 2
fi
objdump=$1 dir=$2
# shlwapi.dll: the path functions mpg123 (the tool's MP3 decoder) calls, part of every Windows.
system="kernel32.dll msvcrt.dll shlwapi.dll"
ours=$(cd "$dir" && ls -1 -- *.dll 2>/dev/null | tr 'A-Z' 'a-z' | tr '\n' ' ')
failures=0 checked=0
for f in "$dir"/*.exe "$dir"/*.dll; do
  [ -e "$f" ] || continue
  checked=$((checked + 1))
  for d in $("$objdump" -p "$f" | awk '/^[ \t]*DLL Name:/ { print tolower($3) }' | sort -u); do
    case " $system $ours " in
      *" $d "*) ;;
      *) echo "FAIL: $(basename "$f") needs $d"; failures=$((failures + 1)) ;;
    esac
  done
done
[ "$checked" -gt 0 ] || { echo "FAIL: no programs or DLLs in $dir"; exit 1; }
[ "$failures" -eq 0 ] || exit 1
echo "$checked binaries need only Windows' DLLs and each other"
