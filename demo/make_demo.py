#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Builds demo/noisy_demo.wav: one read sentence in running-tap noise, 16 kHz mono 16-bit.

Only rows of the data folder's MANIFEST.tsv whose licence allows redistribution are used
(public domain and CC-BY); the script refuses any other row. Run from anywhere:
    /usr/bin/python3 demo/make_demo.py [--data /work/shared/data]
"""
import argparse
import csv
import os
import sys

import numpy as np
import soundfile as sf

RATE = 16000
SPEECH = "speech/librivox_sense_and_sensibility_01_austen_64kb-0870.flac"
NOISE = "noise/speechcommands_running_tap.flac"
NOISE_OFFSET_S = 7.0   # a stretch of the recording without level jumps
LEAD_IN_S = 0.6        # noise alone before the speech starts
TAIL_S = 0.4
SNR_DB = 5.0
SPEECH_RMS_DBFS = -24.0
FADE_S = 0.02
ALLOWED = ("public domain", "cc0", "cc-by")
REFUSED = ("not stated", "no licence", "verify", "pixabay")
REFUSED_PREFIXES = ("moodist_", "noisex92_", "noice_")  # training-only collections


def licence_of(data, rel):
    with open(os.path.join(data, "MANIFEST.tsv"), newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            if row["file"] == rel:
                return row["licence"]
    sys.exit(f"make_demo: {rel} is not in MANIFEST.tsv")


def load(data, rel):
    lic = licence_of(data, rel)
    low = lic.lower()
    if (not any(k in low for k in ALLOWED) or any(k in low for k in REFUSED)
            or os.path.basename(rel).startswith(REFUSED_PREFIXES)):
        sys.exit(f"make_demo: {rel} has licence {lic!r}, which does not allow a demo clip")
    x, rate = sf.read(os.path.join(data, rel), dtype="float64")
    if rate != RATE or x.ndim != 1:
        sys.exit(f"make_demo: {rel} is not {RATE} Hz mono")
    return x, lic


def active_rms(x, frame=320):
    # Level over the frames that carry speech, so the pauses do not lower the SNR figure.
    frames = x[: len(x) // frame * frame].reshape(-1, frame)
    e = (frames ** 2).mean(axis=1)
    loud = e[e > e.max() * 10 ** (-40 / 10)]
    return float(np.sqrt(loud.mean()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default="/work/shared/data")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "noisy_demo.wav"))
    a = ap.parse_args()

    speech, speech_lic = load(a.data, SPEECH)
    noise, noise_lic = load(a.data, NOISE)
    lead, tail = int(LEAD_IN_S * RATE), int(TAIL_S * RATE)
    n = lead + len(speech) + tail
    start = int(NOISE_OFFSET_S * RATE)
    noise = noise[start:start + n]
    if len(noise) < n:
        sys.exit("make_demo: the noise recording is too short")

    speech = speech * (10 ** (SPEECH_RMS_DBFS / 20) / active_rms(speech))
    clean = np.zeros(n)
    clean[lead:lead + len(speech)] = speech
    noise_rms = np.sqrt((noise ** 2).mean())
    noise = noise * (active_rms(speech) / noise_rms / 10 ** (SNR_DB / 20))
    mix = clean + noise
    fade = int(FADE_S * RATE)
    ramp = np.linspace(0.0, 1.0, fade)
    mix[:fade] *= ramp
    mix[-fade:] *= ramp[::-1]
    peak = np.abs(mix).max()
    if peak > 0.95:
        mix *= 0.95 / peak
    pcm = np.clip(np.round(mix * 32768), -32768, 32767).astype(np.int16)
    sf.write(a.out, pcm, RATE, subtype="PCM_16")
    print(f"make_demo: wrote {a.out} ({n / RATE:.2f} s, speech {SPEECH} [{speech_lic}], "
          f"noise {NOISE} [{noise_lic}] at {SNR_DB:g} dB SNR)")


if __name__ == "__main__":
    main()
