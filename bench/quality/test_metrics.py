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


def with_white_noise(x, snr_db, seed):
    n = np.random.default_rng(seed).standard_normal(len(x))
    n *= np.sqrt(np.sum(x ** 2) / np.sum(n ** 2) / 10 ** (snr_db / 10))
    return x + n


@unittest.skipUnless(os.path.exists(SPEECH), "shared speech data not present")
class MetricsOnSpeech(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.fs = sf.read(SPEECH)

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


class MetricsErrors(unittest.TestCase):
    def test_stoi_rejects_short_or_mismatched_input(self):
        x = np.random.default_rng(0).standard_normal(16000 // 5)
        with self.assertRaises(ValueError):
            metrics.stoi(x, x, 16000)
        with self.assertRaises(ValueError):
            metrics.stoi(x, x[:-1], 16000)


if __name__ == "__main__":
    unittest.main()
