#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# usage: with_torch.sh PYTHON SCRIPT [ARGS...]: runs SCRIPT with PYTHON when that Python has
# PyTorch; otherwise says so and exits 77, which ctest reports as a skip where the test
# declares it (and as a failure where it does not).
set -euo pipefail
python=$1
shift
if ! "$python" -c 'import torch, numpy' 2>/dev/null; then
  echo "SKIPPED: $python has no PyTorch (Debian: python3-torch, installed by scripts/setup.sh training)"
  exit 77
fi
exec "$python" "$@"
