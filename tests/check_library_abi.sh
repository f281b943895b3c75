#!/usr/bin/env bash
# The shipped libraries export exactly their C interface and run nothing of ours at load.
set -euo pipefail
main=$1 net=$2
fail=0
expected_main="AudioDenoiseApply AudioDenoiseRelease AudioDenoiseStart AudioDenoiseStop GetDenoiseThr
NET_AudioDenoiseSwitch NET_GetMaskValue NET_Init NET_Init_By_Buffer NET_RegisterAudioDenoiseLogCallback
NET_Reset NET_Reset_Lstm_State NET_Run NET_SetMaskValue NET_UnInit NET_setAddressOfTarvo
RegisterAudioDenoiseLogCallback SetDenoiseThr"
expected_net="TR_Apply_AudioDenoise_Cpu TR_Create_AudioDenoise_Cpu TR_Destory_AudioDenoise_Cpu TR_Reset_LSTM_State"
exports() { nm -D --defined-only "$1" | awk '$2 ~ /^[TDBR]$/ {print $3}' | grep -v '^_' | sort | tr '\n' ' '; }
for pair in "$main|$expected_main" "$net|$expected_net"; do
  lib=${pair%%|*}
  want=$(echo "${pair#*|}" | tr ' \n' '\n\n' | sed '/^$/d' | sort | tr '\n' ' ')
  got=$(exports "$lib")
  if [ "$got" != "$want" ]; then
    echo "$lib exports: $got"; echo "expected:        $want"; fail=1
  fi
  if nm -C "$lib" | grep -qE '_GLOBAL__sub_I|_GLOBAL__D'; then
    echo "$lib has static constructors or destructors:"; nm -C "$lib" | grep -E '_GLOBAL__sub_I|_GLOBAL__D'; fail=1
  fi
done
[ $fail = 0 ] && echo "exports and load-time behaviour as expected"
exit $fail
