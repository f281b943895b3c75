#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""How the plugins' attenuation limit trades noise removal against speech: the measurement
behind its default.

Builds (or reuses) a held-out set of validation speakers in validation noises at loud-noise
SNRs, denoises every clip through the streaming API at each limit (plugin_reference, the
same code the plugins run), and prints per limit: STOI, SI-SDR, the attenuation in the
speech pauses (overall, and the deepest 5 % of 20 ms pause frames), how much that
attenuation jumps from one pause frame to the next (the residual noise pumping), and the
speech lost in the speech-dominated bins (all third-octave bands pooled, and the worst band).

    attenuation_default.py PLUGIN_REFERENCE [WORK_DIR] [--per-condition 24] [--snrs 0 5]
"""

import argparse
import csv
import os
import subprocess
import sys

import numpy as np
import soundfile as sf

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "bench", "quality"))
import make_testset  # noqa: E402
import metrics  # noqa: E402

LIMITS = ["6", "12", "18", "25", "35", "50", "75", "100", "none"]


def pause_frames(clean, noisy, processed, fs):
    """Per-frame attenuation (dB) over the pause frames of metrics.pause_attenuation, and
    the mean jump between neighbouring pause frames."""
    s, x, y = (np.asarray(v, dtype=np.float64) for v in (clean, noisy, processed))
    n = int(round(metrics.PAUSE_FRAME_S * fs))
    count = len(s) // n
    es, ex, ey = (np.sum(v[:count * n].reshape(count, n) ** 2, axis=1) for v in (s, x, y))
    pause = es <= es.max() * 10.0 ** (-metrics.PAUSE_BELOW_PEAK_DB / 10.0)
    att = 10 * np.log10(np.maximum(ex, 1e-20) / np.maximum(ey, 1e-20))
    both = pause[1:] & pause[:-1]
    jumps = np.abs(np.diff(att))[both]
    return att[pause], jumps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("reference")
    ap.add_argument("work", nargs="?", default="/tmp/audiodenoise-attenuation")
    ap.add_argument("--per-condition", type=int, default=24)
    ap.add_argument("--snrs", type=int, nargs="+", default=[0, 5])
    ap.add_argument("--noises", choices=["recorded", "hard"], default="recorded")
    a = ap.parse_args()
    testset = os.path.join(a.work, f"testset-{a.noises}")
    tsv = make_testset.make(testset, a.per_condition, snrs=a.snrs, noises=a.noises)
    with open(tsv) as f:
        rows = [r for r in csv.DictReader(f, delimiter="\t") if r["condition"] != make_testset.CLEAN]
    print(f"{len(rows)} clips, SNR {' / '.join(map(str, a.snrs))} dB, {a.noises} noises")
    print("| limit dB | STOI | SI-SDR dB | pause attenuation dB | deepest 5 % dB | pumping dB/frame | "
          "speech change dB (all bands) | worst band dB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for limit in LIMITS:
        out_dir = os.path.join(a.work, f"out-{a.noises}-{limit}")
        os.makedirs(out_dir, exist_ok=True)
        scores, sums, atts, jumps = [], [], [], []
        for r in rows:
            noisy = os.path.join(testset, "noisy", r["id"] + ".wav")
            clean = os.path.join(testset, "clean", r["id"] + ".wav")
            out = os.path.join(out_dir, r["id"] + ".wav")
            if not os.path.exists(out):
                argv = [a.reference, "process", noisy, out, "--float"]
                if limit != "none":
                    argv += ["--limit", limit]
                subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            s, fs = sf.read(clean)
            x, _ = sf.read(noisy)
            y, _ = sf.read(out)
            sc = metrics.score(s, y, fs, noisy=x)
            att, jump = pause_frames(s, x, metrics.shift(y, sc["lag"], len(s)), fs)
            atts.append(att)
            jumps.append(jump)
            scores.append(sc)
            sums.append((np.array(sc["speech_ref"]), np.array(sc["speech_out"]), np.array(sc["speech_bins"])))
        change = metrics.speech_band_change(sums)
        pooled = 10 * np.log10(sum(np.sum(t[1]) for t in sums) / sum(np.sum(t[0]) for t in sums))
        mean = lambda k: float(np.nanmean([sc[k] for sc in scores]))  # noqa: E731
        deep = np.percentile(np.concatenate(atts), 95)
        pump = np.mean(np.concatenate(jumps))
        print(f"| {limit} | {mean('stoi'):.3f} | {mean('si_sdr'):.2f} | {mean('pause_atten'):.1f} | {deep:.1f} | "
              f"{pump:.2f} | {pooled:+.2f} | {np.nanmin(change):+.2f} |")


if __name__ == "__main__":
    main()
