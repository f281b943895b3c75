#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes the speech and noise file lists that featgen reads, one per split.

The split itself lives in bench/quality/datasplit.py so that training and evaluation
can never disagree on which speakers and noises are held out.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench", "quality"))
import datasplit  # noqa: E402


def write_list(path, entries, speech, data_dir):
    # Paths relative to the data folder, which featgen is given on its own command line.
    with open(path, "w") as f:
        for e in entries:
            label = e.speaker if speech else e.category
            f.write(f"{os.path.relpath(e.path, data_dir)}\t{label}\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--data", default=datasplit.DEFAULT_DATA_DIR)
    ap.add_argument("--out", default=os.path.join(HERE, "cache", "lists"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    parts = datasplit.split(args.data)
    for name, entries in parts.items():
        write_list(os.path.join(args.out, name + ".tsv"), entries, name.endswith("speech"), args.data)
        spk = {e.speaker for e in entries if e.speaker}
        extra = f", {len(spk)} speakers" if spk else ""
        print(f"{name}: {len(entries)} files, {sum(e.seconds for e in entries) / 60:.1f} min{extra}")


if __name__ == "__main__":
    main()
