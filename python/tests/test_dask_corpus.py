# SPDX-License-Identifier: BSD-3-Clause
"""examples/denoise_corpus_dask.py on a two-worker local cluster (worker processes)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import soundfile as sf

from support import EXAMPLE, PASSTHROUGH, PYTHON_DIR, speechlike, to_int16

GOOD = ["a/one.wav", "a/two.flac", "a/b/three.wav", "four.wav", "a/b/c/five.flac", "six.wav"]


class DaskCorpus(unittest.TestCase):
    def setUp(self):
        self.dir = self.enterContext(tempfile.TemporaryDirectory())
        self.input = os.path.join(self.dir, "in")
        self.output = os.path.join(self.dir, "out")
        for i, name in enumerate(GOOD):
            path = os.path.join(self.input, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            rate, channels = (16000, 1) if i % 2 else (48000, 2)
            sf.write(path, to_int16(speechlike(rate, 0.3, channels, seed=i)), rate, subtype="PCM_16")
        with open(os.path.join(self.input, "a", "broken.wav"), "wb") as f:
            f.write(b"RIFF\x10\x00\x00\x00WAVEjunk" + bytes(100))
        with open(os.path.join(self.input, "notes.txt"), "w") as f:
            f.write("not audio, not taken\n")
        # What a killed worker leaves: a temporary beside an output that never appeared.
        os.makedirs(os.path.join(self.output, "a"))
        self.stale = os.path.join(self.output, "a", ".one.wav.0badf00d.part")
        with open(self.stale, "wb") as f:
            f.write(b"half a file")

    def run_example(self, report):
        done = subprocess.run(
            [sys.executable, EXAMPLE, self.input, self.output, "--workers", "2",
             "--model", PASSTHROUGH, "--report", report],
            env=dict(os.environ, PYTHONPATH=PYTHON_DIR), capture_output=True, text=True, timeout=240)
        self.assertTrue(os.path.exists(report), done.stderr)
        with open(report) as f:
            return done, json.load(f)

    def test_denoises_each_file_once_lists_failures_and_resumes(self):
        first, report = self.run_example(os.path.join(self.dir, "first.json"))
        self.assertEqual(first.returncode, 1, first.stderr)
        files = report["files"]
        self.assertEqual(sorted(files), sorted(GOOD + ["a/broken.wav"]))
        self.assertEqual(files["a/broken.wav"]["status"], "failed")
        self.assertIn("a/broken.wav", first.stderr.split("failed:")[1])
        self.assertEqual((report["denoised"], report["failed"]), (len(GOOD), 1))
        # One model per worker process, loaded once, used by every task there.
        loads = {(files[n]["pid"], files[n]["model_loads"]) for n in GOOD}
        self.assertLessEqual(len({pid for pid, _ in loads}), 2)
        self.assertEqual({count for _, count in loads}, {1})
        for name in GOOD:
            x = sf.read(os.path.join(self.input, name), dtype="int16")[0]
            y = sf.read(os.path.join(self.output, name), dtype="int16")[0]
            self.assertEqual(files[name]["status"], "done")
            self.assertEqual(y.shape, x.shape, name)
            if files[name]["rate"] == 16000:  # the pass-through model gives it back exactly
                np.testing.assert_array_equal(y, x)
        self.assertFalse(os.path.exists(self.stale))
        self.assertFalse(os.path.exists(os.path.join(self.output, "notes.txt")))
        leftovers = [n for _, _, names in os.walk(self.output) for n in names if n.startswith(".")]
        self.assertEqual(leftovers, [])

        stamps = {n: os.stat(os.path.join(self.output, n)).st_mtime_ns for n in GOOD}
        second, report = self.run_example(os.path.join(self.dir, "second.json"))
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertEqual((report["denoised"], report["skipped"], report["failed"]), (0, len(GOOD), 1))
        self.assertEqual({n: os.stat(os.path.join(self.output, n)).st_mtime_ns for n in GOOD}, stamps)


if __name__ == "__main__":
    unittest.main()
