#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Rebuilds a training checkpoint from a .tdnm model file, so that a shipped model can be
warm-started (train.py --init) when its training run is gone.

    /usr/bin/python3 training/import_model.py models/default.tdnm training/runs/v7.pt

The checkpoint holds the weights and the normalisation only (no optimiser state): the same
small form take_weights.py writes.
"""

import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from model import BANDS, FEATURE_FRAMES, DenoiseNet  # noqa: E402
from tdnm_reference import read_model  # noqa: E402


def model_from_file(path):
    """A DenoiseNet carrying the weights stored in a model file."""
    m = read_model(path)
    names = [layer["name"] for layer in m.layers]
    frames = m.frame_count
    # The speech head's output reads the trunk (and the inputs), or one hidden layer of its own.
    speech_hidden = 0
    if m.has_speech:
        reads = m.layers[m.outputs["speech"] - 1]["inputs"]
        speech_hidden = reads[0] if len(reads) == 1 and 4 < reads[0] < m.outputs["speech"] else 0
    heads = (1 if m.has_speech else 0) + (1 if speech_hidden else 0) + (2 if m.bin_count else 0)
    if len(m.layers) != 4 + heads or m.outputs["band_gains"] != 4 or m.first_frame + frames != FEATURE_FRAMES:
        raise ValueError(f"{path}: not the dense-GRU-GRU-dense network reading the newest frames, "
                         f"with its heads after it ({names})")
    rec = [layer["records"] for layer in m.layers]
    sd = {"mean": m.mean.copy(), "std": m.std.copy(),
          "inp.weight": rec[0]["weight"], "inp.bias": rec[0]["bias"].reshape(-1),
          "out.weight": rec[3]["weight"], "out.bias": rec[3]["bias"].reshape(-1)}
    for i, gru in ((1, "gru1"), (2, "gru2")):
        for r in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
            a = rec[i][r]
            sd[f"{gru}.{r}_l0"] = a.reshape(-1) if r.startswith("bias") else a
    if m.floor is not None:
        sd["floor_params"] = np.asarray(m.floor, dtype=np.float32)
    if m.has_speech:
        r = rec[m.outputs["speech"] - 1]
        sd["vad.weight"], sd["vad.bias"] = r["weight"], r["bias"].reshape(-1)
        if speech_hidden and m.layers[speech_hidden - 1]["type"] == 2:
            for r, a in rec[speech_hidden - 1].items():
                sd[f"vad_rnn.{r}_l0"] = a.reshape(-1) if r.startswith("bias") else a
        elif speech_hidden:
            r = rec[speech_hidden - 1]
            sd["vad_inp.weight"], sd["vad_inp.bias"] = r["weight"], r["bias"].reshape(-1)
    if m.bin_count:
        out = m.outputs["bin_gains"] - 1
        hidden = m.layers[out]["inputs"][0]  # the hidden dense, then what else the output reads
        for prefix, r in (("bin_inp", rec[hidden - 1]), ("bin_out", rec[out])):
            sd[f"{prefix}.weight"], sd[f"{prefix}.bias"] = r["weight"], r["bias"].reshape(-1)
        sd["bin_mean"], sd["bin_std"] = m.bins[1].copy(), m.bins[2].copy()
        if m.bin_floor is not None:
            sd["bin_floor_params"] = np.asarray(m.bin_floor, dtype=np.float32)
    assert sd["mean"].size == (frames + (1 if m.floor is not None else 0)) * BANDS
    return DenoiseNet.from_state({k: torch.as_tensor(np.asarray(v, dtype=np.float32)) for k, v in sd.items()}).eval()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    net = model_from_file(sys.argv[1])
    torch.save({"model": net.state_dict(), "step": 0, "best": float("nan")}, sys.argv[2])
    print(f"{sys.argv[2]}: {net.weight_count()} weights, {net.hidden} units, "
          f"{net.frames} frame(s), skip path {'yes' if net.skip else 'no'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
