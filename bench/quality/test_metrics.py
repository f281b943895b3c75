import os
import sys
import unittest

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import metrics  # noqa: E402

import datasplit  # noqa: E402

SPEECH = os.path.join(datasplit.DEFAULT_DATA_DIR,
                      "speech", "vcc2016_SF1_t100001.flac")


def speech_like(fs=16000, seconds=2.5, seed=5):
    """A synthetic stand-in for a short utterance: voiced syllables (harmonics of a gliding
    pitch shaped by three formants) at about 4 per second, a fricative burst between some
    of them, and short pauses over a low noise floor, so that silence removal, band envelopes and delay search
    see what they see in speech."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(fs * seconds)) / fs
    f0 = 140 + 30 * np.sin(2 * np.pi * 0.7 * t) + 15 * np.sin(2 * np.pi * 3.1 * t)
    phase = 2 * np.pi * np.cumsum(f0) / fs
    formants = 700 + 300 * np.sin(2 * np.pi * 1.3 * t), 1400 + 500 * np.sin(2 * np.pi * 0.9 * t + 1), 2600
    voiced = np.zeros_like(t)
    for k in range(1, 40):
        fk = k * f0
        amp = sum(1 / (1 + ((fk - f) / 120) ** 2) for f in formants) / k ** 0.5
        voiced += amp * np.sin(k * phase) * (fk < fs / 2)
    syllables = np.clip(np.sin(2 * np.pi * 4 * t + 0.3), 0, None) ** 1.5
    pauses = (np.sin(2 * np.pi * 0.55 * t) > -0.8).astype(float)
    hiss = np.diff(rng.standard_normal(len(t) + 1))
    fricative = np.clip(-np.sin(2 * np.pi * 4 * t + 0.3), 0, None) ** 4 * (np.sin(2 * np.pi * 1.1 * t) > 0.2)
    x = (voiced * syllables + 0.3 * hiss * fricative) * pauses
    x = 0.1 * x / np.sqrt(np.mean(x ** 2))
    # A recording's noise floor, 60 dB down: no frame is exactly silent.
    return x + 1e-4 * rng.standard_normal(len(t)), fs


def with_white_noise(x, snr_db, seed):
    n = np.random.default_rng(seed).standard_normal(len(x))
    n *= np.sqrt(np.sum(x ** 2) / np.sum(n ** 2) / 10 ** (snr_db / 10))
    return x + n


class MetricsOnSpeechLike(unittest.TestCase):
    """The measures on the synthetic utterance; MetricsOnSpeech repeats them on a recording."""

    @classmethod
    def setUpClass(cls):
        cls.x, cls.fs = speech_like()

    def test_stoi_of_identical_signals_is_one(self):
        self.assertAlmostEqual(metrics.stoi(self.x, self.x, self.fs), 1.0, places=6)

    def test_stoi_falls_with_noise_and_ignores_gain(self):
        scores = [metrics.stoi(self.x, with_white_noise(self.x, snr, 7), self.fs) for snr in (20, 5, -5)]
        self.assertGreater(scores[0], scores[1])
        self.assertGreater(scores[1], scores[2])
        self.assertGreater(scores[0], 0.9)
        self.assertLess(scores[2], 0.85)
        noisy = with_white_noise(self.x, 5, 7)
        self.assertAlmostEqual(metrics.stoi(self.x, 0.1 * noisy, self.fs), scores[1], places=6)

    def test_si_sdr_of_scaled_copy_and_of_known_snr(self):
        self.assertGreater(metrics.si_sdr(self.x, 0.37 * self.x), 100.0)
        for snr in (0.0, 10.0, 20.0):
            self.assertAlmostEqual(metrics.si_sdr(self.x, with_white_noise(self.x, snr, 3)), snr, delta=0.3)

    def test_segmental_snr_is_clamped_and_ordered(self):
        self.assertAlmostEqual(metrics.segmental_snr(self.x, self.x, self.fs), metrics.SEGSNR_MAX_DB)
        self.assertAlmostEqual(metrics.segmental_snr(self.x, -3 * self.x, self.fs), metrics.SEGSNR_MIN_DB)
        hi = metrics.segmental_snr(self.x, with_white_noise(self.x, 20, 1), self.fs)
        lo = metrics.segmental_snr(self.x, with_white_noise(self.x, 0, 1), self.fs)
        self.assertGreater(hi, lo)
        self.assertTrue(metrics.SEGSNR_MIN_DB < lo < hi < metrics.SEGSNR_MAX_DB)

    def test_align_recovers_known_delay_either_way(self):
        noisy = with_white_noise(self.x, 5, 11)
        for d in (0, 1, 37, 480, -25):
            delayed = metrics.shift(noisy, -d, len(noisy))
            aligned, lag = metrics.align(self.x, delayed, self.fs)
            self.assertEqual(lag, d)
            self.assertEqual(len(aligned), len(self.x))
        late = np.concatenate([np.zeros(480), self.x])
        aligned, lag = metrics.align(self.x, late, self.fs)
        self.assertEqual(lag, 480)
        self.assertAlmostEqual(metrics.stoi(self.x, aligned, self.fs), 1.0, places=6)


@unittest.skipUnless(os.path.exists(SPEECH), "shared speech data not present")
class MetricsOnSpeech(MetricsOnSpeechLike):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.fs = sf.read(SPEECH)


class MetricsErrors(unittest.TestCase):
    def test_stoi_rejects_short_or_mismatched_input(self):
        x = np.random.default_rng(0).standard_normal(16000 // 5)
        with self.assertRaises(ValueError):
            metrics.stoi(x, x, 16000)
        with self.assertRaises(ValueError):
            metrics.stoi(x, x[:-1], 16000)


if __name__ == "__main__":
    unittest.main()
