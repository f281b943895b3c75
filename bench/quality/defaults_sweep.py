#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The measurement behind the controls' defaults: our tool at each low-band floor and
attenuation limit, on the held-out set at 16 kHz (PESQ-WB) and through the 8 kHz path
(PESQ-NB), one run_quality.py run per setting, then one table and each setting against the
defaults in force (include/audiodenoise_stream.h), paired over the clips.

    defaults_sweep.py [--model FILE] [--ours build/tools/audiodenoise] [--out DIR]
                      [--floors 0 0.025 0.05 0.1] [--limits none 25 35] [--rates 16000 8000]
                      [--noises recorded|hard]

Runs that are already in --out are reused (delete the folder after a change of model or
build). Choose on PESQ first and STOI second; change the two lines in the header.
"""

import argparse
import json
import math
import os
import re
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def header_defaults():
    with open(os.path.join(ROOT, "include", "audiodenoise_stream.h")) as f:
        text = f.read()
    value = {}
    for name in ("LOW_BAND_FLOOR", "ATTENUATION_LIMIT_DB"):
        v = re.search(rf"^#define ADN_DEFAULT_{name} +(\S+)$", text, re.M).group(1).rstrip("f")
        value[name] = "none" if v == "INFINITY" else f"{float(v):g}"
    return value["LOW_BAND_FLOOR"], value["ATTENUATION_LIMIT_DB"]


def run(a, rate, floor, limit):
    out = os.path.join(a.out, f"{a.noises}-{rate}-floor{floor}-limit{limit}")
    if not os.path.exists(os.path.join(out, "results.json")):
        cmd = [sys.executable, os.path.join(HERE, "run_quality.py"), "--ours", a.ours, "--out", out,
               "--rate", str(rate), "--noises", a.noises, "--no-baseline", "--no-inverted",
               "--pesq-jobs", str(a.pesq_jobs), "--mask", repr(1.0 - float(floor))]
        if a.model:
            cmd += ["--model", a.model]
        if limit != "none":
            cmd += ["--attenuation-limit", limit]
        print("running", " ".join(cmd[2:]), file=sys.stderr)
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(out, "results.json")) as f:
        r = json.load(f)
    clips = {c["id"]: c for c in r["per_clip"]["ours"] if c["condition"] != "clean"}
    return r["summary"]["ours"], clips


def paired(a, b, key, rng):
    d = np.array([a[i][key] - b[i][key] for i in a
                  if i in b and a[i].get(key) is not None and b[i].get(key) is not None
                  and not (math.isnan(a[i][key]) or math.isnan(b[i][key]))])
    if len(d) == 0:
        return "–"
    boot = [rng.choice(d, len(d)).mean() for _ in range(2000)]
    lo, hi = np.percentile(boot, [2.5, 97.5])
    return f"{d.mean():+.4f} [{lo:+.4f}, {hi:+.4f}]"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ours", default=os.path.join(ROOT, "build", "tools", "audiodenoise"))
    ap.add_argument("--model", help="model file handed to the tool")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "out", "defaults"))
    ap.add_argument("--floors", nargs="+", default=["0", "0.025", "0.05", "0.1"])
    ap.add_argument("--limits", nargs="+", default=["none", "25", "35"])
    ap.add_argument("--rates", nargs="+", type=int, default=[16000, 8000])
    ap.add_argument("--noises", choices=["recorded", "hard"], default="recorded")
    ap.add_argument("--pesq-jobs", type=int, default=4)
    a = ap.parse_args()
    a.ours = os.path.abspath(a.ours)
    rng = np.random.default_rng(2026)
    floor0, limit0 = header_defaults()
    settings = [(f, l) for f in a.floors for l in a.limits]
    if (floor0, limit0) not in settings:
        settings.append((floor0, limit0))
    for rate in a.rates:
        scale = "PESQ-WB" if rate >= 16000 else "PESQ-NB raw"
        results = {s: run(a, rate, *s) for s in settings}
        base = results[(floor0, limit0)][1]
        print(f"\n{a.noises} noises, {rate} Hz; against the defaults in force (floor {floor0}, limit {limit0}), "
              "paired over the clips, mean [95 % bootstrap interval]:\n")
        print(f"| floor | limit | {scale} 0 / 5 / 10 / 15 dB | all | clean | STOI all | segSNR | "
              "PESQ against the defaults | STOI against the defaults |")
        print("|---|---|---|---:|---:|---:|---:|---|---|")
        for (floor, limit), (s, clips) in results.items():
            snrs = " / ".join(f"{s.get(f'pesq@{c}', float('nan')):.3f}" for c in (0, 5, 10, 15))
            mark = "**" if (floor, limit) == (floor0, limit0) else ""
            print(f"| {mark}{floor}{mark} | {mark}{limit}{mark} | {snrs} | {s.get('pesq@all', float('nan')):.3f} | "
                  f"{s.get('pesq@clean', float('nan')):.3f} | {s['stoi@all']:.4f} | {s['segsnr@all']:.2f} | "
                  f"{paired(clips, base, 'pesq', rng)} | {paired(clips, base, 'stoi', rng)} |")


if __name__ == "__main__":
    main()
