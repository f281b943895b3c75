# SPDX-License-Identifier: BSD-3-Clause
"""Ideal gains: what a suppressor that knew the clean speech would make of each clip.

A reference system for the quality bench, not a denoiser: it reads the clean clip
beside every noisy one and applies the gains the network is trained towards, through
a short-time Fourier transform of the engine's shape (640-sample periodic Hann window,
1024-point FFT, 160-sample hop at 16 kHz, the window applied again in synthesis).

  band: the 48 band gains sqrt(clean / noisy band energy) of the engine's band table,
        spread over the bins as the engine spreads the network's (the training target);
  bin:  each bin's own sqrt(clean / noisy power), the finest gain a per-bin refinement
        could reach;
  band-bin3k: the band gains, with each bin's own gain instead for the bins below 3 kHz
        (0 to BIN3K_BINS - 1): the ceiling of per-bin gains where a voice's harmonics
        are resolved and band gains above;
  band-wiener: the 48 bands' Wiener gain clean / (clean + noise) energy, the square of
        the band gain where speech and noise are uncorrelated: deeper where the noise
        dominates, at a price in the speech.

All are capped at 1.  The gains are taken from the clip the system is handed, so on
the clips with the noise's sign turned they follow that input, as a real system's do.
Clips at another rate are taken to 16 kHz and back, as the library's host path does.
"""

import os
import sys

import numpy as np
import soundfile as sf

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "gen"))
import gen_band_table  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import metrics  # noqa: E402

FS = 16000
FFT = 1024
WINDOW = 640
HOP = 160
KINDS = ("band", "bin", "band-bin3k", "band-wiener")
BIN3K_BINS = 3000 * FFT // FS                # 192: bins 0..191, up to 2.98 kHz


def _band_weights():
    """[bins, bands] weights of the engine's band table (each row sums to 1)."""
    w = np.zeros((gen_band_table.BINS, gen_band_table.BANDS))
    for k, (lo, hi, wlo, whi) in enumerate(gen_band_table.table()):
        w[k, lo] += wlo
        w[k, hi] += whi
    return w


_WEIGHTS = _band_weights()
_WIN = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(WINDOW) / WINDOW))
_PAD = (FFT - WINDOW) // 2


def stft(x):
    """Frames of x (padded by a window on each side) through the engine's analysis."""
    x = np.concatenate([np.zeros(WINDOW), np.asarray(x, dtype=np.float64), np.zeros(WINDOW)])
    count = (len(x) - WINDOW) // HOP + 1
    idx = np.arange(WINDOW)[None, :] + HOP * np.arange(count)[:, None]
    frames = np.zeros((count, FFT))
    frames[:, _PAD:_PAD + WINDOW] = x[idx] * _WIN[None, :]
    return np.fft.rfft(frames, axis=1)


def istft(spectrum, length):
    """The inverse of stft for a signal of the given length (weighted overlap-add)."""
    frames = np.fft.irfft(spectrum, FFT, axis=1)[:, _PAD:_PAD + WINDOW] * _WIN[None, :]
    total = WINDOW * 2 + length
    out = np.zeros(total + WINDOW)
    norm = np.zeros(total + WINDOW)
    for i, f in enumerate(frames):
        out[i * HOP:i * HOP + WINDOW] += f
        norm[i * HOP:i * HOP + WINDOW] += _WIN ** 2
    out = np.where(norm > 1e-9, out / np.maximum(norm, 1e-9), 0.0)
    return out[WINDOW:WINDOW + length]


def ideal_gains(clean_spectrum, noisy_spectrum, kind):
    """[frames, bins] gains in [0, 1] of the given kind (see the module text)."""
    ps, px = np.abs(clean_spectrum) ** 2, np.abs(noisy_spectrum) ** 2
    if kind == "band-wiener":
        es, en = ps @ _WEIGHTS, np.abs(noisy_spectrum - clean_spectrum) ** 2 @ _WEIGHTS
        band = np.where(es + en > 1e-20, es / np.maximum(es + en, 1e-20), 1.0)
        return np.minimum(band @ _WEIGHTS.T, 1.0)
    if kind == "bin":
        g = np.sqrt(ps / np.maximum(px, 1e-20))
        g[px <= 1e-20] = 1.0
    elif kind in ("band", "band-bin3k"):
        es, ex = ps @ _WEIGHTS, px @ _WEIGHTS
        band = np.where(ex > 1e-20, np.sqrt(es / np.maximum(ex, 1e-20)), 1.0)
        g = np.minimum(band, 1.0) @ _WEIGHTS.T
        if kind == "band-bin3k":
            low = slice(0, BIN3K_BINS)
            fine = np.sqrt(ps[:, low] / np.maximum(px[:, low], 1e-20))
            g[:, low] = np.where(px[:, low] <= 1e-20, 1.0, fine)
    else:
        raise ValueError(f"unknown kind of ideal gain: {kind}")
    return np.minimum(g, 1.0)


def enhance(clean, noisy, kind):
    """The noisy signal with the ideal gains of the given kind, both at 16 kHz."""
    clean, noisy = (np.asarray(a, dtype=np.float64) for a in (clean, noisy))
    if clean.shape != noisy.shape:
        raise ValueError("ideal gains: clean and noisy must have equal length")
    noisy_spectrum = stft(noisy)
    return istft(ideal_gains(stft(clean), noisy_spectrum, kind) * noisy_spectrum, len(noisy))


class IdealGains:
    """A bench system (see evaluate.evaluate): every clip with its ideal gains."""

    available = True
    why_missing = ""

    def __init__(self, kind):
        if kind not in KINDS:
            raise ValueError(f"unknown kind of ideal gain: {kind}")
        self.kind = kind
        self.name = f"ideal-{kind}"

    def run(self, rows, out_dir):
        for r in rows:
            x, fs = sf.read(r["noisy"], dtype="float64")
            s, fs_clean = sf.read(r["clean"], dtype="float64")
            if fs_clean != fs or len(s) != len(x):
                raise RuntimeError(f"{r['id']}: clean and noisy clips differ in rate or length")
            if fs != FS:
                y = metrics.resample(enhance(metrics.resample(s, fs, FS), metrics.resample(x, fs, FS), self.kind), FS, fs)[:len(x)]
            else:
                y = enhance(s, x, self.kind)
            sf.write(os.path.join(out_dir, r["id"] + ".wav"), np.clip(y, -1.0, 1.0), fs, subtype="PCM_16")
        return None
