#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The training losses: what they reward and what they leave out.

    /usr/bin/python3 training/test_losses.py
"""

import os
import sys
import unittest

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from model import (BANDS, envelope_correlation_loss, frames_after_offset, gain_loss, hop_speech_labels,  # noqa: E402
                   pause_loss, sharpened_target, speech_keep_loss, third_octave_pooling)
from synthesis import HOP, Synthesis, chunk_samples, covered, envelope_loss, si_sdr_loss, spectral_loss  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench", "quality"))
import ideal_gains  # noqa: E402  (the numpy copy of the engine's transform the bench checks against the tool)


def fixture(frames=76, seed=0):
    """Speech-like band envelopes (syllable-rate modulation) under steady noise."""
    g = torch.Generator().manual_seed(seed)
    t = torch.arange(frames, dtype=torch.float32)
    clean = (1.0 + torch.sin(2 * torch.pi * t / 19.0)[None, :, None] * torch.rand(1, 1, BANDS, generator=g)) ** 2
    noise = 0.5 * (1.0 + 0.3 * torch.rand(1, frames, BANDS, generator=g))
    energy = clean + noise
    target = torch.sqrt(clean / energy).clamp(0, 1)
    mask = torch.ones(1, frames, BANDS, dtype=torch.bool)
    vad = torch.ones(1, frames, dtype=torch.uint8)
    return target, torch.log10(energy), mask, vad


class EnvelopeCorrelationLoss(unittest.TestCase):
    def test_ideal_gains_score_zero_and_noise_scores_worse(self):
        target, log_e, mask, vad = fixture()
        ideal = float(envelope_correlation_loss(target, target, log_e, mask, vad))
        untouched = float(envelope_correlation_loss(torch.ones_like(target), target, log_e, mask, vad))
        self.assertLess(ideal, 1e-5)
        self.assertGreater(untouched, 0.01)

    def test_a_constant_scale_of_the_gains_costs_nothing(self):
        target, log_e, mask, vad = fixture(seed=1)
        pred = (0.5 * target + 0.5 * torch.rand(target.shape, generator=torch.Generator().manual_seed(3))).clamp(0, 1)
        a = float(envelope_correlation_loss(pred, target, log_e, mask, vad))
        b = float(envelope_correlation_loss(0.25 * pred, target, log_e, mask, vad))
        self.assertAlmostEqual(a, b, places=5)

    def test_windows_without_speech_or_with_empty_or_unweighted_bands_are_left_out(self):
        target, log_e, mask, vad = fixture(seed=2)
        bad = torch.ones_like(target)
        silent = torch.zeros_like(vad)
        self.assertEqual(float(envelope_correlation_loss(bad, target, log_e, mask, silent)), 0.0)
        # Every band but one is marked empty somewhere in each window: only band 7 counts.
        holes = mask.clone()
        holes[:, ::10, :] = False
        holes[:, :, 7] = True
        only7 = float(envelope_correlation_loss(bad, target, log_e, holes, vad))
        alone = float(envelope_correlation_loss(bad[..., 7:8], target[..., 7:8], log_e[..., 7:8], mask[..., 7:8], vad))
        self.assertAlmostEqual(only7, alone, places=6)
        one_hot = torch.zeros(BANDS)
        one_hot[7] = 2.0
        weighted = float(envelope_correlation_loss(bad, target, log_e, mask, vad, band_weight=one_hot))
        self.assertAlmostEqual(weighted, alone, places=6)

    def test_pooling_bands_one_to_one_changes_nothing_and_third_octaves_cover_150_hz_to_4_khz(self):
        target, log_e, mask, vad = fixture(seed=4)
        pred = torch.full_like(target, 0.7)
        plain = float(envelope_correlation_loss(pred, target, log_e, mask, vad))
        pooled = float(envelope_correlation_loss(pred, target, log_e, mask, vad, pool=torch.eye(BANDS)))
        self.assertAlmostEqual(plain, pooled, places=5)
        groups = third_octave_pooling()
        self.assertEqual(groups.shape[1], 15)
        self.assertTrue(((groups.sum(1) <= 1)).all(), "a band in two groups")
        used = groups.sum(1).nonzero().flatten()
        self.assertEqual((int(used.min()), int(used.max())), (3, 38))

    def test_shorter_than_a_window_gives_zero_and_gradients_are_finite(self):
        target, log_e, mask, vad = fixture(frames=20)
        self.assertEqual(float(envelope_correlation_loss(target, target, log_e, mask, vad)), 0.0)
        target, log_e, mask, vad = fixture()
        pred = torch.full_like(target, 0.5).requires_grad_()
        envelope_correlation_loss(pred, target, log_e, mask, vad).backward()
        self.assertTrue(torch.isfinite(pred.grad).all())


class GainLoss(unittest.TestCase):
    def test_attenuating_speech_costs_more_than_the_same_error_upwards(self):
        target = torch.full((1, 1, BANDS), 0.81)
        mask = torch.ones_like(target, dtype=torch.bool)
        up = float(gain_loss(torch.full_like(target, 1.0), target, mask))
        down = float(gain_loss(torch.full_like(target, 0.64), target, mask))
        self.assertAlmostEqual(up, 0.01, places=6)
        self.assertAlmostEqual(down, 0.01 * (1 + 2 * 0.81 ** 2), places=6)

    def test_sharpened_targets_fall_where_the_noise_dominates_and_keep_empty_bands(self):
        g = torch.tensor([-1.0, 0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 1.0])
        sharp = sharpened_target(g, 1.5)
        self.assertTrue(torch.equal(sharpened_target(g, 0.0), g))
        self.assertEqual(sharp[0].item(), -1.0)                         # an empty band stays marked
        self.assertEqual(sharp[1].item(), 0.0)
        self.assertEqual(sharp[-1].item(), 1.0)
        self.assertTrue(bool((sharp[1:] <= g[1:]).all()))
        self.assertTrue(bool((sharp[2:] > sharp[1:-1]).all()))          # still in order
        # 10.4 dB of noise taken at g = 0.3 becomes 18 dB; a speech band at 0.9 loses 0.1 dB.
        self.assertAlmostEqual(20 * torch.log10(sharp[3]).item(), -18.1, delta=0.1)
        self.assertGreater(20 * torch.log10(sharp[6] / g[6]).item(), -0.1)


class PauseLoss(unittest.TestCase):
    def test_counts_only_noise_bands_in_pauses_and_rewards_depth(self):
        frames = 10
        target = torch.full((1, frames, BANDS), 0.9)
        target[:, :, :20] = 0.0                     # bands 0-19: noise only
        mask = torch.ones_like(target, dtype=torch.bool)
        vad = torch.zeros(1, frames)
        vad[:, 5:] = 1                              # frames 5-9: speech
        log_e = torch.zeros(1, frames, BANDS)
        log_e[:, :, 10:20] = -2.0                   # quiet noise bands: 20 dB below the others
        for power in (False, True):
            kw = {"log_energy": log_e} if power else {}
            with self.subTest(power=power):
                def loss(pred, v=vad):
                    return float(pause_loss(pred, target, mask, v, **kw))
                one = torch.ones_like(target)
                self.assertAlmostEqual(loss(one), 1.0, places=5)
                self.assertAlmostEqual(loss(torch.zeros_like(target)), 0.0, places=5)
                # Speech bands, and noise bands in frames with speech, are free.
                cheap = torch.zeros_like(target)
                cheap[:, :, 20:] = 1.0
                cheap[:, 5:, :] = 1.0
                self.assertAlmostEqual(loss(cheap), 0.0, places=5)
                # Without the frame flags, the noise bands of the speech frames count too.
                self.assertAlmostEqual(loss(cheap, None), 0.5, places=5)
                # Every step down is paid for, to about -30 dB.
                levels = [loss(torch.full_like(target, g)) for g in (0.3, 0.1, 0.03, 0.01)]
                self.assertTrue(all(a > b for a, b in zip(levels, levels[1:])), levels)
        # Per band every noise band weighs the same; per frame the loud ones dominate.
        pred = torch.zeros_like(target)
        pred[:, :, 10:20] = 1.0                     # the quiet noise bands let through
        self.assertAlmostEqual(float(pause_loss(pred, target, mask, vad)), 0.5, places=5)
        self.assertLess(float(pause_loss(pred, target, mask, vad, log_energy=log_e)), 0.4)

    def test_frames_after_an_offset_can_weigh_more(self):
        # Speech in frames 2-3 and 8; the two frames after each offset are marked, also across
        # the clip's end, and nothing before the first speech.
        vad = torch.tensor([[0, 0, 1, 1, 0, 0, 0, 0, 1, 0]])
        after = frames_after_offset(vad, 2)
        self.assertEqual(after.int().tolist(), [[0, 0, 0, 0, 1, 1, 0, 0, 0, 1]])
        # A gain left open in those frames only: weighing them 3 times raises the mean, a gain
        # left open elsewhere lowers it; with every weight 1 the plain mean comes back.
        target = torch.zeros(1, 10, BANDS)
        mask = torch.ones_like(target, dtype=torch.bool)
        weight = 1.0 + 2.0 * after.float()
        for kw in ({}, {"log_energy": torch.zeros(1, 10, BANDS)}):
            with self.subTest(power=bool(kw)):
                at_offset = torch.zeros_like(target)
                at_offset[:, after[0]] = 1.0
                elsewhere = torch.zeros_like(target)
                elsewhere[:, [0, 1, 6, 7]] = 1.0
                plain = float(pause_loss(at_offset, target, mask, vad, **kw))
                self.assertGreater(float(pause_loss(at_offset, target, mask, vad, frame_weight=weight, **kw)), plain)
                self.assertLess(float(pause_loss(elsewhere, target, mask, vad, frame_weight=weight, **kw)),
                                float(pause_loss(elsewhere, target, mask, vad, **kw)))
                self.assertAlmostEqual(float(pause_loss(at_offset, target, mask, vad,
                                                        frame_weight=torch.ones(1, 10), **kw)), plain, places=6)
        # Kept off the low bands: a gain left open there after an offset costs no more than
        # unweighted (the whole-frame weight raises it), one left open in the upper bands
        # costs more; with every band chosen the whole-frame weight comes back.
        low = torch.zeros(BANDS)
        low[:8] = 1.0
        for kw in ({}, {"log_energy": torch.zeros(1, 10, BANDS)}):
            def cost(pred, **w):
                return float(pause_loss(pred, target, mask, vad, **kw, **w))
            for bands, heavier in ((low, False), (1.0 - low, True)):
                with self.subTest(power=bool(kw), open_bands="upper" if heavier else "low"):
                    pred = torch.zeros_like(target)
                    pred[:, after[0]] = bands
                    plain = cost(pred)
                    kept_off = cost(pred, frame_weight=weight, weight_bands=1.0 - low)
                    if heavier:
                        self.assertGreater(kept_off, plain)
                    else:
                        self.assertLessEqual(kept_off, plain)
                        self.assertGreater(cost(pred, frame_weight=weight), plain)
                    self.assertAlmostEqual(cost(pred, frame_weight=weight, weight_bands=torch.ones(BANDS)),
                                           cost(pred, frame_weight=weight), places=6)


class SpeechKeepLoss(unittest.TestCase):
    def test_prices_the_db_taken_from_speech_bands_only(self):
        target = torch.full((1, 4, BANDS), 0.9)
        target[:, :, :16] = 0.3                     # noise-dominated: never counted
        mask = torch.ones_like(target, dtype=torch.bool)
        mask[:, :, 40:] = False                     # empty or out-of-band: never counted
        cases = [  # (gain on the speech bands, on the others, expected)
            (0.9, 0.0, 0.0),                          # speech kept, noise bands cut: free
            (1.0, 1.0, 0.0),                          # above the target: the gain loss's business
            (0.9 * 10 ** -0.5, 0.3, 1.0),             # 10 dB taken: 1
            (0.9 * 10 ** -0.25, 0.3, 0.25),           # 5 dB: a quarter
        ]
        for speech, other, expected in cases:
            with self.subTest(speech=speech, other=other):
                pred = torch.full_like(target, other)
                pred[:, :, 16:] = speech
                pred[:, :, 40:] = 0.0
                self.assertAlmostEqual(float(speech_keep_loss(pred, target, mask)), expected, places=5)


class ClipWeights(unittest.TestCase):
    def test_both_losses_become_the_weighted_mean_of_the_clips(self):
        a, b = fixture(seed=5), fixture(seed=6)
        target, log_e, mask, vad = (torch.cat(p) for p in zip(a, b))
        pred = torch.cat([torch.ones_like(a[0]), torch.full_like(b[0], 0.3)])

        def corr(s, **k):
            return envelope_correlation_loss(pred[s], target[s], log_e[s], mask[s], vad[s], **k)

        def gain(s, **k):
            return gain_loss(pred[s], target[s], mask[s], **k)

        both = slice(None)
        for loss in (corr, gain):
            first, second = float(loss(slice(0, 1))), float(loss(slice(1, 2)))
            self.assertGreater(abs(first - second), 1e-3)
            self.assertAlmostEqual(float(loss(both, clip_weight=torch.tensor([1.0, 1.0]))), float(loss(both)), places=6)
            self.assertAlmostEqual(float(loss(both, clip_weight=torch.tensor([0.0, 2.0]))), second, places=5)
            self.assertAlmostEqual(float(loss(both, clip_weight=torch.tensor([3.0, 1.0]))), (3 * first + second) / 4,
                                   places=5)

def speech_and_noise(samples=16000 * 2, seed=3):
    """A harmonic tone with a syllable-rate envelope, and white noise, at 16 kHz."""
    g = torch.Generator().manual_seed(seed)
    t = torch.arange(samples, dtype=torch.float64) / 16000
    f0 = 140.0
    voice = sum(torch.sin(2 * torch.pi * f0 * k * t) / k for k in range(1, 12))
    clean = 0.1 * voice * (0.5 + 0.5 * torch.sin(2 * torch.pi * 3.0 * t)) ** 2
    noise = 0.03 * torch.randn(samples, generator=g, dtype=torch.float64)
    return clean.float()[None], noise.float()[None]


class OutputSynthesis(unittest.TestCase):
    def test_frames_line_up_with_the_engine_transform(self):
        # Chunk frame t is the engine's frame a + t; the numpy transform's frame 0 is the one
        # before the first hop, so its frame a + t + 1 must be the same spectrum.
        clean, noise = speech_and_noise()
        x = clean + noise
        reference = ideal_gains.stft(x[0].double().numpy())
        syn = Synthesis()
        for start in (0, 2, 37):
            ours = syn.analyse(chunk_samples(x, start, 20))[0].numpy()
            want = reference[start + 1:start + 21]
            self.assertLess(abs(ours - want).max(), 1e-4 * abs(want).max(), start)

    def test_unit_gains_give_back_the_input_over_the_covered_samples(self):
        clean, noise = speech_and_noise()
        x = clean + noise
        syn = Synthesis()
        for start, frames in ((0, 100), (100, 100), (7, 13)):
            gains = syn.bin_gains(torch.ones(1, frames, BANDS))
            y = syn.apply(chunk_samples(x, start, frames), gains)
            want = covered(x, start, frames)
            self.assertEqual(y.shape, want.shape)
            self.assertEqual(y.shape[1], HOP * (frames - 3))
            self.assertLess(float((y - want).abs().max()), 1e-5)

    def test_bin_gains_take_their_bins_and_the_floor_lifts_every_bin(self):
        syn = Synthesis()
        band = torch.full((1, 2, BANDS), 0.5)
        bins = torch.zeros(1, 2, 4)
        g = syn.bin_gains(band, bins, floor=0.1)
        self.assertTrue(torch.allclose(g[..., :4], torch.tensor(0.1)))
        self.assertTrue(torch.allclose(g[..., 4:-1], torch.tensor(0.55)))
        self.assertTrue(torch.allclose(g[..., -1], g[..., 0]))  # Nyquist goes with DC

    def test_output_terms_rank_outputs_as_their_distance_from_the_speech(self):
        clean, noise = speech_and_noise()
        x = clean + noise
        s, ref = covered(clean, 10, 90), covered(x, 10, 90)
        noisier = s + covered(noise, 10, 90)
        self.assertLess(float(spectral_loss(s, s, ref)), 1e-6)
        self.assertLess(float(spectral_loss(s + 0.3 * (noisier - s), s, ref)), float(spectral_loss(noisier, s, ref)))
        self.assertLess(float(si_sdr_loss(s + 0.3 * (noisier - s), s, ref)), float(si_sdr_loss(noisier, s, ref)))
        # Scaling the output leaves SI-SDR alone; a chunk with no speech has none.
        self.assertAlmostEqual(float(si_sdr_loss(0.5 * noisier, s, ref)), float(si_sdr_loss(noisier, s, ref)), 4)
        self.assertEqual(float(si_sdr_loss(noisier, torch.zeros_like(s), ref)), 0.0)
        # The envelope term reads the frames' spectra: none for the clean speech itself, more
        # for more noise, nothing from frames without speech.
        syn = Synthesis()
        sc, xc = (syn.analyse(chunk_samples(w, 10, 90)) for w in (clean, x))
        vad = torch.ones(1, 90)
        self.assertLess(float(envelope_loss(sc, sc, vad)), 1e-5)
        self.assertLess(float(envelope_loss(sc + 0.3 * (xc - sc), sc, vad)), float(envelope_loss(xc, sc, vad)))
        self.assertEqual(float(envelope_loss(xc, sc, torch.zeros(1, 90))), 0.0)

    def test_gains_learn_through_the_synthesis(self):
        # Gradient descent on free band gains through the synthesis must lower the terms.
        clean, noise = speech_and_noise()
        x = clean + noise
        syn = Synthesis()
        logits = torch.zeros(1, 60, BANDS, requires_grad=True)
        opt = torch.optim.Adam([logits], lr=0.1)
        losses = []
        for _ in range(30):
            y = syn.apply(chunk_samples(x, 20, 60), syn.bin_gains(torch.sigmoid(logits)))
            loss = spectral_loss(y, covered(clean, 20, 60), covered(x, 20, 60)) + si_sdr_loss(
                y, covered(clean, 20, 60), covered(x, 20, 60))
            opt.zero_grad()
            loss.backward()
            opt.step()
            losses.append(float(loss))
        self.assertLess(losses[-1], losses[0] - 0.1)


class SpeechLabels(unittest.TestCase):
    """The speech head's targets line up with what the runtime reports: frame t answers for
    hop t - 1 (the 10 ms starting at the centre of its window)."""

    @staticmethod
    def bursts(seed=4):
        """Noise bursts with 20-60 ms ramps and 30-40 dB dips, and the featgen flag of each
        frame (windowed clean energy within 30 dB of the loudest frame)."""
        g = torch.Generator().manual_seed(seed)
        hops = 300
        level = torch.zeros(hops)
        at = 5
        while at < hops - 40:
            length, ramp = int(torch.randint(8, 40, (1,), generator=g)), int(torch.randint(2, 6, (1,), generator=g))
            env = torch.ones(length)
            env[:ramp] = torch.linspace(0.03, 1.0, ramp)
            env[-ramp:] = torch.linspace(1.0, 0.03, ramp)
            level[at:at + length] = env * (10 ** (-float(torch.rand(1, generator=g)) * 1.2))
            at += length + int(torch.randint(3, 30, (1,), generator=g))
        amp = level.repeat_interleave(HOP)
        x = (amp * torch.randn(hops * HOP, generator=g)).double()
        power = abs(ideal_gains.stft(x.numpy())) ** 2
        frame = torch.from_numpy(power.sum(1))[1:hops + 1]  # frame t: the engine's frame with hop t newest
        flags = frame > frame.max() * 1e-3
        return x[None], flags[None]

    def test_labels_from_the_samples_and_from_the_flags_agree_at_the_runtime_alignment(self):
        x, flags = self.bursts()
        exact = hop_speech_labels(flags, x)
        e = x[0].reshape(-1, HOP).pow(2).sum(1)
        hop = e > e.max() * 1e-3
        self.assertTrue(torch.equal(exact[0, 1:], hop[:-1]))  # frame t <- hop t - 1
        self.assertFalse(bool(exact[0, 0]))
        derived = hop_speech_labels(flags)
        agree = float((derived == exact).float().mean())
        self.assertGreater(agree, 0.95)
        for shift in (1, -1):  # the alignment is the one that fits best
            moved = torch.roll(derived, shift, dims=1)
            self.assertLess(float((moved == exact).float().mean()), agree)
        self.assertLess(float((flags == exact).float().mean()), agree)  # the plain flags fit worse


if __name__ == "__main__":
    unittest.main()
