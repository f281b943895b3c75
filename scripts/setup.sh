#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs every Debian package the project needs (lists in scripts/apt-packages/*.txt)
# and runs the extra steps in scripts/setup.d/. With area names (e.g. `core quality`),
# only those lists and steps. Safe to run again: only what is missing is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/apt-lock.sh
. "$here/lib/apt-lock.sh"
areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
  lists=("$here"/apt-packages/*.txt)
  steps=("$here"/setup.d/*.sh)
else
  lists=() steps=()
  for a in "${areas[@]}"; do
    [ -e "$here/apt-packages/$a.txt" ] && lists+=("$here/apt-packages/$a.txt")
    [ -e "$here/setup.d/$a.sh" ] && steps+=("$here/setup.d/$a.sh")
  done
fi
pkgs=$(cat /dev/null "${lists[@]}" | sed 's/#.*//' | tr -s ' \n' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
for extra in "${steps[@]}"; do
  [ -e "$extra" ] && bash "$extra"
done
exit 0
