#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# RNNoise's WebAssembly build for the peer comparison (bench/compare/rnnoise).
set -euo pipefail
dir=$(cd "$(dirname "$0")/../../bench/compare/rnnoise" && pwd)
if [ ! -d "$dir/node_modules/@jitsi/rnnoise-wasm" ]; then
  bash "$(dirname "$0")/../lib/ensure-npm.sh"
  (cd "$dir" && npm ci --no-audit --no-fund --silent)
fi
