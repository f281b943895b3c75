#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Takes the weights out of a training checkpoint into a small checkpoint that --init and
export_model.py read.

    /usr/bin/python3 training/take_weights.py CKPT OUT [--ema] [--f16]

--ema takes the moving average of the weights that last.pt carries (what best.pt would hold
had the run ended there) instead of the raw weights. --f16 stores them in half precision (half
the size, for committing a checkpoint a next stage starts from; --init widens them again).
"""

import sys

import torch


def main():
    args = [a for a in sys.argv[1:] if a not in ("--ema", "--f16")]
    if len(args) != 2:
        print(__doc__)
        return 2
    ck = torch.load(args[0], map_location="cpu")
    key = "ema" if "--ema" in sys.argv[1:] else "model"
    if key not in ck:
        print(f"{args[0]}: no {key} weights", file=sys.stderr)
        return 1
    weights = ck[key]
    if "--f16" in sys.argv[1:]:
        weights = {k: v.half() if v.is_floating_point() else v for k, v in weights.items()}
    torch.save({"model": weights, "step": ck.get("step", 0), "best": ck.get("best", float("nan"))}, args[1])
    print(f"{args[1]}: {key} weights of step {ck.get('step', 0)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
