#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The binary interface of the two Windows DLLs, read from their PE tables:
#  - audiodenoise.dll exports exactly its names of cmake/exported_names.txt, undecorated (cdecl: no
#    leading underscore, no @N), and nothing else (no auto-exported internals);
#  - it takes the four network functions from tr_audiodenoise.dll by name, not by ordinal;
#  - tr_audiodenoise.dll exports exactly its names of cmake/exported_names.txt;
#  - audiodenoise_stream.dll, when given, exports exactly its names and stands alone;
#  - none needs a DLL beyond Windows' own and each other (gcc, libstdc++ and
#    winpthread are linked in).
# usage: check_exports.sh OBJDUMP PE_FORMAT audiodenoise.dll tr_audiodenoise.dll [audiodenoise_stream.dll]
#   PE_FORMAT: objdump's name of the image format (pei-i386, pei-x86-64)
set -euo pipefail
if [ $# -ne 4 ] && [ $# -ne 5 ]; then
  echo "usage: $0 OBJDUMP PE_FORMAT audiodenoise.dll tr_audiodenoise.dll [audiodenoise_stream.dll]" >&2
  exit 2
fi
objdump=$1 format=$2 main_dll=$3 tr_dll=$4 stream_dll=${5:-}
. "$(dirname "$0")/../../cmake/exported_names.sh"

main_exports=$(exported_names audiodenoise)
tr_functions=$(exported_names tr_audiodenoise)
# Windows' own DLLs the two may import (lower case); anything else is a runtime left dynamic.
system_dlls="kernel32.dll msvcrt.dll"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
sorted() { tr -s ' \n' '\n' | sed '/^$/d' | LC_ALL=C sort; }

# Names of the export name table ("[Ordinal/Name Pointer] Table" up to the blank line).
exports_of() {
  "$objdump" -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next}
                            on && /^[ \t]*$/ {on=0}
                            on { sub(/^[ \t]*\[[ 0-9]*\][ \t]*/, ""); print }'
}
# Members imported from DLL $2 by $1, one a line; "#ordinal" for imports without a name.
imports_of() {
  "$objdump" -p "$1" | awk -v dll="$(echo "$2" | tr 'A-Z' 'a-z')" '
    /^[ \t]*DLL Name:/ { name=tolower($3); on=(name==dll); next }
    on && /vma:/ { next }
    on && /^[ \t]*$/ { on=0; next }
    on { if (NF >= 3) print $3; else print "#" $2 }'
}
dlls_of() {
  "$objdump" -p "$1" | awk '/^[ \t]*DLL Name:/ { print tolower($3) }' | LC_ALL=C sort -u
}
compare() {  # what expected actual
  local diffs
  diffs=$(diff <(echo "$2" | sorted) <(echo "$3" | sorted) | grep '^[<>]' || true)
  if [ -n "$diffs" ]; then
    fail "$1 differs (< missing, > unexpected):"
    echo "$diffs" | sed 's/^/    /'
  fi
}

for f in "$main_dll" "$tr_dll" $stream_dll; do
  [ -f "$f" ] || { echo "FAIL: $f does not exist"; exit 1; }
  "$objdump" -f "$f" | grep -q "file format $format\$" || fail "$f is not a $format image"
done

compare "exports of $(basename "$main_dll")" "$main_exports" "$(exports_of "$main_dll")"
compare "exports of $(basename "$tr_dll")" "$tr_functions" "$(exports_of "$tr_dll")"
compare "imports of $(basename "$main_dll") from $(basename "$tr_dll")" "$tr_functions" \
  "$(imports_of "$main_dll" "$(basename "$tr_dll")")"
if [ -n "$stream_dll" ]; then
  compare "exports of $(basename "$stream_dll")" "$(exported_names audiodenoise_stream)" "$(exports_of "$stream_dll")"
fi

for f in "$main_dll" "$tr_dll" $stream_dll; do
  allowed="$system_dlls"
  [ "$f" = "$main_dll" ] && allowed="$allowed $(basename "$tr_dll" | tr 'A-Z' 'a-z')"
  for d in $(dlls_of "$f"); do
    case " $allowed " in *" $d "*) ;; *) fail "$(basename "$f") needs $d" ;; esac
  done
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "exports and imports as expected"
