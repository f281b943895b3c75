# SPDX-License-Identifier: BSD-3-Clause
"""denoise_file and python3 -m audiodenoise on real files."""

import glob
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import soundfile as sf

import audiodenoise as ad
from support import PASSTHROUGH, PYTHON_DIR, speechlike, to_int16


class Interrupted(Exception):
    pass


class DenoiseFile(unittest.TestCase):
    def setUp(self):
        self.dir = self.enterContext(tempfile.TemporaryDirectory())
        self.model = ad.Model(PASSTHROUGH)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, rate, channels, subtype, seconds=0.6):
        x = speechlike(rate, seconds, channels)
        sf.write(self.path(name), to_int16(x) if subtype == "PCM_16" else x, rate, subtype=subtype)
        return sf.read(self.path(name), dtype="float64", always_2d=True)[0]

    def test_formats_lengths_and_samples(self):
        cases = [
            # input, rate, channels, subtype, output, (format, subtype) written, max error dB
            ("a.wav", 16000, 2, "PCM_16", "a.flac", ("FLAC", "PCM_16"), None),  # exact
            ("b.wav", 48000, 1, "FLOAT", "b.w64", ("W64", "FLOAT"), -40),
            ("c.flac", 16000, 1, "PCM_24", "c.wav", ("WAV", "PCM_24"), -60),
            ("d.wav", 48000, 2, "PCM_16", "d.opus", ("OGG", "OPUS"), -10),
        ]
        for source, rate, channels, subtype, target, written, max_db in cases:
            with self.subTest(source=source, target=target):
                x = self.write(source, rate, channels, subtype)
                result = ad.denoise_file(self.path(source), self.path(target), model=self.model)
                self.assertEqual((result.format, result.subtype), written)
                info = sf.info(self.path(target))
                self.assertEqual((info.format, info.subtype), written)
                self.assertEqual((info.samplerate, info.channels), (rate, channels))
                y = sf.read(self.path(target), dtype="float64", always_2d=True)[0]
                self.assertEqual(len(y), len(x))
                if max_db is None:
                    np.testing.assert_array_equal(y, x)
                else:
                    edge = rate // 50
                    e = y[edge:-edge] - x[edge:-edge]
                    self.assertLess(10 * np.log10(np.sum(e**2) / np.sum(x[edge:-edge] ** 2) + 1e-30), max_db)
        self.assertEqual(glob.glob(self.path(".*")), [])

    def test_a_failure_keeps_the_old_output_and_leaves_no_temporary(self):
        self.write("in.wav", 16000, 1, "PCM_16", seconds=3)
        with open(self.path("corrupt.wav"), "wb") as f:
            f.write(b"RIFF" + os.urandom(200))
        with open(self.path("out.wav"), "wb") as f:
            f.write(b"earlier output")

        def stop(done, total):
            raise Interrupted()

        for what, call, kind in [
            ("input not audio", lambda: ad.denoise_file(self.path("corrupt.wav"), self.path("out.wav")), ad.InputFileError),
            ("missing input", lambda: ad.denoise_file(self.path("none.wav"), self.path("out.wav")), ad.InputFileError),
            ("interrupted", lambda: ad.denoise_file(self.path("in.wav"), self.path("out.wav"), progress=stop,
                                                    block_frames=1600), Interrupted),
            ("output is the input", lambda: ad.denoise_file(self.path("in.wav"), os.path.join(self.dir, ".", "in.wav")),
             ad.OutputFileError),
            ("unknown extension", lambda: ad.denoise_file(self.path("in.wav"), self.path("out.xyz")), ad.OutputFileError),
            ("missing folder", lambda: ad.denoise_file(self.path("in.wav"), self.path("no/out.wav")), ad.OutputFileError),
        ]:
            with self.subTest(what):
                with self.assertRaises(kind):
                    call()
                with open(self.path("out.wav"), "rb") as f:
                    self.assertEqual(f.read(), b"earlier output")
                self.assertEqual(sorted(os.listdir(self.dir)), ["corrupt.wav", "in.wav", "out.wav"])
                self.assertEqual(len(sf.read(self.path("in.wav"))[0]), 48000)


class CommandLine(unittest.TestCase):
    def run_tool(self, *args):
        return subprocess.run([sys.executable, "-m", "audiodenoise", *args], cwd=self.dir,
                              env=dict(os.environ, PYTHONPATH=PYTHON_DIR),
                              capture_output=True, text=True, timeout=120)

    def setUp(self):
        self.dir = self.enterContext(tempfile.TemporaryDirectory())
        x = speechlike(16000, 0.5, 2)
        sf.write(os.path.join(self.dir, "in.wav"), to_int16(x), 16000, subtype="PCM_16")
        sf.write(os.path.join(self.dir, "slow.wav"), to_int16(x), 4000, subtype="PCM_16")
        with open(os.path.join(self.dir, "junk.wav"), "w") as f:
            f.write("not audio")

    def test_denoises_a_file(self):
        done = self.run_tool("in.wav", "out.flac", "--model", PASSTHROUGH)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("in.wav -> out.flac", done.stderr)
        x, y = (sf.read(os.path.join(self.dir, n), dtype="int16")[0] for n in ("in.wav", "out.flac"))
        np.testing.assert_array_equal(y, x)
        quiet = self.run_tool("in.wav", "out2.wav", "-q", "--first-channel", "--attenuation-limit", "12",
                              "--mask", "0.9")
        self.assertEqual((quiet.returncode, quiet.stdout, quiet.stderr), (0, "", ""))

    def test_exit_codes(self):
        for args, code, words in [
            (["in.wav"], 2, "OUT"),
            (["in.wav", "out.wav", "--mask", "2"], 2, "outside 0..1"),
            (["in.wav", "out.wav", "--model", ""], 2, "empty"),
            (["in.wav", "./in.wav"], 2, "is the input itself"),
            (["none.wav", "out.wav"], 3, "No such file"),
            (["junk.wav", "out.wav"], 3, "not recognised"),
            (["slow.wav", "out.wav"], 4, "4000"),
            (["in.wav", "out.wav", "--model", "junk.wav"], 5, "junk.wav"),
            (["in.wav", "no/out.wav"], 6, "no/out.wav"),
        ]:
            with self.subTest(args=args):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(words, done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out.wav")))

    def test_version(self):
        done = self.run_tool("--version")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(ad.version(), done.stdout)


if __name__ == "__main__":
    unittest.main()
