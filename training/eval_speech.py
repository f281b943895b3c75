#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Frame accuracy of a model file's speech probability through the real streaming library
(the Python package over libaudiodenoise_stream), on the held-out test set eval_pesq.py
uses. Each noisy clip is fed in 10 ms blocks at 16 kHz; after each block the probability
the library reports belongs to the output block that just left it, the input hop one
latency earlier. A hop counts as speech when the clean speech's energy in it is within
30 dB of the clip's loudest hop, and a probability above 0.5 as a speech answer. For every
model after the first it also reports the largest difference of its denoised samples from the
first model's (0 when only the speech head differs: at 16 kHz the probability does not touch
the audio unless the gate is on).

    AUDIODENOISE_LIBRARY=build/stream_src/libaudiodenoise_stream.so \\
        training/eval_speech.py models/default.tdnm [MODEL ...] [--noises hard]
"""

import argparse
import os
import sys

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench", "quality"))
import audiodenoise as ad  # noqa: E402
import make_testset  # noqa: E402

RATE = 16000
HOP = 160


def hop_labels(clean, floor=1e-3):
    """Per 10 ms hop of the clean clip: speech within 30 dB (floor) of its loudest hop."""
    hops = len(clean) // HOP
    e = np.sum(clean[:hops * HOP].reshape(hops, HOP) ** 2, axis=1)
    return e > e.max() * floor if e.max() > 0 else np.zeros(hops, bool)


def reported(model, noisy):
    """The probability the library reports for each input hop of noisy, lined up through the
    latency, and the denoised samples."""
    with ad.Denoiser(RATE, 1, model=model) as d:
        lag = d.latency // HOP
        if d.latency % HOP:
            raise RuntimeError(f"a latency of {d.latency} samples is not whole hops")
        hops = len(noisy) // HOP
        x = np.concatenate([noisy[:hops * HOP], np.zeros(d.latency)]).astype(np.float32)
        out, y = [], []
        for k in range(hops + lag):
            y.append(d.process(x[k * HOP:(k + 1) * HOP]))
            out.append(d.speech_probability)
    return np.asarray(out[lag:], dtype=np.float64), np.concatenate(y)[d.latency:]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("models", nargs="+")
    ap.add_argument("--testset", default="/tmp/adn-testset-model")
    ap.add_argument("--per-condition", type=int, default=20)
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--noises", choices=["recorded", "hard"], default="recorded")
    a = ap.parse_args()
    make_testset.make(a.testset, per_condition=a.per_condition, seed=a.seed, noises=a.noises)
    rows = [r for r in make_testset.read_testset(a.testset) if r["condition"] != make_testset.CLEAN]
    clips = []
    for r in rows:
        clean, fs = sf.read(r["clean"], dtype="float64")
        noisy, _ = sf.read(r["noisy"], dtype="float64")
        if fs != RATE:
            sys.exit(f"eval_speech: {r['noisy']} is at {fs} Hz")
        clips.append((r["condition"], noisy, hop_labels(clean)))
    conds = sorted({c for c, _, _ in clips}, key=lambda c: float(c) if c.replace(".", "").isdigit() else 1e9)
    first = None
    for path in a.models:
        model = ad.Model(path)
        if ad.Denoiser(RATE, 1, model=model).speech_probability is None:
            sys.exit(f"eval_speech: {path} has no speech probability")
        acc, outputs = {}, []
        for cond, noisy, label in clips:
            p, y = reported(model, noisy)
            outputs.append(y)
            n = min(len(p), len(label))
            acc.setdefault(cond, []).append(float(np.mean((p[:n] > 0.5) == label[:n])))
        same = ""
        if first is None:
            first = outputs
        else:
            apart = max(float(np.abs(u - v).max()) for u, v in zip(outputs, first))
            same = f"  | audio differs from the first model's by up to {apart:.3g}"
        print(f"{os.path.basename(path)}: " + "  ".join(f"{c} dB {np.mean(acc[c]):.3f}" for c in conds) +
              f"  | mean {np.mean([np.mean(v) for v in acc.values()]):.3f}{same}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
