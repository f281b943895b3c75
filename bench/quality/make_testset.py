#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Builds the held-out test set: validation speakers in validation noises.

Each clip is one speaker's utterances (with short gaps) after a noise-only
lead-in, mixed with a stretch of one validation noise at a given SNR.  The SNR
is measured over the active speech samples against the noise over the whole
clip.  A "clean" condition (speech alone) checks that nothing is damaged.
Utterances that carry audible noise of their own (quietest 20 ms frame less
than 30 dB below the active level) are left out: a noisy reference would
count the removal of its noise as distortion.

    make_testset.py [OUT_DIR] [--per-condition 16] [--seed 2026] [--noises hard]

--noises hard draws the noise of each clip from the harder kinds instead: the
low-frequency, non-stationary rumble of vehicles (the car-cabin, road and factory
recordings of the validation noises, and rumble made here: a car's engine and road
noise, a train with its rail joints, a station hall with footsteps and voices) and
babble summed from six other validation speakers.

Writes OUT_DIR/noisy/<id>.wav, OUT_DIR/clean/<id>.wav (16 kHz mono 16-bit)
and OUT_DIR/testset.tsv.  Re-running with the same settings is a no-op.
"""

import argparse
import csv
import glob
import json
import os
import shutil
import sys

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datasplit  # noqa: E402

FS = 16000
DEFAULT_OUT = "/tmp/audiodenoise-testset"
DEFAULT_SNRS = (0, 5, 10, 15)
CLEAN = "clean"
FORMAT_VERSION = 2
HARD_RECORDINGS = ("car cabin", "urban", "industrial")   # validation noise categories kept for --noises hard
HARD_SYNTHETIC = ("car_rumble", "train_rumble", "station_hall", "babble6")
REFERENCE_FLOOR_DB = -30.0


def load(path):
    x, fs = sf.read(path, dtype="float64", always_2d=True)
    if fs != FS:
        raise ValueError(f"{path}: {fs} Hz, expected {FS}")
    return x[:, 0]


def _frame_energies(x, n=320):
    return np.mean(x[:len(x) // n * n].reshape(-1, n) ** 2, axis=1) + 1e-20


def active_rms(x):
    """RMS over 20 ms frames within 40 dB of the loudest one."""
    e = _frame_energies(x)
    return float(np.sqrt(np.mean(e[e > e.max() * 1e-4])))


def noise_floor_db(x):
    """Quietest 20 ms frame relative to the active level, in dB."""
    return float(10.0 * np.log10(np.min(_frame_energies(x))) - 20.0 * np.log10(active_rms(x)))


_floors = {}


def _floor_of(path):
    if path not in _floors:
        _floors[path] = noise_floor_db(load(path))
    return _floors[path]


def fade(x, n):
    ramp = np.linspace(0.0, 1.0, n)
    x[:n] *= ramp
    x[-n:] *= ramp[::-1]
    return x


def build_speech(rng, utterances, seconds):
    """One speaker's utterances in random order, joined by 0.1-0.6 s gaps,
    after a 0.5-1.0 s lead-in, cut to `seconds`."""
    total = int(seconds * FS)
    track = np.zeros(total)
    pos = int(rng.uniform(0.5, 1.0) * FS)
    used = []
    for k in rng.permutation(len(utterances)):
        if pos >= total - FS // 2:
            break
        u = load(utterances[k].path)
        take = min(len(u), total - pos)
        track[pos:pos + take] = fade(u[:take].copy(), 80)
        used.append(os.path.basename(utterances[k].path))
        pos += take + int(rng.uniform(0.1, 0.6) * FS)
    return track, used


def noise_stretch(rng, path, length):
    n = load(path)
    if len(n) < length:
        n = np.tile(n, length // len(n) + 1)
    start = int(rng.integers(0, len(n) - length + 1))
    return n[start:start + length].copy()


def _brown(rng, length, corner_hz):
    """Noise falling at 6 dB/octave above corner_hz (a leaky integrator of white noise)."""
    from scipy.signal import lfilter
    a = np.exp(-2 * np.pi * corner_hz / FS)
    return lfilter([1.0 - a], [1.0, -a], rng.standard_normal(length))


def _slow(rng, length, rate_hz, depth_db):
    """A smooth random level curve (in dB, about +-depth_db) changing at about rate_hz."""
    knots = max(2, int(length / FS * rate_hz) + 2)
    curve = rng.uniform(-depth_db, depth_db, knots)
    return np.interp(np.arange(length), np.linspace(0, length, knots), curve)


def _engine(rng, length, f_lo, f_hi, harmonics):
    """Harmonics of a slowly wandering engine frequency."""
    f0 = np.interp(np.arange(length), np.linspace(0, length, max(2, length // FS + 2)),
                   rng.uniform(f_lo, f_hi, max(2, length // FS + 2)))
    phase = 2 * np.pi * np.cumsum(f0) / FS
    return sum(rng.uniform(0.3, 1.0) / k * np.sin(k * phase + rng.uniform(0, 2 * np.pi)) for k in range(1, harmonics + 1))


def _bursts(rng, length, every_s, lo_hz, hi_hz, decay_s):
    """Decaying band-limited knocks at roughly every_s seconds (rail joints, footsteps)."""
    from scipy.signal import butter, sosfilt
    out = np.zeros(length)
    sos = butter(2, [lo_hz, hi_hz], btype="band", fs=FS, output="sos")
    tail = int(decay_s * 6 * FS)
    env = np.exp(-np.arange(tail) / (decay_s * FS))
    pos = int(rng.uniform(0, every_s) * FS)
    while pos < length:
        n = min(tail, length - pos)
        out[pos:pos + n] += rng.uniform(0.5, 1.0) * env[:n] * rng.standard_normal(n)
        pos += int(every_s * rng.uniform(0.6, 1.4) * FS)
    return sosfilt(sos, out)


def _unit(x):
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-12)


def babble(rng, length, talkers):
    """Sum of the talkers' speech (lists of utterance entries), each at the same active level."""
    out = np.zeros(length)
    for utterances in talkers:
        track, _ = build_speech(rng, utterances, length / FS + 2.0)
        start = FS + int(rng.integers(0, FS // 2))  # past the lead-in of at most a second
        out += track[start:start + length] / active_rms(track)
    return out


def synthetic_noise(kind, rng, length, talkers=()):
    """One of the rumbles of HARD_SYNTHETIC (unit RMS): low-frequency, non-stationary."""
    if kind == "car_rumble":
        x = _unit(_brown(rng, length, 40.0)) + 0.5 * _unit(_engine(rng, length, 25, 45, 4)) \
            + 0.15 * _unit(_brown(rng, length, 400.0))
        x *= 10 ** (_slow(rng, length, 0.3, 4.0) / 20)
    elif kind == "train_rumble":
        x = _unit(_brown(rng, length, 25.0)) + 0.3 * _unit(_engine(rng, length, 40, 70, 3)) \
            + 0.8 * _unit(_bursts(rng, length, 0.9, 80, 900, 0.04))
        x *= 10 ** (_slow(rng, length, 0.2, 6.0) / 20)
    elif kind == "station_hall":
        x = _unit(_brown(rng, length, 60.0)) + 0.5 * _unit(_bursts(rng, length, 0.45, 150, 2500, 0.02))
        if talkers:
            x = x + 0.5 * _unit(babble(rng, length, talkers))
        x *= 10 ** (_slow(rng, length, 0.15, 5.0) / 20)
    elif kind == "babble6":
        x = babble(rng, length, talkers)
    else:
        raise ValueError(f"unknown synthetic noise {kind}")
    return _unit(x)


def to_int16(x):
    return np.clip(np.round(x * 32768.0), -32768, 32767).astype(np.int16)


def make(out_dir, per_condition=20, seed=2026, snrs=DEFAULT_SNRS, min_s=4.0, max_s=8.0,
         data_dir=datasplit.DEFAULT_DATA_DIR, noises="recorded"):
    settings = {"version": FORMAT_VERSION, "floor_db": REFERENCE_FLOOR_DB, "per_condition": per_condition, "seed": seed,
                "snrs": list(snrs), "min_s": min_s, "max_s": max_s, "data_dir": data_dir}
    if noises != "recorded":
        settings["noises"] = noises
    stamp = os.path.join(out_dir, "settings.json")
    if os.path.exists(stamp) and os.path.exists(os.path.join(out_dir, "testset.tsv")):
        with open(stamp) as f:
            if json.load(f) == settings:
                return os.path.join(out_dir, "testset.tsv")

    # Copies at other host rates (evaluate.at_rate) and the phase-inverted clips
    # (evaluate.inverted_rows) belong to the old set.
    for old in glob.glob(os.path.join(out_dir, "rate*")) + glob.glob(os.path.join(out_dir, "noisy_inverted")):
        shutil.rmtree(old)
    parts = datasplit.split(data_dir)
    by_speaker = {}
    for e in parts["validation_speech"]:
        if _floor_of(e.path) < REFERENCE_FLOOR_DB:
            by_speaker.setdefault(e.speaker, []).append(e)
    speakers = sorted(by_speaker)
    noise_kinds = sorted(parts["validation_noise"], key=lambda e: e.path)
    if noises == "hard":
        noise_kinds = [e for e in noise_kinds if e.category in HARD_RECORDINGS] + list(HARD_SYNTHETIC)
    elif noises != "recorded":
        raise ValueError(f"unknown noise set {noises}")

    os.makedirs(os.path.join(out_dir, "noisy"), exist_ok=True)
    os.makedirs(os.path.join(out_dir, "clean"), exist_ok=True)
    rng = np.random.default_rng(seed)
    rows = []
    for cond in [CLEAN] + [int(s) for s in snrs]:
        # Every noise in turn, in a fresh order per condition, so each SNR sees them all.
        order = []
        while len(order) < per_condition:
            order.extend(rng.permutation(len(noise_kinds)).tolist())
        for i in range(per_condition):
            speaker = speakers[int(rng.integers(len(speakers)))]
            seconds = float(rng.uniform(min_s, max_s))
            speech, used = build_speech(rng, by_speaker[speaker], seconds)
            speech *= 10 ** (rng.uniform(-33.0, -18.0) / 20) / active_rms(speech)
            if cond == CLEAN:
                noise = np.zeros_like(speech)
                noise_name = ""
            else:
                kind = noise_kinds[order[i]]
                if isinstance(kind, str):
                    others = [by_speaker[k] for k in rng.permutation(speakers) if k != speaker][:6]
                    noise = synthetic_noise(kind, rng, len(speech), others)
                    noise_name = kind
                else:
                    noise = noise_stretch(rng, kind.path, len(speech))
                    noise_name = os.path.basename(kind.path)
                noise *= active_rms(speech) / (np.sqrt(np.mean(noise ** 2)) + 1e-12) / 10 ** (cond / 20)
            mix = speech + noise
            peak = np.max(np.abs(mix))
            if peak > 0.97:
                speech *= 0.97 / peak
                mix *= 0.97 / peak
            clip_id = f"{cond}_{i:02d}" if cond == CLEAN else f"snr{cond:02d}_{i:02d}"
            sf.write(os.path.join(out_dir, "clean", clip_id + ".wav"), to_int16(speech), FS, subtype="PCM_16")
            sf.write(os.path.join(out_dir, "noisy", clip_id + ".wav"), to_int16(mix), FS, subtype="PCM_16")
            rows.append({"id": clip_id, "condition": str(cond), "speaker": speaker, "noise": noise_name,
                         "seconds": f"{len(speech) / FS:.3f}", "utterances": " ".join(used)})

    path = os.path.join(out_dir, "testset.tsv")
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0]), delimiter="\t")
        w.writeheader()
        w.writerows(rows)
    with open(stamp, "w") as f:
        json.dump(settings, f)
    return path


def read_testset(out_dir):
    """Rows of testset.tsv with absolute 'clean' and 'noisy' paths added."""
    with open(os.path.join(out_dir, "testset.tsv"), newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    for r in rows:
        r["clean"] = os.path.join(out_dir, "clean", r["id"] + ".wav")
        r["noisy"] = os.path.join(out_dir, "noisy", r["id"] + ".wav")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir", nargs="?", default=DEFAULT_OUT)
    ap.add_argument("--per-condition", type=int, default=20, help="clips per SNR and for clean speech")
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--snrs", type=int, nargs="+", default=list(DEFAULT_SNRS))
    ap.add_argument("--data-dir", default=datasplit.DEFAULT_DATA_DIR)
    ap.add_argument("--noises", choices=["recorded", "hard"], default="recorded")
    a = ap.parse_args()
    path = make(a.out_dir, a.per_condition, a.seed, a.snrs, data_dir=a.data_dir, noises=a.noises)
    rows = read_testset(a.out_dir)
    minutes = sum(float(r["seconds"]) for r in rows) / 60
    print(f"{path}: {len(rows)} clips, {minutes:.1f} min")


if __name__ == "__main__":
    main()
