#!/usr/bin/env bash
# The binary interface of the two Windows DLLs, read from their PE tables:
#  - audiodenoise.dll exports exactly the C interface, by undecorated name (cdecl: no
#    leading underscore, no @N), and nothing else (no auto-exported internals);
#  - it takes the four network functions from tr_audiodenoise.dll by name, not by ordinal;
#  - tr_audiodenoise.dll exports exactly those four;
#  - neither needs a DLL beyond Windows' own and each other (gcc, libstdc++ and
#    winpthread are linked in).
# usage: check_exports.sh OBJDUMP audiodenoise.dll tr_audiodenoise.dll
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 OBJDUMP audiodenoise.dll tr_audiodenoise.dll" >&2
  exit 2
fi
objdump=$1 main_dll=$2 tr_dll=$3

main_exports="NET_Init NET_Init_By_Buffer NET_Run NET_UnInit NET_Reset NET_Reset_Lstm_State
NET_AudioDenoiseSwitch NET_GetMaskValue NET_SetMaskValue NET_RegisterAudioDenoiseLogCallback
NET_setAddressOfTarvo AudioDenoiseStart AudioDenoiseApply AudioDenoiseStop AudioDenoiseRelease
SetDenoiseThr GetDenoiseThr RegisterAudioDenoiseLogCallback"
tr_functions="TR_Create_AudioDenoise_Cpu TR_Apply_AudioDenoise_Cpu TR_Reset_LSTM_State
TR_Destory_AudioDenoise_Cpu"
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

for f in "$main_dll" "$tr_dll"; do
  [ -f "$f" ] || { echo "FAIL: $f does not exist"; exit 1; }
  "$objdump" -f "$f" | grep -q 'file format pei-i386' || fail "$f is not a 32-bit x86 PE image"
done

compare "exports of $(basename "$main_dll")" "$main_exports" "$(exports_of "$main_dll")"
compare "exports of $(basename "$tr_dll")" "$tr_functions" "$(exports_of "$tr_dll")"
compare "imports of $(basename "$main_dll") from $(basename "$tr_dll")" "$tr_functions" \
  "$(imports_of "$main_dll" "$(basename "$tr_dll")")"

for f in "$main_dll" "$tr_dll"; do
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
