#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Benchmarks of the Python package (not tests):

1. the cost of Denoiser.process on one 10 ms block against adn_process_f32 called from C on
   the same blocks, in the same run (the difference is the package's overhead per block);
2. the throughput of examples/denoise_corpus_dask.py on a local cluster of 1, 2 and 4
   worker processes over a corpus of about 40 files (files per second, speed-up).

    AUDIODENOISE_LIBRARY=build/libaudiodenoise_stream.so python3 python/bench/bench_python.py

The corpus is the first --files speech files of the project's data set when it is there
(--data), otherwise generated speech-like files of 4 s.
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))

import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402

import audiodenoise as ad  # noqa: E402
from support import speechlike, to_int16  # noqa: E402


def c_baseline(build_dir: str, library: str) -> str:
    """Compiles block_cost.c against the library; the program's path."""
    program = os.path.join(build_dir, "block_cost")
    subprocess.run(["cc", "-O2", "-I", os.path.join(ROOT, "include"),
                    os.path.join(HERE, "block_cost.c"), library,
                    "-Wl,-rpath," + os.path.dirname(os.path.abspath(library)), "-o", program],
                   check=True)
    return program


def python_block_ns(rate: int, channels: int, blocks: int, **options) -> float:
    rng = np.random.default_rng(1)
    frames = rate // 100
    x = rng.uniform(-0.1, 0.1, size=(frames, channels)).astype(np.float32)
    if channels == 1:
        x = x[:, 0].copy()
    out = np.empty_like(x) if options.pop("use_out", False) else None
    with ad.Denoiser(rate, channels, **options) as d:
        for _ in range(blocks // 10):
            d.process(x, out)
        start = time.perf_counter()
        for _ in range(blocks):
            d.process(x, out)
        return (time.perf_counter() - start) / blocks * 1e9


def block_overhead(program: str, blocks: int, rounds: int) -> None:
    print(f"Denoiser.process against adn_process_f32 from C, one 10 ms block, best of {rounds} "
          f"rounds of {blocks} blocks (ns per block)")
    print(f"{'stream':<16} {'C':>9} {'process':>9} {'overhead':>9} {'zero,out=':>10} {'overhead':>9}")
    for rate, channels in ((16000, 1), (48000, 1), (48000, 2)):
        c, py, fast = [], [], []
        for _ in range(rounds):  # interleaved, so a busy moment hits all three alike
            done = subprocess.run([program, str(rate), str(channels), str(blocks)], check=True,
                                  capture_output=True, text=True)
            c.append(float(done.stdout))
            py.append(python_block_ns(rate, channels, blocks))
            fast.append(python_block_ns(rate, channels, blocks, nonfinite="zero", use_out=True))
        c_ns, py_ns, fast_ns = (min(v) for v in (c, py, fast))
        print(f"{rate // 1000} kHz x{channels:<8} {c_ns:9.0f} {py_ns:9.0f} {py_ns - c_ns:9.0f} "
              f"{fast_ns:10.0f} {fast_ns - c_ns:9.0f}")
    print("(process: the defaults, NaN check on; zero,out=: nonfinite='zero' and a reused out "
          "array, as a real-time callback would call it)")


def make_corpus(folder: str, files: int, data: str, seconds: float) -> float:
    """Fills folder with files audio files; their total seconds. Speech files of the data set
    unless seconds is given (or the data set is missing): then generated files that long."""
    speech = sorted(glob.glob(os.path.join(data, "speech", "*.flac")))[:files]
    total = 0.0
    if len(speech) == files and not seconds:
        for i, path in enumerate(speech):
            target = os.path.join(folder, f"part{i % 4}", os.path.basename(path))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(path, target)
            total += sf.info(target).duration
        return total
    seconds = seconds or 4.0
    for i in range(files):
        target = os.path.join(folder, f"part{i % 4}", f"clip{i:03d}.wav")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        sf.write(target, to_int16(speechlike(16000, seconds, 1, seed=i)), 16000, subtype="PCM_16")
        total += seconds
    return total


def dask_throughput(scratch: str, files: int, workers: list, data: str, seconds: float,
                    repeats: int) -> None:
    corpus = os.path.join(scratch, "corpus")
    audio = make_corpus(corpus, files, data, seconds)
    source = "generated" if seconds or not os.path.isdir(os.path.join(data, "speech")) else "the data set"
    print(f"\nexamples/denoise_corpus_dask.py on a local cluster: {files} files, {audio:.0f} s of "
          f"16 kHz audio ({source}); best of {repeats} interleaved runs")
    best: dict = {}
    for run in range(repeats):
        for n in workers:
            out = os.path.join(scratch, f"out{run}_{n}")
            report = os.path.join(scratch, f"report{run}_{n}.json")
            subprocess.run([sys.executable, os.path.join(ROOT, "examples", "denoise_corpus_dask.py"),
                            corpus, out, "--workers", str(n), "--quiet", "--report", report],
                           check=True, capture_output=True,
                           env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")))
            with open(report) as f:
                r = json.load(f)
            assert r["denoised"] == files and r["failed"] == 0, r
            if n not in best or r["seconds"] < best[n]["seconds"]:
                best[n] = r
            shutil.rmtree(out)
    print(f"{'workers':>7} {'seconds':>8} {'files/s':>8} {'audio s/s':>10} {'speed-up':>9} {'start s':>8}")
    base = files / best[min(best)]["seconds"]
    for n in sorted(best):
        r = best[n]
        rate = files / r["seconds"]
        print(f"{n:7d} {r['seconds']:8.2f} {rate:8.2f} {audio / r['seconds']:10.1f} "
              f"{rate / base:9.2f} {r['startup_seconds']:8.2f}")
    print(f"(seconds: from the first task submitted to the last result, the cluster already up; "
          f"speed-up against {min(best)} worker(s))")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--blocks", type=int, default=10000)
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--files", type=int, default=40)
    p.add_argument("--workers", default="1,2,4")
    p.add_argument("--seconds", type=float, default=0,
                   help="generated files of this length instead of the data set's speech")
    p.add_argument("--repeats", type=int, default=2, help="runs per worker count (the best is kept)")
    p.add_argument("--skip-blocks", action="store_true", help="only the Dask throughput")
    p.add_argument("--data", default=os.environ.get("AUDIODENOISE_DATA_DIR",
                                                    os.path.join(ROOT, "..", "shared", "data")))
    args = p.parse_args()
    library = ad.library_path()
    print(f"library {ad.version()}: {library}; numpy {np.__version__}; {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as scratch:
        if not args.skip_blocks:
            block_overhead(c_baseline(scratch, library), args.blocks, args.rounds)
        dask_throughput(scratch, args.files, [int(w) for w in args.workers.split(",")], args.data,
                        args.seconds, args.repeats)


if __name__ == "__main__":
    main()
