#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Paired comparison of ours against one peer, clip by clip, from a run's results.json.

    /usr/bin/python3 bench/compare/paired.py bench/out/compare/results.json [--peer rnnoise] [--metric pesq]

For each input SNR: the number of clips, the mean of (ours - peer), the share of clips on
which ours scores higher, and the two-sided p-value of a paired t-test on the differences
(how likely a mean difference this large is when the two systems are in truth level).
"""

import argparse
import json
import sys

import numpy as np
from scipy import stats


def paired_rows(per_clip, peer, metric):
    peer_by_id = {c["id"]: c for c in per_clip[peer]}
    by_condition = {}
    for clip in per_clip["ours"]:
        other = peer_by_id.get(clip["id"])
        if clip["condition"] == "clean" or other is None:
            continue
        # A clip PESQ could not score (or a run without it) has no pair.
        if not np.isfinite(clip.get(metric, np.nan)) or not np.isfinite(other.get(metric, np.nan)):
            continue
        by_condition.setdefault(str(clip["condition"]), []).append(clip[metric] - other[metric])
    rows = []
    for condition in sorted(by_condition, key=float):
        d = np.array(by_condition[condition])
        p = float(stats.ttest_1samp(d, 0.0).pvalue) if len(d) > 1 else float("nan")
        rows.append((condition, len(d), float(d.mean()), float(np.mean(d > 0)), p))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("results", help="results.json written by run_compare.py")
    ap.add_argument("--peer", default="rnnoise", help="system to compare with (a key of per_clip)")
    ap.add_argument("--metric", default="stoi", choices=["pesq", "stoi", "si_sdr", "segsnr"])
    args = ap.parse_args()
    with open(args.results) as f:
        per_clip = json.load(f)["per_clip"]
    for name in ("ours", args.peer):
        if not per_clip.get(name):
            print(f"paired: {args.results} has no clips of {name}", file=sys.stderr)
            return 1
    print(f"| SNR dB | clips | mean ours − {args.peer} ({args.metric}) | ours higher | p (paired t) |")
    print("|---:|---:|---:|---:|---:|")
    for condition, n, mean, share, p in paired_rows(per_clip, args.peer, args.metric):
        print(f"| {condition} | {n} | {mean:+.4f} | {share * 100:.0f} % | {p:.2g} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
