#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Side-by-side comparison of our denoiser with its peers on the held-out set.

    run_compare.py [--ours build/tools/audiodenoise] [--model FILE] [--out DIR]

Builds the peer wrappers (bench/compare, into build-compare/), makes the test
set, runs unprocessed / ours / SpeexDSP / WebRTC / RNNoise over it and writes
results.md, results.json and chart.png into --out.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "quality"))
import evaluate  # noqa: E402
import ideal_gains  # noqa: E402
import make_testset  # noqa: E402
import pesq  # noqa: E402

LABELS = {
    "unprocessed": "unprocessed",
    "ours": "ours (audiodenoise)",
    "speexdsp": "SpeexDSP preprocess",
    "webrtc": "WebRTC NS (very high)",
    "rnnoise": "RNNoise 0.2 (wasm, 48 kHz)",
    "ideal-band": "ideal band gains (knows the clean speech)",
    "ideal-bin": "ideal bin gains (knows the clean speech)",
    "ideal-band-bin3k": "ideal band gains + ideal bin gains below 3 kHz (knows the clean speech)",
    "ideal-band-wiener": "ideal band Wiener gains (knows the clean speech)",
}


def build_peers(build_dir):
    subprocess.run(["cmake", "-S", HERE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2)],
                   check=True, stdout=subprocess.DEVNULL)
    rnnoise_dir = os.path.join(HERE, "rnnoise")
    if not os.path.isdir(os.path.join(rnnoise_dir, "node_modules", "@jitsi", "rnnoise-wasm")) and shutil.which("npm"):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=rnnoise_dir, check=True)


def build_ours(build_dir):
    """Builds our command-line tool in the project's build tree; a failure only
    leaves our row missing."""
    try:
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                           check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "--target", "audiodenoise_cli", "-j", str(os.cpu_count() or 2)],
                       check=True, stdout=subprocess.DEVNULL)
    except subprocess.CalledProcessError as e:
        print(f"run_compare: building ours failed ({e}); its row will be missing", file=sys.stderr)


def ours_options(a):
    return (["--quiet"] + (["--model", a.model] if a.model else []) + (["--mask", a.mask] if a.mask else [])
            + (["--low-band-floor", a.low_band_floor] if a.low_band_floor else [])
            + (["--attenuation-limit", a.attenuation_limit] if a.attenuation_limit else [])
            + (["--band-gains"] if a.band_gains else []))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ours", help="our command-line denoiser (IN.wav OUT.wav [--model FILE]); "
                    "default: built in --ours-build")
    ap.add_argument("--ours-build", default=os.path.join(ROOT, "build"), help="build tree for ours")
    ap.add_argument("--model", help="model file handed to ours as --model")
    ap.add_argument("--mask", help="mask value handed to ours as --mask")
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
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "out", "compare"))
    ap.add_argument("--peer-build", default=os.path.join(ROOT, "build-compare"))
    ap.add_argument("--no-build", action="store_true", help="use the peer wrappers and ours as they are")
    ap.add_argument("--only", nargs="+", choices=list(LABELS), help="run just these systems")
    ap.add_argument("--ideal", action="store_true",
                    help="add the ideal gains of bench/quality/ideal_gains.py (band, bin, band with bins below 3 kHz, band Wiener) as reference rows: "
                         "what the same transform reaches when it knows the clean speech")
    ap.add_argument("--no-inverted", action="store_true",
                    help="skip the second run of each system on the clips with the noise's sign turned "
                         "(the noise-alone measures are then left out)")
    ap.add_argument("--band-gains", action="store_true", help="hand ours --band-gains (no per-bin refinement)")
    ap.add_argument("--no-pesq", action="store_true",
                    help="leave PESQ out (it is scored when its program is found: $PESQ, else ../shared/tools/pesq)")
    ap.add_argument("--pesq-jobs", type=int, default=pesq.JOBS, help="PESQ processes run at once")
    a = ap.parse_args()

    if not a.no_build:
        build_peers(a.peer_build)
        if a.ours is None:
            build_ours(a.ours_build)
    if a.ours is None:
        a.ours = os.path.join(a.ours_build, "tools", "audiodenoise")
    if a.testset is None:
        a.testset = make_testset.DEFAULT_OUT + ("-hard" if a.noises == "hard" else "")
    make_testset.make(a.testset, per_condition=a.per_condition, seed=a.seed, noises=a.noises)
    rows = evaluate.at_rate(make_testset.read_testset(a.testset), a.testset, a.rate)
    os.makedirs(a.out, exist_ok=True)

    systems = [
        evaluate.Unprocessed(),
        evaluate.FileCommand("ours", os.path.abspath(a.ours), ours_options(a)),
        evaluate.FileCommand("speexdsp", os.path.join(a.peer_build, "peer_speex_denoise")),
        evaluate.FileCommand("webrtc", os.path.join(a.peer_build, "peer_webrtc_ns")),
        evaluate.RNNoiseNode(os.path.join(HERE, "rnnoise", "rnnoise_wav.mjs")),
    ]
    if a.ideal or (a.only and any(n.startswith("ideal-") for n in a.only)):
        systems += [ideal_gains.IdealGains(k) for k in ideal_gains.KINDS]
    if a.only:
        systems = [s for s in systems if s.name in a.only]
    results, conditions, details = evaluate.evaluate(systems, rows, a.out, log=lambda m: print(m, file=sys.stderr),
                                                     inverted=not a.no_inverted,
                                                     pesq=None if a.no_pesq else pesq.Pesq(jobs=a.pesq_jobs))

    minutes = sum(float(r["seconds"]) for r in rows) / 60
    per = len([r for r in rows if r["condition"] == conditions[0]])
    table = evaluate.markdown_table(results, conditions, LABELS)
    note = (f"Host rate {a.rate} Hz. Held-out set: {len(rows)} clips ({minutes:.1f} min), {per} per condition, validation speakers "
            "and noises only. STOI, SI-SDR and segmental SNR per input SNR and their mean over the noisy "
            "conditions; clean ΔSTOI is the STOI change on speech without noise; CPU is process CPU time "
            "per second of audio.")
    short = {"ours": "ours", "speexdsp": "Speex", "webrtc": "WebRTC", "rnnoise": "RNNoise"}
    by_noise = evaluate.per_noise_table(details, short)
    selective = evaluate.selectivity_table(results, conditions, a.rate, LABELS)
    print(table)
    if selective:
        print("\n" + selective)
    with open(os.path.join(a.out, "results.md"), "w") as f:
        f.write(note + "\n\n" + table + "\n")
        if selective:
            f.write("\nNoise attenuation in speech pauses (frames whose clean energy is at least 25 dB below the "
                    "clip's loudest): of the noise alone (input noise energy over that of the output's noise part, "
                    "from a second run on clean minus noise: half the difference of the two outputs), in the "
                    "noise-dominated bins while speech is present (the same way), of the noise with the speech "
                    "error (noise energy over that of output minus clean speech), and of the level (input energy "
                    "over output energy, which counts the quiet speech of those frames); and the change of "
                    "speech-dominated bins in the worst third-octave band:\n\n"
                    + selective + "\n")
        if by_noise:
            f.write("\nChange against the unprocessed input, per noise (all SNRs):\n\n" + by_noise + "\n")
    evaluate.bar_chart(results, conditions, os.path.join(a.out, "chart.png"), LABELS)
    print(f"\nwritten: {a.out}/results.md, results.json, chart.png", file=sys.stderr)


if __name__ == "__main__":
    main()
