#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Denoises every audio file under DIR into OUT (the same tree) on a Dask cluster.

    python3 examples/denoise_corpus_dask.py DIR OUT                      # a local cluster
    python3 examples/denoise_corpus_dask.py DIR OUT --scheduler tcp://host:8786

Each file is one task. Every worker process loads the model once (sent to it by the
client, so the workers need no copy of the model file) and shares it between its threads.
Outputs are written to a hidden temporary beside them and renamed into place when
complete, so a run can be stopped or a worker killed at any time: the next run skips every
output already there (and newer than its input) and redoes the rest. Failures are listed
at the end; the exit status is 1 when any file failed.

With --scheduler, DIR and OUT must be the same paths on every worker's machine (a shared
file system), and the audiodenoise package must be importable there.
"""

from __future__ import annotations

import argparse
import glob
import json
import logging
import os
import sys
import time
from typing import Dict, List, Optional, Tuple

from distributed import Client, LocalCluster, as_completed, get_worker
from distributed.diagnostics.plugin import WorkerPlugin

EXTENSIONS = (".wav", ".flac", ".ogg", ".opus", ".mp3", ".aif", ".aiff", ".caf", ".w64", ".rf64")
PLUGIN_NAME = "audiodenoise-model"


def find_inputs(root: str, extensions: Tuple[str, ...]) -> List[str]:
    """Audio files under root, as sorted paths relative to it (hidden files left out)."""
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if not d.startswith("."))
        for name in files:
            if not name.startswith(".") and name.lower().endswith(extensions):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def is_finished(source: str, target: str) -> bool:
    """An output is finished when it exists and is not older than its input: outputs only
    ever appear under their own name complete."""
    try:
        return os.path.getmtime(target) >= os.path.getmtime(source)
    except OSError:
        return False


class ModelPlugin(WorkerPlugin):
    """Loads the model once in each worker process, when the worker starts or joins."""

    name = PLUGIN_NAME

    def __init__(self, model_bytes: Optional[bytes]) -> None:
        self.model_bytes = model_bytes

    def setup(self, worker) -> None:
        import audiodenoise
        model = audiodenoise.Model(self.model_bytes) if self.model_bytes else audiodenoise.Model()
        # Kept on the worker object, where every task running in that process finds it.
        setattr(worker, "audiodenoise_model", model)
        setattr(worker, "audiodenoise_model_loads", getattr(worker, "audiodenoise_model_loads", 0) + 1)

    def teardown(self, worker) -> None:
        model = getattr(worker, "audiodenoise_model", None)
        if model is not None:
            model.close()


def denoise_one(source: str, target: str, options: Dict) -> Dict:
    """The task: one file, with the model of the worker it runs on."""
    import audiodenoise

    worker = get_worker()
    folder, name = os.path.split(target)
    os.makedirs(folder, exist_ok=True)
    # Temporaries of a run whose worker was killed while writing this file.
    for stale in glob.glob(os.path.join(glob.escape(folder), "." + glob.escape(name) + ".*.part")):
        try:
            os.unlink(stale)
        except FileNotFoundError:
            pass
    result = audiodenoise.denoise_file(source, target, model=getattr(worker, "audiodenoise_model"),
                                       **options)
    return {"frames": result.frames, "rate": result.rate, "seconds": result.seconds,
            "worker": worker.address, "pid": os.getpid(),
            "model_loads": getattr(worker, "audiodenoise_model_loads")}


def parse_args(argv: Optional[List[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("input", metavar="DIR", help="folder tree of audio files")
    p.add_argument("output", metavar="OUT", help="output folder; mirrors DIR")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="a running Dask scheduler (default: start a local cluster)")
    p.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                   help="local cluster: worker processes (default: the number of cores)")
    p.add_argument("--model", metavar="FILE", help="network model (default: the built-in one)")
    floor = p.add_mutually_exclusive_group()
    floor.add_argument("--low-band-floor", type=float, metavar="F",
                       help="0..1: the least gain at 0 Hz, falling to none at 3 kHz (default: the library's)")
    floor.add_argument("--mask", type=float, metavar="VALUE", help="the older spelling: --low-band-floor 1-VALUE")
    p.add_argument("--attenuation-limit", type=float, metavar="DB",
                   help="remove at most DB decibels of noise (default: the library's)")
    p.add_argument("--first-channel", action="store_true",
                   help="denoise the first channel and write it to every channel")
    p.add_argument("--band-gains", action="store_true",
                   help="the network's band gains as they are, not refined bin by bin")
    p.add_argument("--extensions", default=",".join(e[1:] for e in EXTENSIONS),
                   help="file extensions taken, comma-separated (default: %(default)s)")
    p.add_argument("--retries", type=int, default=0,
                   help="times a task is retried after an error (default: %(default)s)")
    p.add_argument("--force", action="store_true",
                   help="denoise every file again, also those whose output is already there")
    p.add_argument("--report", metavar="FILE", help="write a JSON report of every file")
    p.add_argument("-q", "--quiet", action="store_true", help="print only the summary")
    args = p.parse_args(argv)
    if args.workers < 1:
        p.error("--workers must be at least 1")
    if args.mask is not None and not 0 <= args.mask <= 1:
        p.error("--mask must be within 0..1")
    if args.low_band_floor is not None and not 0 <= args.low_band_floor <= 1:
        p.error("--low-band-floor must be within 0..1")
    if args.attenuation_limit is not None and not args.attenuation_limit >= 0:
        p.error("--attenuation-limit must be 0 or more")
    return args


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(argv)

    root, out_root = os.path.abspath(args.input), os.path.abspath(args.output)
    if not os.path.isdir(root):
        print(f"{args.input}: not a folder", file=sys.stderr)
        return 2
    if os.path.realpath(out_root) == os.path.realpath(root):
        print("OUT must not be DIR itself: the outputs would replace the inputs", file=sys.stderr)
        return 2
    model_bytes = None
    if args.model:
        try:
            with open(args.model, "rb") as f:
                model_bytes = f.read()
        except OSError as e:
            print(f"{args.model}: {e.strerror}", file=sys.stderr)
            return 2
        import audiodenoise  # check it here once rather than on every worker
        try:
            audiodenoise.Model(model_bytes).close()
        except audiodenoise.AudioDenoiseError as e:
            print(f"{args.model}: {e}", file=sys.stderr)
            return 2
    options = {"channels": "first" if args.first_channel else "each",
               "attenuation_limit_db": args.attenuation_limit,
               "low_band_floor": args.low_band_floor if args.mask is None else 1.0 - args.mask,
               "refine_bins": not args.band_gains}

    extensions = tuple("." + e.strip().lower().lstrip(".") for e in args.extensions.split(",") if e.strip())
    inputs = find_inputs(root, extensions)
    if os.path.realpath(out_root).startswith(os.path.realpath(root) + os.sep):
        inside = os.path.relpath(os.path.realpath(out_root), os.path.realpath(root)) + os.sep
        inputs = [p for p in inputs if not p.startswith(inside)]
    todo = [p for p in inputs
            if args.force or not is_finished(os.path.join(root, p), os.path.join(out_root, p))]
    skipped = len(inputs) - len(todo)
    pending = set(todo)
    report: Dict[str, Dict] = {p: {"status": "skipped"} for p in inputs if p not in pending}
    log = (lambda *a: None) if args.quiet else (lambda *a: print(*a, file=sys.stderr, flush=True))
    log(f"{len(inputs)} files under {args.input}: {skipped} already done, {len(todo)} to denoise")

    started = time.monotonic()
    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None,
                               silence_logs=logging.ERROR)
        client = Client(cluster)
    failures: List[Tuple[str, str]] = []
    try:
        client.register_worker_plugin(ModelPlugin(model_bytes), name=PLUGIN_NAME)
        ready = time.monotonic()
        futures = client.map(denoise_one, [os.path.join(root, p) for p in todo],
                             [os.path.join(out_root, p) for p in todo],
                             options=options, pure=False, retries=args.retries)
        by_future = dict(zip(futures, todo))
        width = len(str(len(todo)))
        for count, future in enumerate(as_completed(futures), 1):
            path = by_future[future]
            if future.status == "finished":
                info = future.result()
                report[path] = {"status": "done", **info}
                log(f"[{count:{width}}/{len(todo)}] {path}: {info['frames'] / info['rate']:.1f} s "
                    f"of audio in {info['seconds']:.2f} s")
            else:
                error = future.exception()
                message = f"{type(error).__name__}: {error}"
                failures.append((path, message))
                report[path] = {"status": "failed", "error": message}
                log(f"[{count:{width}}/{len(todo)}] {path}: FAILED: {message}")
            future.release()
        finished = time.monotonic()
        if args.scheduler:  # a shared cluster: its workers drop the model again
            client.unregister_worker_plugin(PLUGIN_NAME)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    done = len(todo) - len(failures)
    rate = done / (finished - ready) if finished > ready else 0.0
    print(f"denoised {done}, skipped {skipped}, failed {len(failures)} in {finished - ready:.2f} s "
          f"({rate:.2f} files/s; cluster start {ready - started:.2f} s)", file=sys.stderr)
    if failures:
        print("failed:", file=sys.stderr)
        for path, message in failures:
            print(f"  {path}: {message}", file=sys.stderr)
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"files": report, "denoised": done, "skipped": skipped,
                       "failed": len(failures), "seconds": finished - ready,
                       "startup_seconds": ready - started}, f, indent=1, sort_keys=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
