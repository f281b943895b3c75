#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Reverberant copy of a held-out test set (bench/quality/make_testset.py layout).

    /usr/bin/python3 training/reverb_testset.py /tmp/audiodenoise-testset /tmp/audiodenoise-testset-rev
    bench/compare/run_compare.py --testset /tmp/audiodenoise-testset-rev ...

Every clip's speech goes through a synthetic room of its own, drawn as featgen draws them
(direct sound, then one randomly signed impulse per 0.5 ms from 2 ms on, decaying 60 dB in
RT60 = 0.3-0.8 s, cut at -50 dB, scaled to a direct-to-reverberant ratio of -3 to +6 dB).
The reference becomes the direct sound with the reflections of the first 50 ms; the noisy
input the whole reverberant speech plus the clip's own noise (noisy - clean of the source).
Clean-condition clips are reverberant speech alone. Seeded: the copy is the same every time.
"""

import os
import shutil
import sys

import numpy as np
import soundfile as sf
from scipy.signal import fftconvolve


def room(rng, fs):
    """(early, full) impulse responses of one synthetic room."""
    rt60, drr_db = rng.uniform(0.3, 0.8), rng.uniform(-3, 6)
    n = int(rt60 * 50 / 60 * fs)
    h = np.zeros(n)
    h[0] = 1.0
    cell = fs / 2000
    c = 0.002 * fs
    while c < n - cell:
        d = int(c + rng.uniform() * cell)
        h[d] = 10 ** (-3 * d / (rt60 * fs)) * rng.choice([-1.0, 1.0])
        c += cell
    tail = h[1:]
    h[1:] *= np.sqrt(10 ** (-drr_db / 10) / np.sum(tail * tail))
    early = h.copy()
    early[int(0.05 * fs):] = 0.0
    return early, h


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, dst = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(5)
    os.makedirs(os.path.join(dst, "clean"), exist_ok=True)
    os.makedirs(os.path.join(dst, "noisy"), exist_ok=True)
    for name in ("testset.tsv", "settings.json"):
        shutil.copy(os.path.join(src, name), dst)
    for name in sorted(os.listdir(os.path.join(src, "clean"))):
        s, fs = sf.read(os.path.join(src, "clean", name))
        early, full = room(rng, fs)
        sf.write(os.path.join(dst, "clean", name), fftconvolve(s, early)[:len(s)], fs, subtype="FLOAT")
        noisy = os.path.join(src, "noisy", name)
        if os.path.exists(noisy):
            x, _ = sf.read(noisy)
            y = np.clip(fftconvolve(s, full)[:len(s)] + (x - s), -1.0, 32767 / 32768)
            sf.write(os.path.join(dst, "noisy", name), y, fs, subtype="PCM_16")


if __name__ == "__main__":
    main()
