# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the symbol checks: exported_names LIBRARY prints the names LIBRARY must export,
# sorted, one a line, from cmake/exported_names.txt.
exported_names_file=${AUDIODENOISE_EXPORTED_NAMES:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/exported_names.txt}
exported_names() {
  [ -r "$exported_names_file" ] || { echo "cannot read $exported_names_file" >&2; return 1; }
  local names
  names=$(awk -v lib="$1" '!/^[ \t]*(#|$)/ && $1 == lib { print $2 }' "$exported_names_file" | LC_ALL=C sort)
  [ -n "$names" ] || { echo "no exported names for $1 in $exported_names_file" >&2; return 1; }
  echo "$names"
}
