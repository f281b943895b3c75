# SPDX-License-Identifier: BSD-3-Clause
"""Regenerates the network fixtures of tr_audiodenoise/tests/fixtures and the fuzz seeds.

tiny_gru.tdnm     hand-chosen weights (dense 96->3 tanh, GRU 3->2, dense 5->48 sigmoid);
                  its expected outputs are computed here by explicit float64 loops,
                  independent of tdnm_reference.
small_mixed.tdnm  random weights over every layer kind and a three-input concatenation;
                  expected outputs from tdnm_reference in float64.
"""

import math
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import tdnm_reference  # noqa: E402
from make_passthrough import passthrough_layers, passthrough_transform  # noqa: E402
from tdnm_export import (BANDS, BIN_INPUT, FRAMES, GRU, BinInput, Dense, InputTransform, Outputs,  # noqa: E402
                         encode_model)

ROOT = os.path.dirname(here)
FIXTURES = os.path.join(ROOT, "tr_audiodenoise", "tests", "fixtures")
CORPUS = os.path.join(ROOT, "tr_audiodenoise", "fuzz", "corpus")


def f32(a):
    return np.asarray(a, dtype=np.float32).astype(np.float64)


# ---- tiny_gru: weights written out by hand (or by a one-line rule) ----
TINY_FIRST, TINY_COUNT = 5, 2
TINY_IN = TINY_COUNT * BANDS
tiny_mean = f32([-4.0 + 0.05 * i for i in range(TINY_IN)])
tiny_std = f32([1.5 + 0.01 * i for i in range(TINY_IN)])
tiny_w1 = f32([[0.04 * (((3 * i + 5 * j) % 11) - 5) for i in range(TINY_IN)] for j in range(3)])
tiny_b1 = f32([0.1, -0.2, 0.05])
tiny_wih = f32([[0.5, -0.3, 0.2],     # r
                [-0.4, 0.1, 0.6],
                [0.3, 0.3, -0.2],     # z
                [0.1, -0.5, 0.4],
                [0.7, -0.6, 0.1],     # n
                [-0.2, 0.8, 0.5]])
tiny_whh = f32([[0.2, -0.1],
                [0.4, 0.3],
                [-0.3, 0.2],
                [0.1, 0.5],
                [0.6, -0.4],
                [-0.5, 0.7]])
tiny_bih = f32([0.1, -0.1, 0.2, 0.0, -0.3, 0.05])
tiny_bhh = f32([-0.05, 0.15, 0.1, -0.2, 0.25, 0.1])
tiny_w2 = f32([[0.3 * math.sin(0.7 * b + 1.3 * k) for k in range(5)] for b in range(BANDS)])
tiny_b2 = f32([0.02 * (b - 24) for b in range(BANDS)])


def tiny_layers():
    return [Dense("dense_in", [0], tiny_w1, tiny_b1, "tanh"),
            GRU("gru", [1], tiny_wih, tiny_whh, tiny_bih, tiny_bhh),
            Dense("gains", [1, 2], tiny_w2, tiny_b2, "sigmoid")]


def tiny_transform():
    return InputTransform(mean=tiny_mean, std=tiny_std, first_frame=TINY_FIRST, frame_count=TINY_COUNT, eps=1e-10)


def tiny_expected(frames):
    """Explicit scalar float64 evaluation of the tiny model."""
    def sig(v):
        return 1.0 / (1.0 + math.exp(-v))
    eps = float(np.float32(1e-10))
    h = [0.0, 0.0]
    out = []
    for frame in frames:
        x = []
        for i in range(TINY_IN):
            e = float(frame[TINY_FIRST * BANDS + i])
            e = e if e >= 0 else 0.0  # NaN and negatives count as silence
            x.append((math.log10(e + eps) - tiny_mean[i]) / tiny_std[i])
        a = [math.tanh(tiny_b1[j] + sum(tiny_w1[j][i] * x[i] for i in range(TINY_IN))) for j in range(3)]
        gi = [tiny_bih[g] + sum(tiny_wih[g][i] * a[i] for i in range(3)) for g in range(6)]
        gh = [tiny_bhh[g] + sum(tiny_whh[g][i] * h[i] for i in range(2)) for g in range(6)]
        new_h = []
        for u in range(2):
            r = sig(gi[u] + gh[u])
            z = sig(gi[2 + u] + gh[2 + u])
            n = math.tanh(gi[4 + u] + r * gh[4 + u])
            new_h.append((1 - z) * n + z * h[u])
        h = new_h
        cat = a + h
        out.append([sig(tiny_b2[b] + sum(tiny_w2[b][k] * cat[k] for k in range(5))) for b in range(BANDS)])
    return np.array(out)


# ---- small_mixed: random weights, every activation, a three-way concatenation ----
def mixed_model(rng):
    first, count = 4, 3
    n_in = count * BANDS

    def w(rows, cols):
        return rng.normal(0, 1.0 / math.sqrt(cols), (rows, cols))
    layers = [Dense("front", [0], w(24, n_in), rng.normal(0, 0.1, 24), "relu"),
              GRU("gru_a", [1], w(48, 24), w(48, 16), rng.normal(0, 0.1, 48), rng.normal(0, 0.1, 48)),
              GRU("gru_b", [2, 0], w(48, 16 + n_in), w(48, 16), rng.normal(0, 0.1, 48), rng.normal(0, 0.1, 48)),
              Dense("mix", [3, 1], w(12, 16 + 24), rng.normal(0, 0.1, 12), "linear"),
              Dense("gains", [2, 3, 4], w(BANDS, 16 + 16 + 12), rng.normal(0, 0.1, BANDS), "sigmoid")]
    transform = InputTransform(mean=rng.normal(-5, 1, n_in), std=rng.uniform(0.5, 2, n_in), first_frame=first,
                               frame_count=count, eps=1e-10)
    return transform, layers


def heads_layers(rng, bins=12):
    """Heads for mixed_model (a version 3 file): a speech probability from both GRUs and a
    bin head over `bins` bins that also reads gru_a."""
    def w(rows, cols):
        return rng.normal(0, 1.0 / math.sqrt(cols), (rows, cols))
    layers = [Dense("speech", [2, 3], w(1, 32), rng.normal(0, 0.1, 1), "sigmoid"),
              Dense("bin_in", [BIN_INPUT, 2], w(8, bins + 16), rng.normal(0, 0.1, 8), "tanh"),
              Dense("bin_out", [7], w(bins, 8), rng.normal(0, 0.1, bins), "sigmoid")]
    return layers, BinInput(mean=rng.normal(-6, 1, bins), std=rng.uniform(1, 3, bins)), \
        Outputs(band_gains=5, speech=6, bin_gains=8)


# ---- heads_level: a model with heads whose outputs follow the input level ----
LEVEL_BINS = 64


def level_heads_model(rng):
    """A version 3 model for the engine's tests, its heads made by hand so that they answer
    to the input level: speech = sigmoid(2 (mean_b x_b - 4.4)), x_b = log10(E_b) + 6, which
    is about 0.003 for noise at -80 dBFS and 0.997 at -20 dBFS; band gains sigmoid(0.8 x_b + 1)
    with small random GRU paths; bin gains sigmoid(3 tanh(x_k / 2)) for the 64 bins below
    1 kHz, x_k = log10(P_k) + 6, each bin after its own level."""
    h = 8

    def w(rows, cols, scale=0.3):
        return rng.normal(0, scale / math.sqrt(cols), (rows, cols))
    gains_w = np.zeros((BANDS, 2 * h + BANDS))
    gains_w[:, 2 * h:] = 0.8 * np.eye(BANDS)
    gains_w[:, :2 * h] = w(BANDS, 2 * h)
    bin_in = np.zeros((LEVEL_BINS, LEVEL_BINS + 2 * h))
    bin_in[:, :LEVEL_BINS] = 0.5 * np.eye(LEVEL_BINS)
    layers = [Dense("input_dense", [0], w(h, BANDS), np.zeros(h), "tanh"),
              GRU("gru1", [1], w(3 * h, h), w(3 * h, h), np.zeros(3 * h), np.zeros(3 * h)),
              GRU("gru2", [2], w(3 * h, h), w(3 * h, h), np.zeros(3 * h), np.zeros(3 * h)),
              Dense("gain_dense", [2, 3, 0], gains_w, np.ones(BANDS), "sigmoid"),
              Dense("speech_dense", [0], np.full((1, BANDS), 2.0 / BANDS), np.array([-8.8]), "sigmoid"),
              Dense("bin_dense", [BIN_INPUT, 2, 3], bin_in, np.zeros(LEVEL_BINS), "tanh"),
              Dense("bin_gain_dense", [6], 3.0 * np.eye(LEVEL_BINS), np.zeros(LEVEL_BINS), "sigmoid")]
    transform = InputTransform(mean=np.full(BANDS, -6.0), std=np.ones(BANDS), first_frame=6, frame_count=1)
    bins = BinInput(mean=np.full(LEVEL_BINS, -6.0), std=np.ones(LEVEL_BINS))
    return transform, layers, bins, Outputs(band_gains=4, speech=5, bin_gains=7)


def input_frames(rng, count):
    """Band energies over a wide dynamic range, with exact zeros, a negative and a NaN."""
    frames = (10.0 ** rng.uniform(-9, 2, (count, FRAMES * BANDS))).astype(np.float32)
    frames[1, 5 * BANDS:] = 0
    frames[2, 6 * BANDS + 3] = -1.0
    frames[3, 5 * BANDS + 7] = np.nan
    return frames


def write_expected(path, model_name, frames, outputs):
    with open(path, "w") as f:
        f.write(f"# generated by training/make_test_fixtures.py for {model_name}; do not edit\n")
        f.write(f"frames {len(frames)}\n")
        for x, y in zip(frames, outputs):
            f.write("in " + " ".join(repr(float(v)) for v in x) + "\n")
            f.write("out " + " ".join(f"{v:.12g}" for v in y) + "\n")


def main():
    os.makedirs(FIXTURES, exist_ok=True)
    os.makedirs(CORPUS, exist_ok=True)
    rng = np.random.default_rng(20261222)

    tiny = encode_model(tiny_transform(), tiny_layers())
    frames = input_frames(rng, 8)
    expected = tiny_expected(frames)
    # The independent loops and the reference evaluator must agree before either is trusted.
    ref = tdnm_reference.parse_model(tiny).run(frames)
    assert np.max(np.abs(ref - expected)) < 1e-12, np.max(np.abs(ref - expected))
    with open(os.path.join(FIXTURES, "tiny_gru.tdnm"), "wb") as f:
        f.write(tiny)
    write_expected(os.path.join(FIXTURES, "tiny_gru.expected"), "tiny_gru.tdnm", frames, expected)

    transform, layers = mixed_model(rng)
    mixed = encode_model(transform, layers)
    frames = input_frames(rng, 20)
    expected = tdnm_reference.parse_model(mixed).run(frames)
    with open(os.path.join(FIXTURES, "small_mixed.tdnm"), "wb") as f:
        f.write(mixed)
    write_expected(os.path.join(FIXTURES, "small_mixed.expected"), "small_mixed.tdnm", frames, expected)

    transform_l, layers_l, bins_l, outputs_l = level_heads_model(np.random.default_rng(20270104))
    with open(os.path.join(FIXTURES, "heads_level.tdnm"), "wb") as f:
        f.write(encode_model(transform_l, layers_l, bin_input=bins_l, outputs=outputs_l))

    # Seeds: first byte 1 = checksum checked, 0 = skipped (see fuzz_model_loader.cpp).
    passthrough = encode_model(passthrough_transform(), passthrough_layers())
    reduced = [(f"small_mixed_{p}", encode_model(transform, layers, precision=p)) for p in ("f16", "int8")]
    extra, bins, outputs = heads_layers(np.random.default_rng(20270103))
    heads = [(f"small_heads_{p}", encode_model(transform, layers + extra, precision=p, bin_input=bins, outputs=outputs))
             for p in ("f32", "int8")]
    for name, data in (("passthrough", passthrough), ("tiny_gru", tiny), ("small_mixed", mixed), *reduced, *heads):
        for flag in (0, 1):
            with open(os.path.join(CORPUS, f"{name}_{flag}"), "wb") as f:
                f.write(bytes([flag]) + data)
    print(f"fixtures in {FIXTURES}, seeds in {CORPUS}")


if __name__ == "__main__":
    main()
