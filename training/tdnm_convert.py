#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Rewrites a .tdnm model with its weight matrices in another precision.

    /usr/bin/python3 training/tdnm_convert.py IN.tdnm OUT.tdnm --precision f16

The input transform (its noise-floor settings included), the bin input, the output map,
biases and topology are copied as they are; the weights are taken as decoded from IN
(converting a reduced file back to f32 keeps its rounding).
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tdnm_export as ex  # noqa: E402
import tdnm_reference as ref  # noqa: E402


def layers_of(model):
    """tdnm_export layers carrying a parsed model's weights."""
    out = []
    for layer in model.layers:
        rec = layer["records"]
        if layer["type"] == 1:
            act = ref.ACTIVATION_NAMES[layer["activation"]]
            out.append(ex.Dense(layer["name"], layer["inputs"], rec["weight"], rec["bias"].reshape(-1), act))
        else:
            out.append(ex.GRU(layer["name"], layer["inputs"], rec["weight_ih"], rec["weight_hh"],
                              rec["bias_ih"].reshape(-1), rec["bias_hh"].reshape(-1)))
    return out


def convert(src, dst, precision):
    m = ref.read_model(src)
    transform = ex.InputTransform(mean=m.mean, std=m.std, first_frame=m.first_frame, frame_count=m.frame_count,
                                  eps=m.eps, floor=m.floor)
    bins = None if m.bins is None else ex.BinInput(mean=m.bins[1], std=m.bins[2], eps=m.bins[0], floor=m.bin_floor)
    plain = m.bins is None and set(m.outputs) == {"band_gains"} and m.outputs["band_gains"] == len(m.layers)
    outputs = None if plain else ex.Outputs(**m.outputs)
    return ex.write_model(dst, transform, layers_of(m), precision=precision, bin_input=bins, outputs=outputs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("--precision", choices=sorted(ex.ENCODINGS), default="f16")
    a = ap.parse_args()
    size = convert(a.src, a.dst, a.precision)
    print(f"{a.dst}: {size} bytes, weight matrices in {a.precision}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
