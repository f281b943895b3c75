# SPDX-License-Identifier: BSD-3-Clause
"""Train/validation split of the shared audio folder, shared by training and evaluation.

Speech is split by speaker, never by file: vcc2016_TF2 and vcc2016_TM3 are held
out, and so is every tenth of the remaining speakers in id order (the 10th,
20th, ... counting from 1).  Noise is split by file: every eighth file in name
order (the 8th, 16th, ...) is held out.  Training must use `train_*`, every
figure reported as a validation figure must use `validation_*`.
"""

import csv
import os
from dataclasses import dataclass

# The shared folder stands beside the repository (.../main and .../shared).
DEFAULT_DATA_DIR = os.environ.get(
    "AUDIODENOISE_DATA",
    os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
                 "shared", "data"))
FIXED_VALIDATION_SPEAKERS = ("vcc2016_TF2", "vcc2016_TM3")
SPEAKER_STRIDE = 10
NOISE_STRIDE = 8


@dataclass(frozen=True)
class Entry:
    path: str        # absolute path
    seconds: float
    speaker: str     # bare speaker id (sex tag removed); "" for noise
    category: str


def _bare_speaker(raw):
    """'vcc2016_SF1(F)' -> 'vcc2016_SF1'."""
    cut = raw.find("(")
    return (raw[:cut] if cut >= 0 else raw).strip()


def read_manifest(data_dir=DEFAULT_DATA_DIR):
    """Returns (speech entries, noise entries) from MANIFEST.tsv."""
    speech, noise = [], []
    with open(os.path.join(data_dir, "MANIFEST.tsv"), newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            e = Entry(os.path.join(data_dir, row["file"]), float(row["seconds"]),
                      _bare_speaker(row["speaker_id"]) if row["kind"] == "speech" else "",
                      row["category"])
            (speech if row["kind"] == "speech" else noise).append(e)
    return speech, noise


def validation_speaker_ids(speakers):
    """The held-out subset of the given speaker ids."""
    ids = sorted(set(speakers))
    fixed = [s for s in ids if s in FIXED_VALIDATION_SPEAKERS]
    others = [s for s in ids if s not in FIXED_VALIDATION_SPEAKERS]
    strided = others[SPEAKER_STRIDE - 1::SPEAKER_STRIDE]
    return set(fixed) | set(strided)


def validation_noise_names(names):
    """The held-out subset of the given noise file names (basenames)."""
    ordered = sorted(set(names))
    return set(ordered[NOISE_STRIDE - 1::NOISE_STRIDE])


def split(data_dir=DEFAULT_DATA_DIR):
    """Returns dict with train_speech, validation_speech, train_noise, validation_noise."""
    speech, noise = read_manifest(data_dir)
    val_spk = validation_speaker_ids(e.speaker for e in speech)
    val_noise = validation_noise_names(os.path.basename(e.path) for e in noise)
    return {
        "train_speech": [e for e in speech if e.speaker not in val_spk],
        "validation_speech": [e for e in speech if e.speaker in val_spk],
        "train_noise": [e for e in noise if os.path.basename(e.path) not in val_noise],
        "validation_noise": [e for e in noise if os.path.basename(e.path) in val_noise],
    }


if __name__ == "__main__":
    parts = split()
    for name, entries in parts.items():
        spk = {e.speaker for e in entries if e.speaker}
        minutes = sum(e.seconds for e in entries) / 60
        extra = f", {len(spk)} speakers" if spk else ""
        print(f"{name}: {len(entries)} files, {minutes:.1f} min{extra}")
