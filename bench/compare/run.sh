#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# One command for the whole comparison: installs what it needs (the core and
# quality package lists, the RNNoise npm package), builds the peer wrappers and
# our tool, makes the held-out set and prints the table.
# Options go to run_compare.py (e.g. --ours PATH --model FILE --rate 8000 --out DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/setup.sh" core quality compare
exec /usr/bin/python3 "$root/bench/compare/run_compare.py" "$@"
