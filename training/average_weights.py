#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Averages the weights of several checkpoints of one network shape (runs warm-started from
a common ancestor), optionally with weights, into a small checkpoint for --init and
export_model.py.

    /usr/bin/python3 training/average_weights.py OUT.pt A.pt B.pt [...] [--weights 0.5 0.5]
"""

import argparse
import sys

import torch


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("inputs", nargs="+")
    ap.add_argument("--weights", type=float, nargs="+")
    a = ap.parse_args()
    w = a.weights or [1.0] * len(a.inputs)
    if len(w) != len(a.inputs) or sum(w) <= 0:
        sys.exit("average_weights: one positive weight per input")
    states = [torch.load(p, map_location="cpu")["model"] for p in a.inputs]
    keys = states[0].keys()
    for p, s in zip(a.inputs, states):
        if s.keys() != keys or any(s[k].shape != states[0][k].shape for k in keys):
            sys.exit(f"average_weights: {p} is another network shape")
    total = sum(w)
    avg = {k: sum(wi * s[k].double() for wi, s in zip(w, states)).div(total).float() for k in keys}
    torch.save({"model": avg, "step": 0, "best": float("nan")}, a.out)
    print(f"{a.out}: average of {len(states)} checkpoints, weights {[x / total for x in w]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
