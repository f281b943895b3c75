#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Whole-chain figures of a model on the held-out set (bench/quality), at the 16 kHz and
# the 8 kHz host rate: one "rate: STOI all / SI-SDR all / STOI 0 dB" line each.
# Usage: training/eval_chain.sh MODEL.tdnm [TOOL]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
model=$1
tool=${2:-$root/build-training/tools/audiodenoise}
for rate in 16000 8000; do
  out=$(mktemp -d)
  /usr/bin/python3 "$root/bench/quality/run_quality.py" --model "$model" --ours "$tool" --rate "$rate" \
    --out "$out" --no-baseline >/dev/null 2>&1
  # Columns of the results table: STOI 0/5/10/15/all, SI-SDR 0/5/10/15/all, ...
  awk -F'|' -v r="$rate" '/^\| ours/ { gsub(/ /, "", $0); print r " Hz: STOI " $7 ", SI-SDR " $12 " dB, STOI at 0 dB " $3 ", clean dSTOI " $18 }' \
    "$out/results.md"
  rm -rf "$out"
done
