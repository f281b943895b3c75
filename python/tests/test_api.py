# SPDX-License-Identifier: BSD-3-Clause
"""denoise, Denoiser and Model against the real library and the shipped models."""

import ctypes
import os
import tempfile
import threading
import unittest

import numpy as np

import audiodenoise as ad
from support import HEADS_MODEL, PASSTHROUGH, PYTHON_DIR, speechlike, to_int16


def signal(rate, seconds, channels, dtype, seed=0):
    x = speechlike(rate, seconds, channels, seed)
    x = to_int16(x) if dtype == np.int16 else x.astype(dtype)
    return x[:, 0] if channels == 1 else x


def error_db(got, want):
    """Level of got - want relative to want, in dB."""
    got, want = got.astype(np.float64), want.astype(np.float64)
    return 10 * np.log10(np.sum((got - want) ** 2) / np.sum(want**2) + 1e-30)


class PassThroughModel(unittest.TestCase):
    """With gains of exactly 1 the result is the input: latency removed, tail flushed."""

    @classmethod
    def setUpClass(cls):
        cls.model = ad.Model(PASSTHROUGH)

    def test_returns_the_input(self):
        for rate in (16000, 48000):
            for channels in (1, 2):
                for dtype in (np.int16, np.float32):
                    with self.subTest(rate=rate, channels=channels, dtype=dtype.__name__):
                        x = signal(rate, 0.75, channels, dtype)
                        y = ad.denoise(x, rate, model=self.model)
                        self.assertEqual((y.shape, y.dtype), (x.shape, x.dtype))
                        if rate != 16000:
                            # The rate converters' passband error, the edges left out.
                            edge = rate // 50
                            self.assertLess(error_db(y[edge:-edge], x[edge:-edge]), -50)
                        elif dtype == np.int16:
                            np.testing.assert_array_equal(y, x)
                        else:  # the overlap-add's float rounding
                            np.testing.assert_allclose(y, x, rtol=0, atol=1e-6)

    def test_float64_and_column_shapes_come_back_as_given(self):
        x = signal(16000, 0.3, 1, np.float64)
        for samples in (x, x.reshape(-1, 1)):
            y = ad.denoise(samples, 16000, model=self.model)
            self.assertEqual((y.shape, y.dtype), (samples.shape, np.float64))
            np.testing.assert_allclose(y, samples, atol=1e-6)


class Streaming(unittest.TestCase):
    def test_random_blocks_equal_one_call(self):
        rng = np.random.default_rng(20261223)
        for rate, channels, dtype in ((16000, 1, np.int16), (48000, 2, np.float32),
                                      (44100, 1, np.float32)):
            with self.subTest(rate=rate, channels=channels, dtype=dtype.__name__):
                x = signal(rate, 1.0, channels, dtype, seed=3)
                whole = ad.denoise(x, rate)
                self.assertGreater(error_db(whole, x), -20, "the default model changed nothing")
                with ad.Denoiser(rate, channels) as d:
                    for _ in range(2):  # flush() starts a new stream: the same result again
                        pieces, start = [], 0
                        while start < len(x):
                            n = int(rng.integers(0, 3000))
                            pieces.append(d.process(x[start:start + n]))
                            start += n
                        pieces.append(d.flush())
                        streamed = np.concatenate(pieces)
                        self.assertEqual(len(streamed), len(x) + d.latency)
                        np.testing.assert_array_equal(streamed[d.latency:], whole)

    def test_out_argument_and_in_place(self):
        x = signal(48000, 0.2, 2, np.float32)
        with ad.Denoiser(48000, 2) as a, ad.Denoiser(48000, 2) as b:
            want = a.process(x)
            block = x.copy()
            self.assertIs(b.process(block, out=block), block)
            np.testing.assert_array_equal(block, want)


class Options(unittest.TestCase):
    def test_channel_modes(self):
        x = signal(16000, 0.5, 2, np.float32)
        each = ad.denoise(x, 16000, channels="each")
        first = ad.denoise(x, 16000, channels="first")
        left, right = (ad.denoise(np.ascontiguousarray(x[:, c]), 16000) for c in (0, 1))
        np.testing.assert_array_equal(each[:, 0], left)
        np.testing.assert_array_equal(each[:, 1], right)
        np.testing.assert_array_equal(first[:, 0], left)
        np.testing.assert_array_equal(first[:, 1], left)

    def test_controls_reach_the_library(self):
        x = signal(16000, 0.5, 1, np.int16)
        np.testing.assert_array_equal(ad.denoise(x, 16000, bypass=True), x)
        unlimited = error_db(ad.denoise(x, 16000), x)
        limited = error_db(ad.denoise(x, 16000, attenuation_limit_db=3), x)
        self.assertLess(limited, unlimited - 3)
        # the band gains alone take less than the default, refined bin by bin
        self.assertLess(error_db(ad.denoise(x, 16000, refine_bins=False), x), unlimited)
        with ad.Denoiser(16000, 1) as d:
            d.set_bypass(True)
            y = np.concatenate([d.process(x), d.flush(np.int16)])[d.latency:]
            np.testing.assert_array_equal(y[1600:], x[1600:])  # after the cross-fade


class HeaderMirror(unittest.TestCase):
    def test_options_and_statuses_follow_the_header(self):
        # The ctypes mirror of adn_options and the status numbers, field for field against
        # the C header: a field the header gains and the mirror lacks would have
        # adn_options_init write past the Python structure.
        import re

        from audiodenoise import _lib
        header = os.path.join(PYTHON_DIR, "..", "include", "audiodenoise_stream.h")
        with open(header) as f:
            text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
        body = re.search(r"typedef struct adn_options \{(.*?)\} adn_options;", text, re.S).group(1)
        fields = re.findall(r"(uint32_t|int32_t|float)\s+(\w+);", body)
        kinds = {"uint32_t": ctypes.c_uint32, "int32_t": ctypes.c_int32, "float": ctypes.c_float}
        self.assertEqual([(n, kinds[t]) for t, n in fields], list(_lib.Options._fields_))
        statuses = dict(re.findall(r"ADN_(\w+) = (\d+)", text))
        for name, value in statuses.items():
            self.assertEqual(getattr(_lib, name), int(value), name)


class VoiceActivity(unittest.TestCase):
    def test_speech_probability_and_the_gate(self):
        # Quiet noise, then louder noise: the probability (None without a speech head, as the
        # pass-through model has none) rises after the latency; the gate takes a pause down and
        # needs the head.
        rng = np.random.default_rng(4)
        quiet = rng.uniform(-1e-4, 1e-4, 8000).astype(np.float32)
        loud = rng.uniform(-0.1, 0.1, 8000).astype(np.float32)
        with ad.Denoiser(16000, 1, model=PASSTHROUGH) as plain:
            self.assertIsNone(plain.speech_probability)
            with self.assertRaises(ad.NotInModelError):
                plain.set_gate(True)
            plain.set_gate(False)
        with self.assertRaises(ad.NotInModelError):
            ad.Denoiser(16000, 1, model=PASSTHROUGH, gate=True)
        with ad.Denoiser(16000, 1, model=HEADS_MODEL) as d:
            self.assertEqual(d.speech_probability, 0.0)
            d.process(quiet)
            self.assertLess(d.speech_probability, 0.05)
            d.process(loud[:d.latency - 160])
            self.assertLess(d.speech_probability, 0.05)  # the burst is a hop or more from the output
            d.process(loud[d.latency - 160:d.latency + 320])
            self.assertGreater(d.speech_probability, 0.5)
            with self.assertRaises(ad.InvalidArgumentError):
                d.set_gate(True, float("nan"))
        with ad.Denoiser(16000, 1, model=HEADS_MODEL, gate=True, gate_hold_ms=100,
                         attenuation_limit_db=30) as g, ad.Denoiser(16000, 1, model=HEADS_MODEL,
                                                                    attenuation_limit_db=30) as o:
            x = np.concatenate([loud, quiet * 10, quiet * 10])
            gated, ungated = g.process(x), o.process(x)
            pause = slice(8000 + g.latency + 4000, 24000)
            self.assertLess(np.sqrt(np.mean(gated[pause] ** 2)), 0.5 * np.sqrt(np.mean(ungated[pause] ** 2)))
            np.testing.assert_array_equal(gated[:8000 + g.latency], ungated[:8000 + g.latency])


class SharedModel(unittest.TestCase):
    def test_threads_sharing_one_model_match_one_thread(self):
        model = ad.Model()
        inputs = [signal(48000, 0.5, 1, np.float32, seed=s) for s in range(4)]
        alone = [ad.denoise(x, 48000, model=model) for x in inputs]
        results = [None] * len(inputs)
        # Made before the model is closed (a thread could otherwise reach the model after
        # close), then run in their threads.
        denoisers = [ad.Denoiser(48000, 1, model=model) for _ in inputs]

        def run(i):
            with denoisers[i] as d:
                results[i] = np.concatenate([d.process(inputs[i]), d.flush()])[d.latency:]

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(inputs))]
        model.close()  # the denoisers keep the weights alive
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for got, want in zip(results, alone):
            np.testing.assert_array_equal(got, want)


class BadInput(unittest.TestCase):
    def test_each_gives_a_clear_exception(self):
        x = signal(16000, 0.1, 1, np.float32)
        stereo = signal(16000, 0.1, 2, np.float32)
        nan, inf, huge, huge64 = x.copy(), stereo.copy(), x.copy(), x.astype(np.float64)
        nan[5] = np.nan
        inf[7, 1] = np.inf
        huge[9] = np.finfo(np.float32).max
        huge64[11] = -1e300  # no float32 at all
        with open(PASSTHROUGH, "rb") as f:
            model_bytes = f.read()
        scratch = self.enterContext(tempfile.TemporaryDirectory())
        text_file = os.path.join(scratch, "model.tdnm")
        with open(text_file, "w") as f:
            f.write("not a model\n" * 100)
        closed = ad.Denoiser(16000, 1)
        closed.close()
        mono = ad.Denoiser(16000, 1)
        busy = ad.Denoiser(16000, 1)
        busy._lock.acquire()  # as if another thread were inside a call
        cases = [
            # (what, call, exception, status (None: raised before the library), words)
            ("int32 samples", lambda: ad.denoise(x.astype(np.int32), 16000), ad.SampleTypeError, None, "int16"),
            ("complex samples", lambda: ad.denoise(x.astype(np.complex64), 16000), ad.SampleTypeError, None, "complex64"),
            ("a 3-D array", lambda: ad.denoise(np.zeros((10, 2, 2), np.float32), 16000), ad.InputError, None, "shaped"),
            ("an empty array", lambda: ad.denoise(np.zeros(0, np.int16), 16000), ad.InputError, None, "no samples"),
            ("NaN", lambda: ad.denoise(nan, 16000), ad.InputError, None, "frame 5"),
            ("infinity", lambda: ad.denoise(inf, 16000), ad.InputError, None, "frame 7, channel 1"),
            ("the float maximum", lambda: ad.denoise(huge, 16000), ad.InputError, None, "beyond 2^40 (3.40282e+38)"),
            ("1e300 in float64", lambda: mono.process(huge64), ad.InputError, None, "frame 11"),
            ("a rate of 0", lambda: ad.denoise(x, 0), ad.UnsupportedError, 2, ""),
            ("a fractional rate", lambda: ad.denoise(x, 16000.5), ad.UnsupportedError, None, "whole"),
            ("9 channels", lambda: ad.denoise(np.zeros((160, 9), np.float32), 16000), ad.UnsupportedError, 2, ""),
            ("a negative limit", lambda: ad.denoise(x, 16000, attenuation_limit_db=-1), ad.InvalidArgumentError, 1, ""),
            ("an unknown channel mode", lambda: ad.denoise(stereo, 16000, channels="left"), ValueError, None, "each"),
            ("bytes that are not a model", lambda: ad.Model(b"not a model" * 50), ad.BadModelError, 4, ""),
            ("a truncated model", lambda: ad.Model(model_bytes[:len(model_bytes) // 2]), ad.BadModelError, 4, ""),
            ("a file that is not a model", lambda: ad.Model(text_file), ad.BadModelError, 4, ""),
            ("a missing model file", lambda: ad.Model(os.path.join(scratch, "none.tdnm")), ad.ModelFileError, 3, ""),
            ("a folder as model", lambda: ad.Model(scratch), ad.ModelFileError, 3, ""),
            ("a stereo block for mono", lambda: mono.process(stereo), ad.InputError, None, "(frames, 1)"),
            # A (channels, frames) array, as other audio libraries lay them out, is named so.
            ("a channels-first array", lambda: ad.denoise(np.zeros((2, 4800), np.float32), 48000),
             ad.InputError, None, "looks channels-first, but the layout is (frames, channels): pass the array transposed"),
            ("a channels-first block", lambda: ad.Denoiser(48000, 2).process(np.zeros((2, 480), np.float32)),
             ad.InputError, None, "looks channels-first"),
            ("a closed denoiser", lambda: closed.process(x), ValueError, None, "closed"),
            ("a call from a second thread", lambda: busy.process(x), ad.ConcurrentUseError, None, "thread"),
        ]
        for what, call, kind, status, words in cases:
            with self.subTest(what):
                with self.assertRaises(kind) as caught:
                    call()
                error = caught.exception
                if isinstance(error, ad.AudioDenoiseError):
                    self.assertEqual(error.status, status or 0)
                    if status:  # the library's own reason is in the text
                        self.assertTrue(error.message)
                        self.assertIn(error.message, str(error))
                self.assertIn(words, str(error))
        busy._lock.release()
        # Nothing above broke the denoisers that were refused a call.
        self.assertEqual(len(mono.process(x)), len(x))
        self.assertEqual(len(busy.process(x)), len(x))


class HostileMagnitudes(unittest.TestCase):
    def test_every_input_gives_finite_output(self):
        # With nonfinite="zero" whatever the library cannot take is silence, counted per
        # block; up to the bound everything is taken as it is, and the output stays finite.
        bound = ad._lib.MAX_SAMPLE_MAGNITUDE
        tiny = np.finfo(np.float32).smallest_subnormal
        alternating = np.where(np.arange(4800) % 2, 1, -1).astype(np.float32)
        for what, block, counted in [
            ("+-1e30", np.array([1e30, -1e30] * 2400, np.float32), 1),
            ("alternating +-float max", alternating * np.finfo(np.float32).max, 1),
            ("alternating +-bound", alternating * np.float32(bound), 0),
            ("denormals", alternating * tiny, 0),
        ]:
            with self.subTest(what):
                with ad.Denoiser(48000, 1, nonfinite="zero") as d:
                    out = np.concatenate([d.process(block), d.process(signal(48000, 0.1, 1, np.float32)), d.flush()])
                    self.assertTrue(np.isfinite(out).all())
                    self.assertEqual(d.nonfinite_blocks, counted)


if __name__ == "__main__":
    unittest.main()
