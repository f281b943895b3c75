#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Every source file of the tree (C, C++, Python, shell and other scripts, CMake, JavaScript,
# TypeScript, HTML, CSS) names its licence in an SPDX line within its first five lines: the
# tracked files of a git checkout, or every such file below the tree otherwise (an unpacked
# source archive).
# usage: check_spdx.sh SOURCE_DIR
set -euo pipefail
cd "$1"
tag='SPDX-License-Identifier: BSD-3-Clause'
pattern='(\.(c|h|cpp|cc|hpp|py|sh|cmake|cmake\.in|mjs|js|ts|html|css)|(^|/)CMakeLists\.txt)$'
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  all=$(git ls-files)
else
  all=$(find . -type d \( -name 'build*' -o -name node_modules -o -name .git \) -prune -o -type f -print | sed 's|^\./||')
fi
files=$(while IFS= read -r f; do
  [ -f "$f" ] || continue  # deleted but not yet committed
  if [[ $f =~ $pattern ]] || [ "$(head -c 2 "$f" | tr -d '\000')" = '#!' ]; then echo "$f"; fi
done <<< "$all")
[ -n "$files" ] || { echo "FAIL: no source files found in $1"; exit 1; }
missing=0 count=0
while IFS= read -r f; do
  count=$((count + 1))
  head -n 5 "$f" | grep -qF "$tag" || { echo "no SPDX line: $f"; missing=$((missing + 1)); }
done <<< "$files"
[ "$missing" = 0 ] || { echo "FAIL: $missing of $count source files lack '$tag' in their first five lines"; exit 1; }
echo "$count source files carry an SPDX line"
