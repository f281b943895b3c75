# SPDX-License-Identifier: BSD-3-Clause
"""Shared by the package's tests: the shipped models and test signals."""

import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = os.environ.get("AUDIODENOISE_TEST_MODELS", os.path.join(HERE, "..", "..", "models"))
PASSTHROUGH = os.path.join(MODELS, "passthrough.tdnm")
# A model with a speech probability that answers to the input level (training/make_test_fixtures.py).
HEADS_MODEL = os.path.join(HERE, "..", "..", "tr_audiodenoise", "tests", "fixtures", "heads_level.tdnm")
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "denoise_corpus_dask.py")
PYTHON_DIR = os.path.normpath(os.path.join(HERE, ".."))


def speechlike(rate: int, seconds: float, channels: int = 1, seed: int = 0) -> np.ndarray:
    """Float32 frames x channels: tones below 3 kHz with a syllable-rate envelope over a
    little noise below 4 kHz (inside every rate's passband), a different mix on each
    channel; peaks near 0.5."""
    rng = np.random.default_rng(seed)
    n = int(rate * seconds)
    t = np.arange(n) / rate
    out = np.empty((n, channels), dtype=np.float32)
    for c in range(channels):
        tones = sum(np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi))
                    for f in rng.uniform(150, 2800, size=4))
        envelope = 0.5 + 0.5 * np.sin(2 * np.pi * (3 + c) * t)
        spectrum = np.fft.rfft(rng.standard_normal(n))
        spectrum[np.fft.rfftfreq(n, 1 / rate) > 4000] = 0
        noise = np.fft.irfft(spectrum, n)
        out[:, c] = 0.1 * tones * envelope + 0.02 * noise / noise.std()
    return out


def to_int16(x: np.ndarray) -> np.ndarray:
    return np.round(np.clip(x, -1, 1 - 2**-15) * 32768).astype(np.int16)
