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


    def test_hostile_magnitudes_give_finite_output_in_every_format(self):
        # The lossy encoders get samples within full scale (the MP3 one aborted the process
        # on 1e10); what the library cannot take is silence.
        x = speechlike(16000, 0.5, 1).astype(np.float32).reshape(-1)
        x[100], x[200] = np.finfo(np.float32).max, -1e30
        x[4000:6000] = np.where(np.arange(2000) % 2, 1e10, -1e10)
        x[7000:7100] = np.finfo(np.float32).smallest_subnormal
        sf.write(self.path("in.wav"), x, 16000, subtype="FLOAT")
        for target in ["out.wav", "out.flac", "out.mp3", "out.ogg", "out.opus"]:
            with self.subTest(target):
                ad.denoise_file(self.path("in.wav"), self.path(target))
                y = sf.read(self.path(target), dtype="float64")[0]
                self.assertEqual(len(y), len(x))
                self.assertTrue(np.isfinite(y).all())
        self.assertEqual(glob.glob(self.path(".*")), [])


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
        # The command-line tool's rule for inputs: 3 when the system cannot give the bytes,
        # 4 when they were read and are not audio (or not audio it takes).
        sf.write(os.path.join(self.dir, "good.flac"), to_int16(speechlike(16000, 1.0, 1)), 16000, subtype="PCM_16")
        with open(os.path.join(self.dir, "good.flac"), "rb") as f:
            flac = f.read()
        with open(os.path.join(self.dir, "half.flac"), "wb") as f:
            f.write(flac[:len(flac) // 2])
        with open(os.path.join(self.dir, "id3.mp3"), "wb") as f:
            f.write(b"ID3\x03\x00\x00\x00\x00\x00\x0a" + bytes(10) + np.random.default_rng(5).bytes(4000))
        open(os.path.join(self.dir, "empty.wav"), "wb").close()
        os.mkdir(os.path.join(self.dir, "folder.wav"))
        for args, code, words in [
            (["in.wav"], 2, "OUT"),
            (["in.wav", "out.wav", "--mask", "2"], 2, "outside 0..1"),
            (["in.wav", "out.wav", "--model", ""], 2, "empty"),
            (["in.wav", "./in.wav"], 2, "is the input itself"),
            (["none.wav", "out.wav"], 3, "No such file"),
            (["folder.wav", "out.wav"], 3, "directory"),
            (["/proc/self/mem", "out.wav"], 3, "Input/output error"),
            (["junk.wav", "out.wav"], 4, "not recognised"),
            (["empty.wav", "out.wav"], 4, "it is empty"),
            (["half.flac", "out.wav"], 4, "damaged or cut short"),
            (["id3.mp3", "out.wav"], 4, "ID3 tag but no MPEG audio"),
            (["slow.wav", "out.wav"], 4, "4000"),
            (["in.wav", "out.wav", "--model", "junk.wav"], 5, "junk.wav"),
            (["in.wav", "no/out.wav"], 6, "no/out.wav"),
        ]:
            with self.subTest(args=args):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertNotIn("does not exist", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out.wav")))

    def test_quiet_silences_the_decoders_too(self):
        # mpg123 warns about an MP3 cut short on descriptor 2 by itself.
        sf.write(os.path.join(self.dir, "in.mp3"), speechlike(16000, 2.0, 1), 16000, format="MP3")
        with open(os.path.join(self.dir, "in.mp3"), "rb") as f:
            mp3 = f.read()
        with open(os.path.join(self.dir, "cut.mp3"), "wb") as f:
            f.write(mp3[:len(mp3) // 2])
        loud = self.run_tool("cut.mp3", "out.wav", "--model", PASSTHROUGH)
        self.assertEqual(loud.returncode, 0, loud.stderr)
        self.assertIn("Xing", loud.stderr)
        quiet = self.run_tool("cut.mp3", "out.wav", "--model", PASSTHROUGH, "-q")
        self.assertEqual((quiet.returncode, quiet.stderr), (0, ""))
        failing = self.run_tool("cut.mp3", "no/out.wav", "-q")
        self.assertEqual(failing.returncode, 6)
        self.assertIn("no/out.wav", failing.stderr)

    def test_version(self):
        done = self.run_tool("--version")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(ad.version(), done.stdout)


if __name__ == "__main__":
    unittest.main()
