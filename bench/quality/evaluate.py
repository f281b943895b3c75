# SPDX-License-Identifier: BSD-3-Clause
"""Runs denoisers over the test set, scores them and formats the results.

A system turns every noisy clip of the test set into an output WAV in its own
folder and reports the CPU time it spent (user + system, from the operating
system's accounting of each child process).  Scoring aligns each output to
its clean reference before measuring (see metrics.align).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import metrics  # noqa: E402
import pesq as pesq_tool  # noqa: E402
from make_testset import CLEAN, FS  # noqa: E402


def run_timed(argv, log):
    """Runs one command; returns its CPU seconds.  Raises on failure."""
    with open(log, "ab") as lf:
        proc = subprocess.Popen(argv, stdout=lf, stderr=lf, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed with {proc.returncode} (see {log})")
    return usage.ru_utime + usage.ru_stime


class Unprocessed:
    name = "unprocessed"
    available = True
    why_missing = ""

    def run(self, rows, out_dir):
        for r in rows:
            shutil.copyfile(r["noisy"], os.path.join(out_dir, r["id"] + ".wav"))
        return 0.0


class FileCommand:
    """A program called once per clip as `argv... IN.wav OUT.wav extra...`."""

    def __init__(self, name, program, extra=()):
        self.name = name
        self.program = program
        self.extra = list(extra)
        self.available = bool(program) and os.access(program, os.X_OK)
        self.why_missing = "" if self.available else f"{program or name} not built"

    def run(self, rows, out_dir):
        log = os.path.join(out_dir, "run.log")
        cpu = 0.0
        for r in rows:
            argv = [self.program, r["noisy"], os.path.join(out_dir, r["id"] + ".wav")] + self.extra
            cpu += run_timed(argv, log)
        return cpu


class RNNoiseNode:
    """RNNoise in WebAssembly under node at 48 kHz, one process for all clips.
    The 16k -> 48k -> 16k conversions are done here and are not timed; the CPU
    time of a --noop pass over the same files (module load, file I/O) is
    subtracted."""

    name = "rnnoise"

    def __init__(self, script, node="node"):
        self.script = script
        self.node = shutil.which(node) or node
        module = os.path.join(os.path.dirname(script), "node_modules", "@jitsi", "rnnoise-wasm")
        self.available = os.path.exists(script) and shutil.which(self.node) is not None and os.path.isdir(module)
        self.why_missing = "" if self.available else "node or the rnnoise wasm package missing (run scripts/setup.sh)"

    def run(self, rows, out_dir):
        log = os.path.join(out_dir, "run.log")
        with tempfile.TemporaryDirectory(prefix="rnnoise48k-") as tmp:
            pairs, noop_pairs = [], []
            for r in rows:
                x, fs = sf.read(r["noisy"], dtype="int16")
                r["_rate"] = fs
                up = metrics.resample(x.astype(np.float64), fs, 48000)
                src = os.path.join(tmp, r["id"] + ".in.wav")
                sf.write(src, np.clip(np.round(up), -32768, 32767).astype(np.int16), 48000, subtype="PCM_16")
                pairs += [src, os.path.join(tmp, r["id"] + ".out.wav")]
                noop_pairs += [src, os.path.join(tmp, r["id"] + ".noop.wav")]
            cpu = run_timed([self.node, self.script] + pairs, log)
            noop = run_timed([self.node, self.script, "--noop"] + noop_pairs, log)
            self.note = f"node CPU {cpu:.2f} s, of which {noop:.2f} s without denoising"
            cpu -= noop
            for r in rows:
                y, fs = sf.read(os.path.join(tmp, r["id"] + ".out.wav"), dtype="int16")
                down = metrics.resample(y.astype(np.float64), fs, r["_rate"])
                sf.write(os.path.join(out_dir, r["id"] + ".wav"),
                         np.clip(np.round(down), -32768, 32767).astype(np.int16), r["_rate"], subtype="PCM_16")
        return max(cpu, 0.0)


def read_mono(path, rate):
    x, fs = sf.read(path, dtype="float64", always_2d=True)
    if fs != rate:
        raise ValueError(f"{path}: {fs} Hz, expected {rate}")
    return x[:, 0]


def at_rate(rows, testset_dir, rate):
    """The test set as seen by a host at another rate: noisy and clean clips
    resampled once into testset_dir/rate<N>/ (the clean ones are the reference
    a perfect system would return at that rate)."""
    if rate == FS:
        return rows
    base = os.path.join(testset_dir, f"rate{rate}")
    out = []
    for r in rows:
        r = dict(r)
        for kind in ("clean", "noisy"):
            dst = os.path.join(base, kind, r["id"] + ".wav")
            if not os.path.exists(dst):
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                x, fs = sf.read(r[kind], dtype="int16")
                y = metrics.resample(x.astype(np.float64), fs, rate)
                sf.write(dst, np.clip(np.round(y), -32768, 32767).astype(np.int16), rate, subtype="PCM_16")
            r[kind] = dst
        out.append(r)
    return out


def inverted_rows(rows):
    """The rows with their noisy clip replaced by clean - noise (the noise's sign turned),
    written once beside each noisy clip's folder (noisy_inverted/).  In 16-bit samples
    noisy = clean + noise exactly, so the inverted clip is 2 clean - noisy; a sample that
    would clip is clipped."""
    out = []
    for r in rows:
        r = dict(r)
        dst = os.path.join(os.path.dirname(os.path.dirname(r["noisy"])), "noisy_inverted", r["id"] + ".wav")
        if not os.path.exists(dst):
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            s, fs = sf.read(r["clean"], dtype="int16")
            x, _ = sf.read(r["noisy"], dtype="int16")
            inv = 2 * s.astype(np.int32) - x.astype(np.int32)
            sf.write(dst, np.clip(inv, -32768, 32767).astype(np.int16), fs, subtype="PCM_16")
        r["noisy"] = dst
        out.append(r)
    return out


def score_system(rows, out_dir, inverted_dir=None, pesq=None):
    """Every clip's scores.  With pesq (an available pesq.Pesq), also its PESQ: the output,
    aligned as for the other measures (which removes the system's latency), against the
    clean clip, narrowband at 8 kHz (the raw P.862 MOS, its MOS-LQO beside it as
    pesq_lqo), else wideband at 16 kHz (clips at other rates resampled to 16 kHz)."""
    per_clip = []
    with tempfile.TemporaryDirectory(prefix="pesq-pairs-") as tmp:
        pairs = []
        for r in rows:
            rate = sf.info(r["clean"]).samplerate
            clean = read_mono(r["clean"], rate)
            out = read_mono(os.path.join(out_dir, r["id"] + ".wav"), rate)
            noisy = read_mono(r["noisy"], rate)
            inv = read_mono(os.path.join(inverted_dir, r["id"] + ".wav"), rate) if inverted_dir else None
            s = metrics.score(clean, out, rate, noisy=noisy, inverted=inv)
            s.update(id=r["id"], condition=r["condition"], noise=r["noise"])
            per_clip.append(s)
            if pesq is not None:
                pairs.append(_pesq_pair(r, clean, metrics.shift(out, s["lag"], len(clean)), rate, tmp))
        if pesq is not None and pairs:
            narrow = pesq_tool.score_rate(sf.info(rows[0]["clean"]).samplerate) == 8000
            for s, (lqo, raw) in zip(per_clip, pesq.score(pairs, wideband=not narrow)):
                s["pesq"] = raw if narrow else lqo
                if narrow:
                    s["pesq_lqo"] = lqo
    return per_clip


def _pesq_pair(row, clean, aligned, rate, tmp):
    """(clean, degraded) WAV paths of one clip at the rate PESQ scores it at."""
    to = pesq_tool.score_rate(rate)
    ref = row["clean"]
    if to != rate:
        ref = os.path.join(tmp, row["id"] + ".clean.wav")
        sf.write(ref, metrics.resample(clean, rate, to).astype(np.float32), to, subtype="FLOAT")
        aligned = metrics.resample(aligned, rate, to)
    deg = os.path.join(tmp, row["id"] + ".wav")
    sf.write(deg, np.asarray(aligned, dtype=np.float32), to, subtype="FLOAT")
    return ref, deg


def summarise(per_clip, cpu_seconds, audio_seconds, conditions):
    """Means per condition, 'all' over the noisy conditions, and the clean-speech figures."""
    out = {"cpu_per_audio_s": cpu_seconds / audio_seconds if cpu_seconds is not None else None}
    noisy = [c for c in conditions if c != CLEAN]
    for key in ("stoi", "si_sdr", "segsnr"):
        for c in noisy:
            out[f"{key}@{c}"] = float(np.mean([p[key] for p in per_clip if p["condition"] == c]))
        out[f"{key}@all"] = float(np.mean([p[key] for p in per_clip if p["condition"] in noisy]))
    # PESQ over the clips the program could score; how many it could not is kept beside.
    for key in ("pesq", "pesq_lqo"):
        if not any(key in p for p in per_clip):
            continue
        for c in noisy + ["all", CLEAN]:
            sel = [p[key] for p in per_clip if key in p
                   and (p["condition"] in noisy if c == "all" else p["condition"] == c)]
            good = [v for v in sel if np.isfinite(v)]
            if good:
                out[f"{key}@{c}"] = float(np.mean(good))
            if len(good) < len(sel):
                out[f"{key}_unscored@{c}"] = len(sel) - len(good)
    for c in noisy + ["all"]:
        sel = [p for p in per_clip if (p["condition"] in noisy if c == "all" else p["condition"] == c)]
        for key in ("pause_atten", "pause_noise", "pause_noise_left", "noise_bins_left"):
            att = [p[key] for p in sel if key in p and np.isfinite(p[key])]
            if att:
                out[f"{key}@{c}"] = float(np.mean(att))
        # The output's speech-band change, and (with the phase-inverted runs) its speech part's.
        for out_key, name in (("speech_out", "speech"), ("speech_part_out", "speech_part")):
            sums = [(p["speech_ref"], p[out_key], p["speech_bins"]) for p in sel if out_key in p]
            if sums:
                change = metrics.speech_band_change(sums)
                out[f"{name}_bands@{c}"] = [None if not np.isfinite(v) else float(v) for v in change]
                finite = change[np.isfinite(change)]
                if finite.size:
                    out[f"{name}_worst@{c}"] = float(finite.min())
    clean = [p for p in per_clip if p["condition"] == CLEAN]
    if clean:
        out["clean_stoi_change"] = float(np.mean([p["stoi"] for p in clean])) - 1.0
        out["clean_si_sdr"] = float(np.mean([p["si_sdr"] for p in clean]))
    out["median_lag"] = int(np.median([p["lag"] for p in per_clip]))
    return out


def evaluate(systems, rows, work_dir, log=print, inverted=True, pesq=None):
    """Runs and scores every available system; returns ({name: summary or None},
    the conditions in test-set order, {name: per-clip scores}).  With inverted, each
    system also runs on the clips with the noise's sign turned (inverted_rows, not
    timed), for the noise-alone measures of metrics.phase_inverted_parts.  With pesq
    (a pesq.Pesq), PESQ is scored too when its program is there; when it is not,
    that is logged and the PESQ columns are left out."""
    if pesq is not None and not pesq.available:
        log(pesq.why_missing)
        pesq = None
    inv_rows = inverted_rows(rows) if inverted else None
    conditions = list(dict.fromkeys(r["condition"] for r in rows))
    audio_seconds = sum(float(r["seconds"]) for r in rows)
    results, details = {}, {}
    for sys_ in systems:
        if not sys_.available:
            log(f"{sys_.name}: missing ({sys_.why_missing})")
            results[sys_.name] = None
            continue
        out_dir = os.path.join(work_dir, sys_.name)
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        log(f"{sys_.name}: processing {len(rows)} clips ...")
        try:
            cpu = sys_.run(rows, out_dir)
            inv_dir = None
            if inv_rows:
                inv_dir = os.path.join(out_dir, "inverted")
                os.makedirs(inv_dir)
                note = getattr(sys_, "note", "")
                sys_.run(inv_rows, inv_dir)
                sys_.note = note
        except RuntimeError as e:
            log(f"{sys_.name}: failed, left out of the table: {e}")
            results[sys_.name] = None
            continue
        per_clip = score_system(rows, out_dir, inv_dir, pesq)
        results[sys_.name] = summarise(per_clip, cpu, audio_seconds, conditions)
        details[sys_.name] = per_clip
        cpu_s = results[sys_.name]["cpu_per_audio_s"]
        pesq_all = results[sys_.name].get("pesq@all")
        log(f"{sys_.name}: " + ("" if pesq_all is None else f"PESQ {pesq_all:.3f}, ")
            + f"STOI {results[sys_.name]['stoi@all']:.3f}, SI-SDR {results[sys_.name]['si_sdr@all']:.2f} dB, "
            f"CPU {'–' if cpu_s is None else format(cpu_s, '.4f')} s/s, median lag {results[sys_.name]['median_lag']}"
            + (f" ({sys_.note})" if getattr(sys_, "note", "") else ""))
    with open(os.path.join(work_dir, "results.json"), "w") as f:
        json.dump({"summary": results, "per_clip": details, "audio_seconds": audio_seconds}, f, indent=1)
    return results, conditions, details


def pesq_title(results):
    """The PESQ columns' name for these results, or None when none were scored."""
    scored = [r for r in results.values() if r is not None and "pesq@all" in r]
    if not scored:
        return None
    return "PESQ-NB" if any("pesq_lqo@all" in r for r in scored) else "PESQ-WB"


def markdown_table(results, conditions, labels=None):
    """One row per system: PESQ first when it was scored (wideband MOS-LQO, or the raw
    narrowband MOS at 8 kHz), then STOI, SI-SDR, segmental SNR per input SNR, the
    clean-speech figures and the CPU."""
    labels = labels or {}
    noisy = [c for c in conditions if c != CLEAN] + ["all"]
    pesq = pesq_title(results)
    metrics_ = ([("pesq", pesq, "{:.3f}")] if pesq else []) + [
        ("stoi", "STOI", "{:.3f}"), ("si_sdr", "SI-SDR", "{:.2f}"), ("segsnr", "segSNR", "{:.2f}")]
    head = ["system"]
    for key, title, _ in metrics_:
        head += [f"{title} {c}" + ("" if c == "all" else " dB") for c in noisy]
    head += ([f"clean {pesq}"] if pesq else []) + ["clean ΔSTOI", "clean SI-SDR", "CPU s/s"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" + "---:|" * (len(head) - 1)]
    for name, r in results.items():
        label = labels.get(name, name)
        if r is None:
            lines.append("| " + " | ".join([label + " (missing)"] + ["–"] * (len(head) - 1)) + " |")
            continue
        cells = [label]
        for key, _, fmt in metrics_:
            cells += [fmt.format(r[f"{key}@{c}"]) if f"{key}@{c}" in r else "–" for c in noisy]
        if pesq:
            cells.append("{:.3f}".format(r[f"pesq@{CLEAN}"]) if f"pesq@{CLEAN}" in r else "–")
        cells.append("{:+.4f}".format(round(r["clean_stoi_change"], 4) + 0.0) if "clean_stoi_change" in r else "–")
        if "clean_si_sdr" not in r:
            cells.append("–")
        else:
            # An untouched signal scores only the eps of the ratio; say so instead of a number.
            cells.append("{:.1f}".format(r["clean_si_sdr"]) if r["clean_si_sdr"] < 100 else "exact")
        cells.append("–" if r["cpu_per_audio_s"] is None else "{:.4f}".format(r["cpu_per_audio_s"]))
        lines.append("| " + " | ".join(cells) + " |")
    unscored = sorted({k.split("@")[1] for r in results.values() if r for k in r if k.startswith("pesq_unscored@")})
    if pesq and unscored:
        lines.append(f"\n(Some clips could not be scored by PESQ, in: {', '.join(unscored)}; their counts are in "
                     "results.json as pesq_unscored.)")
    return "\n".join(lines)


def selectivity_table(results, conditions, rate, labels=None):
    """Noise attenuation in speech pauses (of the noise alone, and the drop in level),
    and the worst speech-band change per input SNR, then the speech-band change per
    third-octave band over all noisy clips."""
    labels = labels or {}
    noisy = [c for c in conditions if c != CLEAN] + ["all"]
    present = [(n, r) for n, r in results.items() if r is not None and n != "unprocessed"
               and "pause_atten@all" in r]
    if not present:
        return ""
    keys = [("pause_noise_left", "pause noise alone"), ("noise_bins_left", "noise bins in speech"),
            ("pause_noise", "pause noise"), ("pause_atten", "pause level")]
    keys = [(k, t) for k, t in keys if any(f"{k}@all" in r for _, r in present)]
    head = ["system"] + [f"{t} {c}" + ("" if c == "all" else " dB") for _, t in keys for c in noisy] \
        + [f"worst band {c}" + ("" if c == "all" else " dB") for c in noisy]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" + "---:|" * (len(head) - 1)]
    for name, r in present:
        cells = [labels.get(name, name)]
        for key, _ in keys:
            cells += ["{:.1f}".format(r[f"{key}@{c}"]) if f"{key}@{c}" in r else "–" for c in noisy]
        cells += ["{:+.1f}".format(r[f"speech_worst@{c}"]) if f"speech_worst@{c}" in r else "–" for c in noisy]
        lines.append("| " + " | ".join(cells) + " |")
    centres = metrics.third_octave_centres(rate)
    head = ["system"] + [f"{c / 1000:g}k" if c >= 1000 else str(c) for c in centres]
    lines += ["", "Speech-dominated bins, dB change per third-octave band (Hz), all noisy clips:", "",
              "| " + " | ".join(head) + " |", "|" + "---|" + "---:|" * (len(head) - 1)]
    for name, r in present:
        bands = r.get("speech_bands@all") or []
        lines.append("| " + " | ".join([labels.get(name, name)] + ["–" if v is None else "{:+.1f}".format(v)
                                                                      for v in bands]) + " |")
    return "\n".join(lines)


def per_noise_table(details, labels=None, baseline="unprocessed"):
    """Mean STOI and SI-SDR change against the unprocessed input, per noise
    (all SNRs together), and the mean noise attenuation in the pauses (of the noise
    alone where the phase-inverted runs were made), for each system: shows which
    noises a system harms and which it lets through."""
    labels = labels or {}
    if baseline not in details:
        return ""
    base = {p["id"]: p for p in details[baseline]}
    systems = [n for n in details if n != baseline]
    noises = sorted({p["noise"] for p in details[baseline] if p["noise"]})
    head = ["noise", "clips"]
    alone = all("pause_noise_left" in p for n in systems for p in details[n])
    pause_key = "pause_noise_left" if alone else "pause_noise"
    for n in systems:
        head += [f"{labels.get(n, n)} ΔSTOI", f"{labels.get(n, n)} ΔSI-SDR",
                 f"{labels.get(n, n)} pause noise{' alone' if alone else ''} dB"]
    lines = ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
    for noise in noises:
        ids = [p["id"] for p in details[baseline] if p["noise"] == noise]
        cells = [os.path.splitext(noise)[0], str(len(ids))]
        for n in systems:
            mine = {p["id"]: p for p in details[n]}
            cells.append("{:+.3f}".format(np.mean([mine[i]["stoi"] - base[i]["stoi"] for i in ids])))
            cells.append("{:+.2f}".format(np.mean([mine[i]["si_sdr"] - base[i]["si_sdr"] for i in ids])))
            pauses = [mine[i][pause_key] for i in ids if np.isfinite(mine[i].get(pause_key, np.nan))]
            cells.append("{:.1f}".format(np.mean(pauses)) if pauses else "–")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def bar_chart(results, conditions, path, labels=None):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = labels or {}
    present = [(n, r) for n, r in results.items() if r is not None]
    noisy = [c for c in conditions if c != CLEAN] + ["all"]
    fig, axes = plt.subplots(1, 4, figsize=(18, 4.5), gridspec_kw={"width_ratios": [3, 3, 3, 1.4]})
    width = 0.8 / max(1, len(present))
    x = np.arange(len(noisy))
    for ax, (key, title) in zip(axes, (("stoi", "STOI"), ("si_sdr", "SI-SDR (dB)"), ("segsnr", "segmental SNR (dB)"))):
        for i, (name, r) in enumerate(present):
            ax.bar(x + (i - (len(present) - 1) / 2) * width, [r[f"{key}@{c}"] for c in noisy], width,
                   label=labels.get(name, name))
        ax.set_xticks(x)
        ax.set_xticklabels([f"{c} dB" if c != "all" else "all" for c in noisy])
        ax.set_xlabel("input SNR")
        ax.set_title(title)
        ax.grid(axis="y", alpha=0.3)
        if key == "stoi":
            low = min(r[f"stoi@{c}"] for _, r in present for c in noisy)
            ax.set_ylim(max(0.0, low - 0.05), 1.0)
    axes[0].legend(fontsize=8)
    cpu = [(labels.get(n, n), r["cpu_per_audio_s"]) for n, r in present
           if n != "unprocessed" and r["cpu_per_audio_s"] is not None]
    axes[3].bar([c[0] for c in cpu], [c[1] for c in cpu], color="gray")
    axes[3].set_title("CPU s per s of audio")
    plt.setp(axes[3].get_xticklabels(), rotation=30, ha="right", fontsize=8)
    axes[3].grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
