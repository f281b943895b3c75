#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The band above 8 kHz at 48 kHz: how far the noise there goes down in the pauses and under
speech, and how much of the speech there is kept, for our tool and RNNoise 0.2.

    /usr/bin/python3 bench/quality/upper_band.py [--ours build/tools/audiodenoise] [--also OTHER_TOOL]

Mixtures made here: every clip of the shared speech_fullband folder (real voices with energy
above 8 kHz, decoded at 48 kHz) after a second of silence, in the sum of a held-out recorded
noise (16 kHz, so nothing above 8 kHz) and a full-band synthetic one (white, pink, a hiss
rising above 2 kHz or clicks, in turn) of the same power, at 0 / 5 / 10 / 15 dB SNR. Each system runs
on clean + noise and on clean - noise; half the difference of its outputs is what it made of
the noise, half the sum what it made of the speech. In 20 ms frames above 8.5 kHz:

  pause: noise attenuation in the frames whose clean energy is 25 dB or more below the clip's
         loudest frame;
  speech: the same in the frames within 25 dB of it;
  voiced, nothing above: the speech frames whose clean energy above 8.5 kHz is at least 10 dB
         below the noise's there (voiced sounds with nothing up there);
  kept: the speech part's energy above 8.5 kHz over the clean speech's, in the speech frames
         where the clean speech there stands above the noise (dB, 0 = all kept);
  clean kept: the same on the clean clips alone, every speech frame.
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datasplit  # noqa: E402
import metrics  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FS = 48000
FRAME = 960
UPPER_FROM = 8500.0
SNRS = (0, 5, 10, 15)
SYNTHETIC = ("white", "pink", "hiss", "clicks")


def synthetic(kind, rng, n):
    w = rng.standard_normal(n)
    if kind == "white":
        return w
    if kind == "clicks":  # keys, taps, crackle: 3 ms decaying bursts, about 6 a second, levels 10 dB apart
        env = np.zeros(n)
        for at in np.flatnonzero(rng.random(n) < 6.0 / FS):
            length = min(n - at, int(0.02 * FS))
            env[at:at + length] += rng.uniform(0.3, 1.0) * np.exp(-np.arange(length) / (0.003 * FS))
        return w * env
    spectrum = np.fft.rfft(w)
    f = np.maximum(np.fft.rfftfreq(n, 1.0 / FS), 20.0)
    spectrum *= 1.0 / np.sqrt(f) if kind == "pink" else np.sqrt(f / (f + 2000.0))
    return np.fft.irfft(spectrum, n)


def frame_energies(x):
    """(total, above UPPER_FROM) energy of each 20 ms frame (Hann, 1024-point FFT)."""
    n = len(x) // FRAME
    frames = x[:n * FRAME].reshape(n, FRAME) * np.hanning(FRAME)[None, :]
    p = np.abs(np.fft.rfft(frames, 1024, axis=1)) ** 2
    f = np.fft.rfftfreq(1024, 1.0 / FS)
    return p.sum(axis=1), p[:, f >= UPPER_FROM].sum(axis=1)


def make_clips(data_dir, seed):
    files = sorted(f for f in os.listdir(os.path.join(data_dir, "speech_fullband")) if f.endswith((".opus", ".flac", ".wav")))
    noises = datasplit.split(data_dir)["validation_noise"]
    rng = np.random.default_rng(seed)
    clips = []
    for i, name in enumerate(files):
        s, fs = sf.read(os.path.join(data_dir, "speech_fullband", name), dtype="float64", always_2d=True)
        s = metrics.resample(s[:, 0], fs, FS)
        s = np.concatenate([np.zeros(FS), s, np.zeros(FS // 2)])
        power = np.mean(s[:len(s) // FRAME * FRAME].reshape(-1, FRAME) ** 2, axis=1)
        s *= 10 ** (-26 / 20) / np.sqrt(np.mean(power[power >= power.max() * 10 ** -2.5]))  # active level -26 dBFS
        entry = noises[(i * 7) % len(noises)]
        rec, rfs = sf.read(entry.path, dtype="float64", always_2d=True)
        rec = metrics.resample(rec[:, 0], rfs, FS)
        while len(rec) < len(s):
            rec = np.concatenate([rec, rec])
        at = int(rng.integers(0, len(rec) - len(s) + 1))
        rec = rec[at:at + len(s)]
        syn = synthetic(SYNTHETIC[i % len(SYNTHETIC)], rng, len(s))
        noise = rec / np.sqrt(np.mean(rec ** 2) + 1e-20) + syn / np.sqrt(np.mean(syn ** 2))
        speech_power = np.mean(s[FS:-FS // 2] ** 2)
        for snr in SNRS:
            n = noise * np.sqrt(speech_power / np.mean(noise ** 2)) * 10 ** (-snr / 20)
            peak = max(np.max(np.abs(s + n)), np.max(np.abs(s - n)))
            scale = min(1.0, 0.9 / peak)
            clips.append({"id": f"{os.path.splitext(name)[0]}_{snr}", "snr": snr, "clean": s * scale,
                          "noise": n * scale, "kind": SYNTHETIC[i % len(SYNTHETIC)]})
    return clips


def write(path, x):
    sf.write(path, np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16), FS, subtype="PCM_16")


def read(path, n):
    y, fs = sf.read(path, dtype="float64")
    assert fs == FS, path
    return metrics.shift(y, 0, n)


def run_tool(tool, pairs, extra):
    for src, dst in pairs:
        subprocess.run([tool, src, dst, "--quiet"] + extra, check=True)


def run_rnnoise(pairs):
    script = os.path.join(ROOT, "bench", "compare", "rnnoise", "rnnoise_wav.mjs")
    subprocess.run(["node", script] + [p for pair in pairs for p in pair], check=True, stdout=subprocess.DEVNULL)


def measure(clips, outputs, lag, group=lambda c: c["snr"]):
    """Pooled energies per group (the SNR) -> the figures of the module text."""
    rows = {}
    for c in clips:
        plus, minus = (metrics.shift(outputs[c["id"]][k], lag, len(c["clean"])) for k in ("plus", "minus"))
        speech_part, noise_part = 0.5 * (plus + minus), 0.5 * (plus - minus)
        total, s_up = frame_energies(c["clean"])
        _, n_up = frame_energies(c["noise"])
        _, no_up = frame_energies(noise_part)
        _, so_up = frame_energies(speech_part)
        loud = total.max()
        pause = total <= loud * 10 ** -2.5
        speech = ~pause
        nothing = speech & (s_up <= n_up * 0.1)
        dominant = speech & (s_up >= n_up)
        r = rows.setdefault(group(c), {k: [0.0, 0.0] for k in ("pause", "speech", "nothing", "kept")})
        for key, sel in (("pause", pause), ("speech", speech), ("nothing", nothing)):
            r[key][0] += n_up[sel].sum()
            r[key][1] += no_up[sel].sum()
        r["kept"][0] += so_up[dominant].sum()
        r["kept"][1] += s_up[dominant].sum()
    out = {}
    for snr, r in rows.items():
        out[snr] = {k: 10 * np.log10(max(v[0], 1e-30) / max(v[1], 1e-30)) for k, v in r.items()}
    return out


def clean_kept(clips, outputs, lag):
    num = den = 0.0
    for c in clips:
        if c["snr"] != SNRS[0]:
            continue
        y = metrics.shift(outputs[c["id"]]["clean"], lag, len(c["clean"]))
        total, s_up = frame_energies(c["clean"])
        _, y_up = frame_energies(y)
        speech = total > total.max() * 10 ** -2.5
        num += y_up[speech].sum()
        den += s_up[speech].sum()
    return 10 * np.log10(num / den)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ours", default=os.path.join(ROOT, "build", "tools", "audiodenoise"))
    ap.add_argument("--also", action="append", default=[], help="LABEL=TOOL: another build of our tool beside ours")
    ap.add_argument("--ours-option", action="append", default=[], help="option handed to our tool (repeatable)")
    ap.add_argument("--no-rnnoise", action="store_true")
    ap.add_argument("--data", default=datasplit.DEFAULT_DATA_DIR)
    ap.add_argument("--seed", type=int, default=2026)
    a = ap.parse_args()

    clips = make_clips(a.data, a.seed)
    systems = [("ours", lambda p: run_tool(a.ours, p, a.ours_option), 0)]
    for extra in a.also:
        label, _, tool = extra.partition("=")
        systems.append((label, lambda p, t=tool: run_tool(t, p, a.ours_option), 0))
    if not a.no_rnnoise:
        systems.append(("RNNoise 0.2", run_rnnoise, None))
    seconds = sum(len(c["clean"]) for c in clips) / FS
    print(f"{len(clips)} clips, {seconds / 60:.1f} min at 48 kHz", file=sys.stderr)
    with tempfile.TemporaryDirectory(prefix="upper-band-") as tmp:
        pairs, names = [], []
        for c in clips:
            for kind, x in (("plus", c["clean"] + c["noise"]), ("minus", c["clean"] - c["noise"])):
                src = os.path.join(tmp, f"{c['id']}.{kind}.wav")
                write(src, x)
                names.append((c["id"], kind, src))
            if c["snr"] == SNRS[0]:
                src = os.path.join(tmp, f"{c['id']}.clean.wav")
                write(src, c["clean"])
                names.append((c["id"], "clean", src))
        print("| system | SNR dB | noise > 8.5 kHz down: pauses | speech frames | voiced, nothing above | "
              "speech > 8.5 kHz kept dB |")
        print("|---|---:|---:|---:|---:|---:|")
        kept_clean, by_kind = {}, {}
        for label, run, lag in systems:
            pairs = [(src, src[:-4] + "." + label.replace(" ", "_") + ".out.wav") for _, _, src in names]
            run(pairs)
            length = {c["id"]: len(c["clean"]) for c in clips}
            outputs = {}
            for (cid, kind, _), (_, dst) in zip(names, pairs):
                outputs.setdefault(cid, {})[kind] = read(dst, length[cid])
            if lag is None:  # RNNoise's delay, found on one clip
                c = clips[0]
                lag = metrics.find_delay(c["clean"] + c["noise"], outputs[c["id"]]["plus"], FS // 10)
            steady = [c for c in clips if c["kind"] != "clicks"]
            figures = measure(steady, outputs, lag)
            kept_clean[label] = clean_kept(clips, outputs, lag)
            for snr in SNRS:
                f = figures[snr]
                print(f"| {label} | {snr} | {f['pause']:.1f} | {f['speech']:.1f} | {f['nothing']:.1f} | {f['kept']:+.1f} |")
            by_kind[label] = measure(clips, outputs, lag, group=lambda c: c["kind"])
        print("\nBy the synthetic noise above 8 kHz (every SNR; the table above leaves the clicks out):\n")
        print("| system | noise | pauses | speech frames | voiced, nothing above | kept dB |")
        print("|---|---|---:|---:|---:|---:|")
        for label, kinds in by_kind.items():
            for kind in SYNTHETIC:
                f = kinds[kind]
                print(f"| {label} | {kind} | {f['pause']:.1f} | {f['speech']:.1f} | {f['nothing']:.1f} | {f['kept']:+.1f} |")
        print()
        for label, v in kept_clean.items():
            print(f"clean speech in, {label}: speech above 8.5 kHz kept {v:+.2f} dB")


if __name__ == "__main__":
    main()
