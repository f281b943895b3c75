#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Draws the spectrograms of a noisy recording and its denoised version, one above the other.

    /usr/bin/python3 demo/plot_before_after.py NOISY.wav DENOISED.wav OUT.png
"""
import argparse
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy.io import wavfile  # noqa: E402
from scipy.signal import stft  # noqa: E402


def load(path):
    rate, x = wavfile.read(path)
    if x.ndim > 1:
        x = x[:, 0]
    scale = 32768.0 if x.dtype == np.int16 else 1.0
    return rate, x.astype(np.float64) / scale


def level_db(x, rate):
    # 32 ms frames, 8 ms apart: fine enough in time to show the gaps between words.
    n = int(round(0.032 * rate))
    f, t, z = stft(x, fs=rate, nperseg=n, noverlap=n - n // 4, window="hann")
    return f, t, 20 * np.log10(np.abs(z) + 1e-9)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("noisy")
    ap.add_argument("denoised")
    ap.add_argument("png")
    a = ap.parse_args()

    panels = []
    for title, path in (("before (noisy input)", a.noisy), ("after (audiodenoise)", a.denoised)):
        rate, x = load(path)
        panels.append((title, rate, x) + level_db(x, rate))
    top = max(p[-1].max() for p in panels)

    fig, axes = plt.subplots(2, 1, figsize=(10, 6.5), sharex=True, sharey=True, constrained_layout=True)
    for ax, (title, rate, x, f, t, db) in zip(axes, panels):
        rms = 20 * np.log10(np.sqrt(np.mean(x ** 2)) + 1e-12)
        mesh = ax.pcolormesh(t, f / 1000, db, vmin=top - 80, vmax=top, cmap="magma", shading="auto")
        ax.set_title(f"{title}: {len(x) / rate:.1f} s at {rate} Hz, level {rms:.1f} dBFS")
        ax.set_ylabel("kHz")
    axes[-1].set_xlabel("seconds")
    fig.colorbar(mesh, ax=axes, label="dB")
    fig.savefig(a.png, dpi=110)
    print(f"spectrogram: wrote {a.png}")


if __name__ == "__main__":
    sys.exit(main())
