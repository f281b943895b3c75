# SPDX-License-Identifier: BSD-3-Clause
import os
import sys
import tempfile
import unittest

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datasplit  # noqa: E402
import evaluate  # noqa: E402
import make_testset  # noqa: E402

DATA = os.environ.get("AUDIODENOISE_DATA", datasplit.DEFAULT_DATA_DIR)
HAVE_DATA = os.path.exists(os.path.join(DATA, "MANIFEST.tsv"))


class SplitRule(unittest.TestCase):
    def test_speakers_fixed_and_every_tenth(self):
        ids = [f"s{i:03d}" for i in range(25)] + ["vcc2016_TF2", "vcc2016_TM3"]
        held = datasplit.validation_speaker_ids(reversed(ids))
        self.assertEqual(held, {"vcc2016_TF2", "vcc2016_TM3", "s009", "s019"})

    def test_noises_every_eighth_by_name(self):
        names = [f"n{i:02d}.flac" for i in range(17)]
        self.assertEqual(datasplit.validation_noise_names(names[::-1]), {"n07.flac", "n15.flac"})


class HardNoises(unittest.TestCase):
    def test_rumbles_are_low_and_unsteady(self):
        fs = make_testset.FS
        for kind in ("car_rumble", "train_rumble", "station_hall"):
            with self.subTest(kind=kind):
                x = make_testset.synthetic_noise(kind, np.random.default_rng(5), 8 * fs)
                self.assertAlmostEqual(float(np.sqrt(np.mean(x ** 2))), 1.0, places=6)
                p = np.abs(np.fft.rfft(x)) ** 2
                f = np.fft.rfftfreq(len(x), 1.0 / fs)
                self.assertGreater(p[f < 500].sum() / p.sum(), 0.7)
                level = 10 * np.log10(np.mean(x.reshape(-1, fs // 4) ** 2, axis=1))
                self.assertGreater(level.max() - level.min(), 3.0)
                again = make_testset.synthetic_noise(kind, np.random.default_rng(5), 8 * fs)
                self.assertTrue(np.array_equal(x, again))
        with self.assertRaises(ValueError):
            make_testset.synthetic_noise("hiss", np.random.default_rng(0), fs)


@unittest.skipUnless(HAVE_DATA, "shared data not present")
class HeldOutSet(unittest.TestCase):
    def test_split_is_disjoint_and_complete(self):
        speech, noise = datasplit.read_manifest(DATA)
        p = datasplit.split(DATA)
        train = {e.speaker for e in p["train_speech"]}
        val = {e.speaker for e in p["validation_speech"]}
        self.assertFalse(train & val)
        self.assertEqual(len(p["train_speech"]) + len(p["validation_speech"]), len(speech))
        self.assertEqual(len(p["train_noise"]) + len(p["validation_noise"]), len(noise))
        self.assertFalse({e.path for e in p["train_noise"]} & {e.path for e in p["validation_noise"]})

    def test_mixtures_hit_their_snr_from_validation_data_only(self):
        with tempfile.TemporaryDirectory() as tmp:
            make_testset.make(tmp, per_condition=2, snrs=(0, 15), data_dir=DATA)
            rows = make_testset.read_testset(tmp)
            p = datasplit.split(DATA)
            val_spk = {e.speaker for e in p["validation_speech"]}
            val_noise = {os.path.basename(e.path) for e in p["validation_noise"]}
            self.assertEqual([r["condition"] for r in rows], ["clean"] * 2 + ["0"] * 2 + ["15"] * 2)
            for r in rows:
                self.assertIn(r["speaker"], val_spk)
                clean = make_testset.load(r["clean"])
                noisy = make_testset.load(r["noisy"])
                self.assertEqual(len(clean), len(noisy))
                self.assertTrue(4.0 <= len(clean) / make_testset.FS <= 8.0)
                self.assertLess(np.max(np.abs(noisy)), 0.98)
                if r["condition"] == "clean":
                    self.assertEqual(r["noise"], "")
                    np.testing.assert_array_equal(clean, noisy)
                    continue
                self.assertIn(r["noise"], val_noise)
                noise = noisy - clean
                snr = 20 * np.log10(make_testset.active_rms(clean) / np.sqrt(np.mean(noise ** 2)))
                self.assertAlmostEqual(snr, float(r["condition"]), delta=0.1)
            first = make_testset.load(rows[-1]["noisy"])
            # Same settings: left as it is; the same seed elsewhere gives the same clips.
            make_testset.make(tmp, per_condition=2, snrs=(0, 15), data_dir=DATA)
            with tempfile.TemporaryDirectory() as tmp2:
                make_testset.make(tmp2, per_condition=2, snrs=(0, 15), data_dir=DATA)
                np.testing.assert_array_equal(first, make_testset.load(os.path.join(tmp2, "noisy", rows[-1]["id"] + ".wav")))
            # The phase-inverted clips carry the same noise with its sign turned, sample for
            # sample, at the set's rate and at a host rate it is resampled to; a set made
            # again with other settings does not inherit the old set's.
            for seed in (2026, 7):
                if seed != 2026:
                    make_testset.make(tmp, per_condition=2, snrs=(0, 15), data_dir=DATA, seed=seed)
                    rows = make_testset.read_testset(tmp)
                for rate_rows in (rows, evaluate.at_rate(rows, tmp, 8000)):
                    for r, q in zip(rate_rows, evaluate.inverted_rows(rate_rows)):
                        clean, noisy, inverted = (sf.read(path, dtype="int16")[0].astype(np.int32)
                                                  for path in (r["clean"], r["noisy"], q["noisy"]))
                        self.assertEqual(len(clean), len(inverted))
                        np.testing.assert_array_equal(clean - inverted, noisy - clean)
                        self.assertEqual(q["id"], r["id"])

if __name__ == "__main__":
    unittest.main()
