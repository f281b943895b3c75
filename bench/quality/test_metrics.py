# SPDX-License-Identifier: BSD-3-Clause
import os
import sys
import tempfile
import unittest

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ideal_gains  # noqa: E402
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


def voiced(fs, seconds, f0, on, rng):
    """A harmonic complex at f0 (harmonics up to 0.45 fs) switched on over the `on`
    (start, end) seconds and silent elsewhere."""
    t = np.arange(int(seconds * fs)) / fs
    x = sum(np.sin(2 * np.pi * k * f0 * t + rng.uniform(0, 6.3)) / k ** 0.5 for k in range(1, int(0.45 * fs / f0)))
    gate = np.zeros_like(t)
    gate[int(on[0] * fs):int(on[1] * fs)] = 1.0
    return 0.05 * x * gate


def band_filter(x, fs, lo, hi, gain_db):
    """x with the spectrum between lo and hi Hz scaled by gain_db (one FFT over the whole signal)."""
    X = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1.0 / fs)
    X[(f >= lo) & (f < hi)] *= 10 ** (gain_db / 20)
    return np.fft.irfft(X, len(x))


def quiet_speech_in_pauses(fs, rng):
    """(loud part, clean, noise): speech loud over 1-2 s, quiet speech 30 dB under it over
    the whole 3 s, so that the pauses around the loud part hold speech 9 dB above the noise."""
    loud = voiced(fs, 3.0, 150, (1.0, 2.0), rng)
    clean = loud + 10 ** (-30 / 20) * voiced(fs, 3.0, 210, (0.0, 3.0), rng)
    return loud, clean, 10 ** (-36 / 20) * 0.05 * rng.standard_normal(len(clean))


def speech_below_5k_noise_above_6k(fs, rng):
    """(clean, noise): harmonics below 5 kHz over a noise well below them, and loud noise
    above 6 kHz, where there is no speech."""
    clean = band_filter(voiced(fs, 2.0, 120, (0.2, 1.8), rng), fs, 5000, fs, -200)
    noise = 0.0005 * rng.standard_normal(len(clean)) + band_filter(0.2 * rng.standard_normal(len(clean)), fs,
                                                                   0, 6000, -80)
    return clean, noise


class SelectivityMeasures(unittest.TestCase):
    """Noise left in the pauses and speech lost per band, on signals whose answer is known."""

    def test_pause_attenuation_reads_the_noise_scale_in_the_pauses(self):
        rng = np.random.default_rng(1)
        for fs in (8000, 16000):
            clean = voiced(fs, 3.0, 150, (1.0, 2.0), rng)
            noise = 0.01 * rng.standard_normal(len(clean))
            noisy = clean + noise
            for atten in (0.0, 14.0, 25.0):
                with self.subTest(fs=fs, atten=atten):
                    out = clean + noise * 10 ** (-atten / 20)
                    self.assertAlmostEqual(metrics.pause_attenuation(clean, noisy, out, fs), atten, places=6)
            # Speech cut along with the noise does not count: only the pause frames do.
            self.assertAlmostEqual(metrics.pause_attenuation(clean, noisy, 0.1 * clean + noise, fs), 0.0, places=6)
        # Speech everywhere: no pause to measure.
        steady = voiced(16000, 1.0, 200, (0.0, 1.0), rng)
        self.assertTrue(np.isnan(metrics.pause_attenuation(steady, steady, steady, 16000)))
        self.assertTrue(np.isnan(metrics.pause_noise_attenuation(steady, steady, steady, 16000)))

    def test_pause_noise_attenuation_counts_the_noise_not_the_quiet_speech(self):
        # The pause frames hold speech 30 dB under the loud part and 9 dB above the noise: the
        # level form reads less than the noise scale and rewards removing that speech; the
        # noise form reads the noise scale and counts the removed speech as error.
        rng = np.random.default_rng(2)
        fs = 16000
        loud, clean, noise = quiet_speech_in_pauses(fs, rng)
        noisy = clean + noise
        for atten in (10.0, 20.0, 30.0):
            with self.subTest(atten=atten):
                out = clean + noise * 10 ** (-atten / 20)
                self.assertAlmostEqual(metrics.pause_noise_attenuation(clean, noisy, out, fs), atten, places=6)
                self.assertLess(metrics.pause_attenuation(clean, noisy, out, fs), atten - 3.0)
        self.assertAlmostEqual(metrics.pause_noise_attenuation(clean, noisy, clean, fs), 100.0, places=6)
        # Everything in the pauses taken away, speech with the noise: the level form reads a
        # deep attenuation, the noise form only as much as the noise stood above the speech.
        gone = noisy * (loud != 0)
        self.assertGreater(metrics.pause_attenuation(clean, noisy, gone, fs), 60.0)
        self.assertLess(metrics.pause_noise_attenuation(clean, noisy, gone, fs), 5.0)

    def test_phase_inversion_reads_the_noise_even_where_the_speech_is_cut(self):
        # A gate that opens only on the loud part: a time-varying linear system, so the two
        # runs' outputs split exactly into what it did to the speech and to the noise.  In
        # the pauses it cuts the quiet speech with the noise; the noise-alone form still
        # reads the gate's depth, where pause_noise_attenuation counts the lost speech.
        rng = np.random.default_rng(3)
        fs = 16000
        loud, clean, noise = quiet_speech_in_pauses(fs, rng)
        noisy, inverted = clean + noise, clean - noise
        delay = 37
        for atten in (10.0, 25.0):
            with self.subTest(atten=atten):
                gate = np.where(loud != 0, 1.0, 10 ** (-atten / 20))
                out, out_inv = (np.concatenate([np.zeros(delay), gate * v]) for v in (noisy, inverted))
                speech_part, noise_part = metrics.phase_inverted_parts(gate * noisy, gate * inverted)
                np.testing.assert_allclose(speech_part, gate * clean, atol=1e-12)
                np.testing.assert_allclose(noise_part, gate * noise, atol=1e-12)
                self.assertAlmostEqual(metrics.pause_noise_left(clean, noise, noise_part, fs), atten, places=6)
                self.assertLess(metrics.pause_noise_attenuation(clean, noisy, gate * noisy, fs), atten - 3.0)
                # Through score: the inverted run is shifted by the lag found for the first.
                sc = metrics.score(clean, out, fs, noisy=noisy, inverted=out_inv)
                self.assertEqual(sc["lag"], delay)
                self.assertAlmostEqual(sc["pause_noise_left"], atten, places=6)
                # Open wherever speech is (but for the frames astride the gate's edges).
                self.assertAlmostEqual(sc["noise_bins_left"], 0.0, delta=0.1)
        with self.assertRaises(ValueError):
            metrics.phase_inverted_parts(noisy, noisy[:-1])

    def test_noise_bins_during_speech_read_the_cut_of_a_noise_only_band(self):
        rng = np.random.default_rng(4)
        fs = 16000
        clean, noise = speech_below_5k_noise_above_6k(fs, rng)
        for cut in (0.0, 20.0):
            with self.subTest(cut=cut):
                # A fixed filter taking the band above 6 kHz down by `cut`: the noise there
                # (the only noise-dominated bins) comes down by as much, the speech stays.
                parts = [band_filter(clean + sign * noise, fs, 6000, fs, -cut) for sign in (1, -1)]
                speech_part, noise_part = metrics.phase_inverted_parts(*parts)
                self.assertAlmostEqual(metrics.noise_bin_attenuation(clean, noise, noise_part, fs), cut, delta=0.5)
                change = metrics.speech_band_change([metrics.speech_band_sums(clean, clean + noise, speech_part, fs)])
                self.assertLess(np.nanmax(np.abs(change)), 0.1)
        self.assertTrue(np.isnan(metrics.noise_bin_attenuation(clean, np.zeros_like(clean), np.zeros_like(clean), fs)))

    def test_speech_band_change_finds_the_band_that_lost_speech(self):
        rng = np.random.default_rng(2)
        fs = 16000
        clean, noise = speech_below_5k_noise_above_6k(fs, rng)
        noisy = clean + noise
        out = band_filter(noisy, fs, 2800, 3550, -6.0)     # the 3.15 kHz band 6 dB down
        centres = metrics.third_octave_centres(fs)
        change = metrics.speech_band_change([metrics.speech_band_sums(clean, noisy, out, fs)])
        by_centre = dict(zip(centres, change))
        self.assertAlmostEqual(by_centre[3150], -6.0, delta=0.3)
        for c in (200, 500, 1000, 2000, 4000):
            self.assertAlmostEqual(by_centre[c], 0.0, delta=0.3, msg=f"{c} Hz")
        self.assertTrue(np.isnan(by_centre[6300]))           # noise-dominated: no speech bins there
        # Pooling weighs clips by their energy: a clip left untouched halves the loss in power terms.
        both = metrics.speech_band_change([metrics.speech_band_sums(clean, noisy, out, fs),
                                           metrics.speech_band_sums(clean, noisy, noisy, fs)])
        expected = 10 * np.log10((1 + 10 ** -0.6) / 2)
        self.assertAlmostEqual(dict(zip(centres, both))[3150], expected, delta=0.3)

    def test_bands_stop_below_the_nyquist_frequency(self):
        self.assertEqual(metrics.third_octave_centres(8000)[-1], 3150)
        self.assertEqual(metrics.third_octave_centres(16000)[-1], 6300)


class IdealGainsReference(unittest.TestCase):
    """The reference system that knows the clean speech, run as the bench runs a system."""

    def run_system(self, kind, fs, clean, noisy):
        with tempfile.TemporaryDirectory() as d:
            for name, x in (("clean", clean), ("noisy", noisy)):
                sf.write(os.path.join(d, name + ".wav"), x, fs, subtype="PCM_16")
            ideal_gains.IdealGains(kind).run([{"id": "out", "clean": os.path.join(d, "clean.wav"),
                                               "noisy": os.path.join(d, "noisy.wav")}], d)
            y, rate = sf.read(os.path.join(d, "out.wav"), dtype="float64")
            self.assertEqual((rate, len(y)), (fs, len(noisy)))
            return y

    def test_clean_speech_comes_back_and_a_noise_only_band_goes(self):
        rng = np.random.default_rng(6)
        fs = 16000
        clean, noise = speech_below_5k_noise_above_6k(fs, rng)
        clean, noise = (np.round(v * 32767) / 32767 for v in (clean, noise))
        for kind in ideal_gains.KINDS:
            with self.subTest(kind=kind):
                np.testing.assert_allclose(ideal_gains.enhance(clean, clean, kind), clean, atol=1e-9)
                # Both signs of the noise, as the bench runs it: the gains follow each input.
                parts = metrics.phase_inverted_parts(*(self.run_system(kind, fs, clean, clean + sign * noise)
                                                       for sign in (1, -1)))
                self.assertGreater(metrics.noise_bin_attenuation(clean, noise, parts[1], fs), 15.0)
                change = metrics.speech_band_change([metrics.speech_band_sums(clean, clean + noise, parts[0], fs)])
                self.assertLess(np.nanmax(np.abs(change)), 0.5)
        # Through the 8 kHz path (to 16 kHz and back) clean speech stays whole too.
        low = voiced(8000, 1.5, 150, (0.3, 1.2), rng)
        y = self.run_system("band", 8000, low, low)
        self.assertGreater(metrics.si_sdr(low, y), 40.0)
        with self.assertRaises(ValueError):
            ideal_gains.IdealGains("wiener")

    def test_bin_gains_below_3k_take_the_noise_between_harmonics_there_only(self):
        # A 250 Hz voice in white noise: its harmonics are resolved by the bins, not the bands.
        rng = np.random.default_rng(8)
        fs = 16000
        clean = voiced(fs, 2.0, 250, (0.0, 2.0), rng)
        noise = 0.3 * np.sqrt(np.mean(clean ** 2)) * rng.standard_normal(len(clean))
        spectra = ideal_gains.stft(clean), ideal_gains.stft(clean + noise)
        band, mixed, fine = (ideal_gains.ideal_gains(*spectra, k) for k in ("band", "band-bin3k", "bin"))
        low = slice(0, ideal_gains.BIN3K_BINS)
        np.testing.assert_array_equal(mixed[:, low], fine[:, low])
        np.testing.assert_array_equal(mixed[:, ideal_gains.BIN3K_BINS:], band[:, ideal_gains.BIN3K_BINS:])
        # Between the harmonics below 3 kHz the bin gains go far deeper than the band gains.
        between = np.abs(spectra[0][:, low]) ** 2 < 1e-4 * np.abs(spectra[1][:, low]) ** 2
        self.assertLess(np.mean(mixed[:, low][between]), 0.5 * np.mean(band[:, low][between]))


class MetricsErrors(unittest.TestCase):
    def test_stoi_rejects_short_or_mismatched_input(self):
        x = np.random.default_rng(0).standard_normal(16000 // 5)
        with self.assertRaises(ValueError):
            metrics.stoi(x, x, 16000)
        with self.assertRaises(ValueError):
            metrics.stoi(x, x[:-1], 16000)


if __name__ == "__main__":
    unittest.main()
