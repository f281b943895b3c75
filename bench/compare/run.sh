#!/usr/bin/env bash
# One command for the whole comparison: installs what is missing, builds the
# peer wrappers, makes the held-out set and prints the table.
# Options go to run_compare.py (e.g. --ours PATH --model FILE --out DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/setup.sh"
exec /usr/bin/python3 "$root/bench/compare/run_compare.py" "$@"
