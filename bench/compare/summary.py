#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""One compact markdown table from several comparison runs (results.json of run_compare.py
or run_quality.py): per system, PESQ (wideband, or the raw narrowband MOS of an 8 kHz run)
at each input SNR and on clean speech, STOI, SI-SDR, segmental SNR, the noise attenuation in
speech pauses (of the noise alone where the phase-inverted runs were made, of the noise with
the speech error, and the drop in level), in the noise-dominated bins during speech, and the
worst speech-band change
at each input SNR, and the clean ΔSTOI.

    summary.py LABEL=bench/out/compare/results.json [LABEL=...] [--systems ours rnnoise]

A LABEL names the run (set and rate, or the model); the systems of every run are listed
under it in the order given.
"""

import argparse
import json
import sys

SNRS = ("0", "5", "10", "15")
NAMES = {"unprocessed": "noisy input", "ours": "ours", "rnnoise": "RNNoise 0.2", "speexdsp": "SpeexDSP",
         "webrtc": "WebRTC NS", "ideal-band": "ideal band gains", "ideal-bin": "ideal bin gains",
         "ideal-band-bin3k": "ideal band + bin gains below 3 kHz",
         "ideal-band-wiener": "ideal band Wiener gains"}


def row(label, name, r):
    def series(key, fmt):
        return " / ".join(fmt.format(r[f"{key}@{c}"]) if f"{key}@{c}" in r else "–" for c in SNRS)

    clean_pesq = "{:.3f}".format(r["pesq@clean"]) if "pesq@clean" in r else "–"
    return (f"| {label} | {NAMES.get(name, name)} | {series('pesq', '{:.3f}')} | {clean_pesq} | {series('stoi', '{:.3f}')} | {series('si_sdr', '{:.2f}')} | "
            f"{series('segsnr', '{:.2f}')} | {series('pause_noise_left', '{:.1f}')} | {series('noise_bins_left', '{:.1f}')} | {series('pause_noise', '{:.1f}')} | {series('pause_atten', '{:.1f}')} | {series('speech_worst', '{:+.1f}')} | "
            + ("{:+.4f}".format(r["clean_stoi_change"]) if "clean_stoi_change" in r else "–") + " |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("runs", nargs="+", help="LABEL=results.json")
    ap.add_argument("--systems", nargs="+", default=["ours", "rnnoise"])
    a = ap.parse_args()
    print("| run | system | PESQ 0 / 5 / 10 / 15 dB | clean PESQ | STOI 0 / 5 / 10 / 15 dB | SI-SDR dB | segSNR dB | pause noise alone dB | "
          "noise bins in speech dB | pause noise with speech error dB | pause level drop dB | worst speech band dB | "
          "clean ΔSTOI |")
    print("|---|---|---|---:|---|---|---|---|---|---|---|---|---:|")
    for run in a.runs:
        label, _, path = run.partition("=")
        if not path:
            sys.exit(f"summary: {run}: expected LABEL=results.json")
        with open(path) as f:
            summary = json.load(f)["summary"]
        for name in a.systems:
            if summary.get(name):
                print(row(label, name, summary[name]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
