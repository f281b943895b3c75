# SPDX-License-Identifier: BSD-3-Clause
"""The engine's signal path from the network's gains to output samples, in PyTorch and
differentiable, and the losses taken on those samples.

The transform has the engine's shape (640-sample periodic Hann window placed in a 1024-point
FFT, 160-sample hop at 16 kHz, the window applied again in synthesis, weighted overlap-add),
so the output of `Synthesis.apply` is what the chain makes of a chunk of a clip with those
gains, except for the runtime's refinement of the gains. Frame t of a feature file reads the
640 samples that end with its newest hop, samples 160 t .. 160 t + 159 (zeros before the clip).

For a chunk of frames a .. a + L - 1, the samples 160 (a - 3) .. 160 (a + L) - 1 go in; every
one of the output samples 160 a .. 160 (a + L - 3) - 1 is covered by all four frames that
overlap it, so those are the ones the losses read (the first three hops of a chunk overlap
frames of the chunk before).
"""

import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools", "gen"))
import gen_band_table  # noqa: E402
from model import envelope_correlation  # noqa: E402

FFT = 1024
WINDOW = 640
HOP = 160
BINS = FFT // 2 + 1
PAD = (FFT - WINDOW) // 2
OVERLAP = WINDOW // HOP  # frames covering each sample
LEAD = (OVERLAP - 1) * HOP  # samples of a chunk's input before its first frame's newest hop


def band_spread():
    """[48, 513]: the engine's band table, band gains -> bin gains (each bin's column sums to 1)."""
    w = torch.zeros(gen_band_table.BANDS, BINS, dtype=torch.float64)
    for k, (lo, hi, wlo, whi) in enumerate(gen_band_table.table()):
        w[lo, k] += wlo
        w[hi, k] += whi
    return w.float()


class Synthesis:
    """Gains -> output samples through the engine's transform (see the module text)."""

    def __init__(self):
        self.window = 0.5 * (1.0 - torch.cos(2.0 * torch.pi * torch.arange(WINDOW, dtype=torch.float64) / WINDOW))
        self.window = self.window.float()
        self.spread = band_spread()
        # The overlap-add's normalisation: the sum of the squared window over the four frames
        # covering a sample, the same for every sample of a hop (periodic Hann at a quarter hop).
        w2 = self.window**2
        self.norm = sum(w2[k * HOP:(k + 1) * HOP] for k in range(OVERLAP))

    def analyse(self, wave):
        """[batch, samples] with samples = 160 (L + 3) -> [batch, L, 513] complex spectra."""
        frames = wave.unfold(-1, WINDOW, HOP) * self.window
        return torch.fft.rfft(torch.nn.functional.pad(frames, (PAD, FFT - WINDOW - PAD)), dim=-1)

    def overlap_add(self, spectrum):
        """[batch, L, 513] -> [batch, 160 (L - 3)]: the fully covered output samples."""
        frames = torch.fft.irfft(spectrum, FFT, dim=-1)[..., PAD:PAD + WINDOW] * self.window
        b, count = frames.shape[0], frames.shape[1]
        out = torch.nn.functional.fold(frames.transpose(1, 2), (1, HOP * (count + OVERLAP - 1)), (1, WINDOW),
                                       stride=(1, HOP)).reshape(b, -1)
        out = out[:, LEAD:HOP * count]
        return (out.reshape(b, -1, HOP) / self.norm).reshape(b, -1)

    def bin_gains(self, band_gains, bin_gains=None, floor=0.0):
        """[batch, L, 48] band gains (and [batch, L, K] gains of bins 0 .. K - 1) -> [batch, L, 513]:
        spread as the engine spreads them, the bin gains in their place, capped at 1, Nyquist
        with DC (the engine keeps them in one pair), then the floor: floor + (1 - floor) g."""
        g = band_gains @ self.spread
        if bin_gains is not None:
            k = bin_gains.shape[-1]
            g = torch.cat([bin_gains, g[..., k:]], dim=-1)
        g = torch.cat([g[..., :BINS - 1], g[..., :1]], dim=-1).clamp(max=1.0)
        return floor + (1.0 - floor) * g

    def apply(self, noisy, gains):
        """noisy [batch, 160 (L + 3)] samples and [batch, L, 513] gains -> [batch, 160 (L - 3)] output."""
        return self.overlap_add(self.analyse(noisy) * gains)


def third_octave_bins(low_hz=150.0, count=15):
    """[513, count] 0/1: the bins of the engine's transform in each third-octave band from low_hz
    up (15 bands: 150 Hz to about 4.3 kHz, the range intelligibility measures use)."""
    pool = torch.zeros(BINS, count)
    hz = torch.arange(BINS) * (16000.0 / FFT)
    for k in range(count):
        centre = low_hz * 2.0**(k / 3.0)
        pool[(hz >= centre * 2.0**(-1 / 6)) & (hz < centre * 2.0**(1 / 6)), k] = 1.0
    return pool


_THIRD_OCTAVES = third_octave_bins()


def envelope_loss(out_spectrum, clean_spectrum, vad, window=38, stride=8):
    """1 - correlation of the output's and the clean speech's third-octave envelopes over
    windows of `window` frames (envelope_correlation), from the frames' spectra [batch, L, 513]
    (the output's: the gains times the noisy spectrum); vad [batch, L] picks the speech windows."""
    pool = _THIRD_OCTAVES.to(out_spectrum.real.dtype)
    amp = [torch.sqrt(((z.real**2 + z.imag**2) @ pool).clamp(min=1e-20)) for z in (out_spectrum, clean_spectrum)]
    mask = torch.ones_like(amp[0], dtype=torch.bool)
    return envelope_correlation(amp[1], amp[0], mask, vad, window, stride)


def chunk_samples(wave, start, frames):
    """Samples 160 (start - 3) .. 160 (start + frames) - 1 of [batch, samples] (zeros before 0)."""
    lo = HOP * start - LEAD
    hi = HOP * (start + frames)
    if lo >= 0:
        return wave[:, lo:hi]
    return torch.cat([wave.new_zeros(wave.shape[0], -lo), wave[:, :hi]], dim=1)


def covered(wave, start, frames):
    """The samples of [batch, samples] that Synthesis.apply returns for that chunk."""
    return wave[:, HOP * start:HOP * (start + frames - OVERLAP + 1)]


RESOLUTIONS = ((256, 64), (512, 128), (1024, 256))


def _clip_mean(values, clip_weight):
    if clip_weight is None:
        return values.mean()
    w = clip_weight.to(values.dtype)
    return (values * w).sum() / w.sum().clamp(min=1e-9)


def spectral_loss(out, clean, reference, compress=0.3, complex_weight=0.3, resolutions=RESOLUTIONS, clip_weight=None):
    """Compressed-magnitude spectral error at several resolutions: for each, with |Y|^c and |S|^c
    the compressed magnitudes of the output and the clean speech, (|Y|^c - |S|^c)^2 plus
    complex_weight |(|Y|^c e^{i phase Y}) - (|S|^c e^{i phase S})|^2, summed over a clip and
    divided by the sum of |X|^2c of the reference (the noisy input over the same samples), so
    every clip counts alike whatever its level; the mean over clips (weighted by clip_weight,
    [batch]) and resolutions."""
    def compressed(z):
        """|z|^c, and z with its magnitude compressed to that."""
        power = z.real**2 + z.imag**2 + 1e-12
        return power**(0.5 * compress), z * power**(0.5 * (compress - 1.0))

    total = 0.0
    for n, hop in resolutions:
        win = torch.hann_window(n, dtype=out.dtype, device=out.device)
        (my, cy), (ms, cs), (mx, _) = (compressed(torch.stft(w, n, hop, window=win, center=False, return_complex=True))
                                       for w in (out, clean, reference))
        e = (my - ms)**2
        if complex_weight > 0:
            e = e + complex_weight * (cy - cs).abs()**2
        total = total + _clip_mean(e.sum(dim=(1, 2)) / (mx**2).sum(dim=(1, 2)).clamp(min=1e-9), clip_weight)
    return total / len(resolutions)


def si_sdr(out, clean, eps=1e-9):
    """[batch] scale-invariant signal-to-distortion ratio in dB of each output against its clean speech."""
    alpha = (out * clean).sum(-1, keepdim=True) / ((clean * clean).sum(-1, keepdim=True) + eps)
    target = alpha * clean
    return 10.0 * torch.log10(((target**2).sum(-1) + eps) / (((out - target)**2).sum(-1) + eps))


def si_sdr_loss(out, clean, reference, speech_share=1e-3, cap_db=40.0, clip_weight=None):
    """-SI-SDR / 10, averaged over the clips whose clean speech holds at least speech_share of
    the reference's energy (a chunk of noise alone has no SI-SDR); each clip's figure capped at
    cap_db so that the easy clips do not decide the gradient. 0 when no clip has speech."""
    es, ex = (clean**2).sum(-1), (reference**2).sum(-1)
    keep = es > speech_share * ex.clamp(min=1e-9)
    if not bool(keep.any()):
        return out.new_zeros(())
    v = si_sdr(out[keep], clean[keep]).clamp(max=cap_db)
    return -_clip_mean(v, None if clip_weight is None else clip_weight[keep]) / 10.0
