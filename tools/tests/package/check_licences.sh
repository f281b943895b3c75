#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Each artefact, unpacked, carries the project's licence and notice where scanners look:
#   .deb        usr/share/doc/<package>/copyright naming BSD-3-Clause with the licence's
#               text, and NOTICE beside it
#   .tgz (npm)  package/LICENSE and package/NOTICE as in the tree; package.json's licence
#   .whl        <name>.dist-info/LICENSE and NOTICE; METADATA's License
#   .tar.gz     (sdist) LICENSE and NOTICE at its top; PKG-INFO's License
#   .zip        (Windows) LICENSE and NOTICE at its top
# usage: check_licences.sh SOURCE_DIR ARTEFACT...
set -uo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 SOURCE_DIR ARTEFACT..." >&2
  exit 2
fi
src=$1
shift
scratch=$(mktemp -d "${TMPDIR:-/tmp}/adn_licences_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }
# same FILE ORIGINAL WHAT: FILE is the tree's file as it is.
same() { [ -f "$1" ] && cmp -s "$1" "$src/$2" || failed "$3 lacks $2 as in the tree"; }

n=0
for artefact in "$@"; do
  n=$((n + 1))
  [ -s "$artefact" ] || { failed "no artefact $artefact"; continue; }
  name=$(basename "$artefact")
  dir=$scratch/$n
  mkdir -p "$dir"
  case "$name" in
    *.deb)
      dpkg-deb -x "$artefact" "$dir" || { failed "$name does not unpack"; continue; }
      pkg=$(dpkg-deb -f "$artefact" Package)
      doc=$dir/usr/share/doc/$pkg
      grep -q '^License: BSD-3-Clause' "$doc/copyright" 2>/dev/null &&
        grep -q 'Redistribution and use in source and binary forms' "$doc/copyright" ||
        failed "$name: $doc/copyright does not give BSD-3-Clause with its text"
      same "$doc/NOTICE" NOTICE "$name" ;;
    *.tgz)
      tar -xzf "$artefact" -C "$dir" || { failed "$name does not unpack"; continue; }
      same "$dir/package/LICENSE" LICENSE "$name"
      same "$dir/package/NOTICE" NOTICE "$name"
      grep -q '"license": "BSD-3-Clause"' "$dir/package/package.json" || failed "$name: package.json's licence" ;;
    *.whl)
      unzip -q "$artefact" -d "$dir" || { failed "$name does not unpack"; continue; }
      info=$(find "$dir" -maxdepth 1 -name '*.dist-info' | head -n 1)
      same "$info/LICENSE" LICENSE "$name"
      same "$info/NOTICE" NOTICE "$name"
      grep -q '^License: BSD-3-Clause' "$info/METADATA" 2>/dev/null || failed "$name: METADATA's License" ;;
    *.tar.gz)
      tar -xzf "$artefact" -C "$dir" || { failed "$name does not unpack"; continue; }
      top=$dir/${name%.tar.gz}
      same "$top/LICENSE" LICENSE "$name"
      same "$top/NOTICE" NOTICE "$name"
      grep -q '^License: BSD-3-Clause' "$top/PKG-INFO" 2>/dev/null || failed "$name: PKG-INFO's License" ;;
    *.zip)
      unzip -q "$artefact" -d "$dir" || { failed "$name does not unpack"; continue; }
      top=$dir/${name%.zip}
      same "$top/LICENSE" LICENSE "$name"
      same "$top/NOTICE" NOTICE "$name" ;;
    *) failed "$name: not an artefact this check knows" ;;
  esac
done
[ "$fail" -eq 0 ] && echo "$n artefacts carry the licence and the notice"
exit "$fail"
