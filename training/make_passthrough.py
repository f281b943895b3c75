# SPDX-License-Identifier: BSD-3-Clause
"""Writes models/passthrough.tdnm: every gain is exactly 1.0 whatever the input.

One linear dense layer with zero weights and bias 1: 0 * x summed is +-0, and
0 + 1 is exactly 1 in any float arithmetic.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tdnm_export import BANDS, Dense, InputTransform, write_model  # noqa: E402


def passthrough_layers():
    return [Dense("gains", [0], np.zeros((BANDS, BANDS)), np.ones(BANDS), "linear")]


def passthrough_transform():
    return InputTransform(mean=np.zeros(BANDS), std=np.ones(BANDS), first_frame=6, frame_count=1)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "models", "passthrough.tdnm")
    size = write_model(out, passthrough_transform(), passthrough_layers())
    print(f"{out}: {size} bytes")


if __name__ == "__main__":
    main()
