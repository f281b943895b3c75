#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Scores training checkpoints on the held-out set without building the library: each clip
goes through the engine's transform in numpy (bench/quality/ideal_gains.py: the same window,
FFT, hop and band table; band energies equal the engine's), the checkpoint's network in
PyTorch, its gains (the bin head's below 3 kHz when the network has one) and the inverse
transform. PESQ (wideband at 16 kHz, narrowband through an 8 kHz round trip) when the
measuring tool is found ($PESQ, or ../shared/tools/pesq beside the repository), and STOI.
For choosing checkpoints; the shipped figures come from the real chain (bench/quality).

    eval_pesq.py CKPT [CKPT ...] [--rate 16000|8000] [--band-only] [--jobs 4]
"""

import argparse
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "bench", "quality"))
import ideal_gains as ig  # noqa: E402
import make_testset  # noqa: E402
import metrics  # noqa: E402
from model import LOG_EPS, DenoiseNet  # noqa: E402


def find_pesq():
    for p in (os.environ.get("PESQ"), os.path.join(ROOT, "..", "shared", "tools", "pesq")):
        if p and os.access(p, os.X_OK):
            return os.path.abspath(p)
    return None


TWEAK = {"power": 1.0, "floor": 0.0}


def enhance(net, x, band_only=False):
    """x at 16 kHz through the network: the denoised signal, same length."""
    spectrum = ig.stft(x)
    power = np.abs(spectrum) ** 2
    power[:, 0] += power[:, -1]  # the engine packs DC and Nyquist into one pair
    energies = power @ ig._WEIGHTS
    # Frame 0 of the padded transform holds nothing: the engine's first frame is frame 1.
    log_e = torch.from_numpy(np.log10(energies[1:] + LOG_EPS).astype(np.float32))[None]
    log_b = None
    if net.bins and not band_only:
        log_b = torch.from_numpy(np.log10(power[1:, :net.bins] + LOG_EPS).astype(np.float32))[None]
    with torch.no_grad():
        band, bins, prob, _ = net.forward_heads(log_e, log_b)
    g = np.ones_like(power)
    g[1:] = band[0].numpy().astype(np.float64) @ ig._WEIGHTS.T
    if bins is not None:
        g[1:, :net.bins] = bins[0].numpy()
    g[:, -1] = g[:, 0]
    g = np.minimum(g, 1.0) ** TWEAK["power"]
    g = TWEAK["floor"] + (1.0 - TWEAK["floor"]) * g
    y = ig.istft(g * spectrum, len(x))
    return y, None if prob is None else prob[0].numpy()


def _job(args):
    ckpt, rows, rate, band_only, out_dir, tweak = args
    TWEAK.update(tweak)
    torch.set_num_threads(1)
    net = DenoiseNet.from_state(torch.load(ckpt)["model"]).eval()
    pairs = []
    for r in rows:
        s, fs = sf.read(r["clean"], dtype="float64")
        x, _ = sf.read(r["noisy"], dtype="float64")
        if rate != fs:
            s8, x8 = metrics.resample(s, fs, rate), metrics.resample(x, fs, rate)
            y = metrics.resample(enhance(net, metrics.resample(x8, rate, fs), band_only)[0], fs, rate)[:len(x8)]
            s, x = s8, x8
        else:
            y, prob = enhance(net, x, band_only)
            if prob is not None:
                # Frame t of the network covers the hop x[160 t : 160 (t + 1)] as its newest
                # samples, and its window is centred on the start of hop t - 1: the runtime
                # reports frame t's answer with that hop of the output (adn_speech_probability),
                # so that is the hop it is scored on. The label: the hop of the clean speech
                # within 30 dB of the clip's loudest hop (model.hop_speech_labels' rule).
                hops = min(len(s) // ig.HOP, len(prob) - 1)
                e = np.array([np.sum(s[i * ig.HOP:(i + 1) * ig.HOP] ** 2) for i in range(hops)])
                label = e > e.max() * 1e-3 if e.max() > 0 else np.zeros(hops, bool)
                r = dict(r)
                r["_vad"] = float(np.mean((prob[1:hops + 1] > 0.5) == label))
        clean_path = os.path.join(out_dir, r["id"] + "_clean.wav")
        out_path = os.path.join(out_dir, r["id"] + "_out.wav")
        sf.write(clean_path, s, rate, subtype="FLOAT")
        sf.write(out_path, np.clip(y, -1, 1), rate, subtype="FLOAT")
        pairs.append((r, clean_path, out_path, metrics.stoi(s, y, rate)))
    return pairs


def pesq_scores(tool, pairs, wideband, jobs):
    def run(chunk):
        with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as f:
            for _, c, o, _ in chunk:
                f.write(f"{c}\t{o}\n")
        res = subprocess.run([tool] + (["--wb"] if wideband else []) + ["--list", f.name], capture_output=True,
                             text=True)
        os.unlink(f.name)
        scores = {}
        for line in res.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 3:
                # wideband: MOS-LQO; narrowband: the raw P.862 MOS after the MOS-LQO
                scores[parts[1]] = float(parts[2] if wideband or len(parts) < 4 else parts[3])
        return scores

    chunks = [pairs[i::jobs] for i in range(jobs)]
    from concurrent.futures import ThreadPoolExecutor
    out = {}
    with ThreadPoolExecutor(jobs) as ex:
        for d in ex.map(run, chunks):
            out.update(d)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--testset", default="/tmp/adn-testset-model")
    ap.add_argument("--per-condition", type=int, default=20)
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--noises", choices=["recorded", "hard"], default="recorded")
    ap.add_argument("--rate", type=int, default=16000, choices=[8000, 16000])
    ap.add_argument("--band-only", action="store_true", help="band gains only, the bin head left out")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--power", type=float, default=1.0, help="gains raised to this power (a trial)")
    ap.add_argument("--floor", type=float, default=0.0, help="no gain below this (a trial)")
    a = ap.parse_args()
    make_testset.make(a.testset, per_condition=a.per_condition, seed=a.seed, noises=a.noises)
    rows = make_testset.read_testset(a.testset)
    tool = find_pesq()
    if tool is None:
        print("eval_pesq: no PESQ tool ($PESQ or ../shared/tools/pesq): STOI only", file=sys.stderr)
    conds = sorted({r["condition"] for r in rows}, key=lambda c: (c != "clean", c))
    for ckpt in a.checkpoints:
        with tempfile.TemporaryDirectory() as out_dir:
            chunks = [rows[i::a.jobs] for i in range(a.jobs)]
            with ProcessPoolExecutor(a.jobs) as ex:
                pairs = [p for part in ex.map(_job, [(ckpt, c, a.rate, a.band_only, out_dir, {"power": a.power, "floor": a.floor})
                                                 for c in chunks])
                         for p in part]
            scores = pesq_scores(tool, pairs, a.rate == 16000, a.jobs) if tool else {}
        line = [os.path.basename(os.path.dirname(ckpt)) + "/" + os.path.basename(ckpt)]
        for cond in conds:
            sel = [p for p in pairs if p[0]["condition"] == cond]
            pq = [scores[o] for _, _, o, _ in sel if o in scores]
            st = np.mean([p[3] for p in sel])
            vad = [p[0]["_vad"] for p in sel if "_vad" in p[0]]
            line.append(f"{cond}: {np.mean(pq) if pq else float('nan'):.3f}/{st:.3f}" +
                        (f"/vad {np.mean(vad):.3f}" if vad else ""))
        allp = [scores[p[2]] for p in pairs if p[2] in scores and p[0]["condition"] != "clean"]
        print(f"{'  '.join(line)}  | noisy mean PESQ {np.mean(allp) if allp else float('nan'):.3f}", flush=True)


if __name__ == "__main__":
    main()
