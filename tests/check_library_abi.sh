#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The shipped libraries export exactly the names cmake/exported_names.txt gives them, carry
# a versioned SONAME and run nothing of ours at load.
# usage: check_library_abi.sh SOVERSION LIBRARY_FILE:LIBRARY_NAME...
set -euo pipefail
. "$(dirname "$0")/../cmake/exported_names.sh"
soversion=$1
shift
fail=0
exports() { nm -D --defined-only "$1" | awk '$2 ~ /^[TDBR]$/ {print $3}' | grep -v '^_' | LC_ALL=C sort; }
for pair in "$@"; do
  lib=${pair%%:*} name=${pair#*:}
  want=$(exported_names "$name")
  got=$(exports "$lib")
  if [ "$got" != "$want" ]; then
    echo "$lib exports differ from the list (< missing, > unexpected):"
    diff <(echo "$want") <(echo "$got") | grep '^[<>]' | sed 's/^/    /' || true
    fail=1
  fi
  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [ "$soname" != "lib$name.so.$soversion" ]; then
    echo "$lib has SONAME '$soname', expected lib$name.so.$soversion"; fail=1
  fi
  # Captured first: grep -q would stop reading early, and nm's broken pipe would make the
  # check pass under pipefail.
  statics=$(nm -C "$lib" | grep -E '_GLOBAL__sub_I|_GLOBAL__D' || true)
  if [ -n "$statics" ]; then
    echo "$lib has static constructors or destructors:"; echo "$statics"; fail=1
  fi
done
[ $fail = 0 ] && echo "exports, SONAMEs and load-time behaviour as expected"
exit $fail
