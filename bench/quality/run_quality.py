#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Scores our denoiser (any model) on the held-out set against the unprocessed input.

    run_quality.py --model FILE [--ours build/tools/audiodenoise] [--out DIR]

Makes the test set if needed, runs the command-line denoiser over every clip,
prints the markdown table and writes results.md / results.json into --out.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import evaluate  # noqa: E402
import make_testset  # noqa: E402
import pesq  # noqa: E402


def ours_options(a):
    return (["--quiet"] + (["--model", a.model] if a.model else []) + (["--mask", a.mask] if a.mask else [])
            + (["--low-band-floor", a.low_band_floor] if a.low_band_floor else [])
            + (["--attenuation-limit", a.attenuation_limit] if a.attenuation_limit else [])
            + (["--band-gains"] if a.band_gains else []))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ours", default=os.path.join(ROOT, "build", "tools", "audiodenoise"),
                    help="our command-line denoiser (IN.wav OUT.wav [--model FILE])")
    ap.add_argument("--model", help="model file handed to it as --model")
    ap.add_argument("--mask", help="mask value handed to it as --mask")
    ap.add_argument("--low-band-floor", help="low-band floor handed to ours as --low-band-floor (--mask V is 1-V)")
    ap.add_argument("--attenuation-limit", help="attenuation limit in dB handed to ours as --attenuation-limit")
    ap.add_argument("--testset", help="test-set folder (made if needed; default "
                    f"{make_testset.DEFAULT_OUT}, with -hard for --noises hard)")
    ap.add_argument("--noises", choices=["recorded", "hard"], default="recorded",
                    help="hard: vehicle, train and station rumble and babble (make_testset.py)")
    ap.add_argument("--per-condition", type=int, default=20)
    ap.add_argument("--seed", type=int, default=2026, help="seed of the test set (another seed: another draw of clips)")
    ap.add_argument("--rate", type=int, default=16000, choices=[8000, 16000, 32000, 48000],
                    help="host rate the systems are fed at (the clips are resampled to it)")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "out", "quality"))
    ap.add_argument("--no-baseline", action="store_true", help="skip the unprocessed row")
    ap.add_argument("--no-inverted", action="store_true",
                    help="skip the second run on the clips with the noise's sign turned (noise-alone measures)")
    ap.add_argument("--band-gains", action="store_true", help="hand ours --band-gains (no per-bin refinement)")
    ap.add_argument("--no-pesq", action="store_true",
                    help="leave PESQ out (it is scored when its program is found: $PESQ, else ../shared/tools/pesq)")
    ap.add_argument("--pesq-jobs", type=int, default=pesq.JOBS, help="PESQ processes run at once")
    a = ap.parse_args()

    if a.testset is None:
        a.testset = make_testset.DEFAULT_OUT + ("-hard" if a.noises == "hard" else "")
    make_testset.make(a.testset, per_condition=a.per_condition, seed=a.seed, noises=a.noises)
    rows = evaluate.at_rate(make_testset.read_testset(a.testset), a.testset, a.rate)
    os.makedirs(a.out, exist_ok=True)
    ours = evaluate.FileCommand("ours", os.path.abspath(a.ours), ours_options(a))
    if not ours.available:
        sys.exit(f"run_quality: {ours.why_missing}")
    systems = ([] if a.no_baseline else [evaluate.Unprocessed()]) + [ours]
    results, conditions, details = evaluate.evaluate(systems, rows, a.out, log=lambda m: print(m, file=sys.stderr),
                                                     inverted=not a.no_inverted,
                                                     pesq=None if a.no_pesq else pesq.Pesq(jobs=a.pesq_jobs))
    label = "ours" + (f" ({os.path.basename(a.model)})" if a.model else "")
    table = evaluate.markdown_table(results, conditions, {"ours": label})
    by_noise = evaluate.per_noise_table(details, {"ours": label})
    selective = evaluate.selectivity_table(results, conditions, a.rate, {"ours": label})
    if selective:
        table += "\n\n" + selective
    print(table)
    if by_noise:
        print("\nChange against the unprocessed input, per noise (all SNRs):\n\n" + by_noise)
    with open(os.path.join(a.out, "results.md"), "w") as f:
        f.write(f"model: {a.model or '(default)'}, host rate {a.rate} Hz\n\n{table}\n")
        if by_noise:
            f.write("\nChange against the unprocessed input, per noise (all SNRs):\n\n" + by_noise + "\n")


if __name__ == "__main__":
    main()
