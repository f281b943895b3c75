#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Exports a training checkpoint to the .tdnm format the runtime reads.

    /usr/bin/python3 training/export_model.py training/runs/NAME/best.pt models/default.tdnm [--precision int8]

The shipped models store their weight matrices in int8 with a scale per row: a quarter of
the file and memory of f32, the fastest network (the runtime applies them in integers), and
on the whole chain STOI within 0.0001 and SI-SDR within 0.025 dB of the f32 model (v9).
"""

import argparse
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from model import BANDS, FEATURE_FRAMES, LOG_EPS, DenoiseNet  # noqa: E402
from tdnm_export import (BIN_INPUT, BinInput, InputTransform, Outputs, dense_from_torch,  # noqa: E402
                         gru_from_torch, write_model)

# Layer ids of the exported network: the band trunk first (so that a file without heads is
# the older files' four layers), then the speech probability (one layer, or its hidden layer
# and its output) and the bin head.
BAND_GAINS_LAYER = 4


def export(model: DenoiseNet, path, precision="f32"):
    """Writes the model; the runtime reads the newest model.frames of the 7 input frames.
    precision: "f32", "f16" or "int8" for the weight matrices (tdnm_export). A network with
    heads (model.has_vad, model.bins) is written as format version 3 with its output map."""
    sd = model.state_dict()
    layers = [
        dense_from_torch(sd, "inp", name="input_dense", inputs=[0], activation="tanh"),
        gru_from_torch(sd, "gru1", name="gru1", inputs=[1]),
        gru_from_torch(sd, "gru2", name="gru2", inputs=[2]),
        dense_from_torch(sd, "out", name="gain_dense", inputs=[2, 3, 0] if model.skip else [2, 3],
                         activation="sigmoid"),
    ]
    outputs = bin_input = None
    if model.has_vad or model.bins:
        outputs = Outputs(band_gains=BAND_GAINS_LAYER)
    if model.has_vad:
        # The speech head reads both GRU outputs, then the band input, in the order DenoiseNet
        # concatenates them; a hidden layer of its own comes first.
        reads = [2, 3, 0] if model.vad_bands else [2, 3]
        if model.vad_gru:
            layers.append(gru_from_torch(sd, "vad_rnn", name="speech_gru", inputs=reads))
            reads = [len(layers)]
        elif model.vad_hidden:
            layers.append(dense_from_torch(sd, "vad_inp", name="speech_hidden", inputs=reads, activation="tanh"))
            reads = [len(layers)]
        layers.append(dense_from_torch(sd, "vad", name="speech_dense", inputs=reads, activation="sigmoid"))
        outputs.speech = len(layers)
    if model.bins:
        layers.append(dense_from_torch(sd, "bin_inp", name="bin_dense", inputs=[BIN_INPUT, 2, 3], activation="tanh"))
        # The bin output reads its hidden dense, then what the band output reads (bin_skip),
        # then the bin input itself (bin_direct), in the order DenoiseNet concatenates them.
        reads = [len(layers)]
        if model.bin_skip:
            reads += [2, 3, 0] if model.skip else [2, 3]
        if model.bin_direct:
            reads.append(BIN_INPUT)
        layers.append(dense_from_torch(sd, "bin_out", name="bin_gain_dense", inputs=reads, activation="sigmoid"))
        outputs.bin_gains = len(layers)
        bin_floor = None
        if model.bin_floor:
            a, per, count, lo, hi = (float(v) for v in sd["bin_floor_params"])
            bin_floor = (a, int(per), int(count), lo, hi)
        bin_input = BinInput(mean=sd["bin_mean"], std=sd["bin_std"], eps=LOG_EPS, floor=bin_floor)
    floor = None
    if model.floor:
        a, per, count, lo, hi = (float(v) for v in sd["floor_params"])
        floor = (a, int(per), int(count), lo, hi)
    transform = InputTransform(mean=sd["mean"], std=sd["std"], first_frame=FEATURE_FRAMES - model.frames,
                               frame_count=model.frames, eps=LOG_EPS, floor=floor)
    assert sd["mean"].numel() == BANDS * (model.frames + (1 if model.floor else 0))
    return write_model(path, transform, layers, precision=precision, bin_input=bin_input, outputs=outputs)


def load_checkpoint(path):
    ck = torch.load(path, map_location="cpu")
    model = DenoiseNet.from_state(ck["model"])
    model.eval()
    return model, ck


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("checkpoint")
    ap.add_argument("model")
    ap.add_argument("--precision", choices=["f32", "f16", "int8"], default="int8",
                    help="storage of the weight matrices (default int8, as shipped)")
    a = ap.parse_args()
    model, ck = load_checkpoint(a.checkpoint)
    size = export(model, a.model, a.precision)
    print(f"{a.model}: {size} bytes, {model.weight_count()} weights ({a.precision}), step {ck['step']}, "
          f"best validation objective {ck.get('best', float('nan')):.5f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
