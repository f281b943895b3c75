#!/usr/bin/env bash
# One command for the whole comparison: installs what it needs (the core and
# quality package lists, the RNNoise npm package), builds the peer wrappers and
# our tool, makes the held-out set and prints the table.
# Options go to run_compare.py (e.g. --ours PATH --model FILE --rate 8000 --out DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
pkgs=$(cat "$root"/scripts/apt-packages/core.txt "$root"/scripts/apt-packages/quality.txt |
       sed 's/#.*//' | tr -s ' \n' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "run.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
bash "$root/scripts/setup.d/compare.sh"
exec /usr/bin/python3 "$root/bench/compare/run_compare.py" "$@"
