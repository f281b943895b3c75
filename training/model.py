"""The denoising network and its loss, shared by the trainer, the exporter and the parity test."""

import math

import torch
from torch import nn

BANDS = 48
FEATURE_FRAMES = 7
LOG_EPS = 1e-10
SAMPLE_RATE = 16000
NARROWBAND_CUTOFF_HZ = 3900.0


def bark(f):
    return 13.0 * math.atan(0.00076 * f) + 3.5 * math.atan((f / 7500.0) ** 2)


def band_centres_hz():
    """Centre of each band: bands are evenly spaced on the Bark axis from 0 Hz to Nyquist."""
    top = bark(SAMPLE_RATE / 2)
    centres = []
    for b in range(BANDS):
        target = b * top / (BANDS - 1)
        lo, hi = 0.0, SAMPLE_RATE / 2
        for _ in range(60):
            mid = 0.5 * (lo + hi)
            lo, hi = (mid, hi) if bark(mid) < target else (lo, mid)
        centres.append(0.5 * (lo + hi))
    return centres


def narrowband_mask():
    """True for the bands an 8 kHz host path leaves empty (centre at 3.9 kHz and above)."""
    return torch.tensor([c >= NARROWBAND_CUTOFF_HZ for c in band_centres_hz()])


class DenoiseNet(nn.Module):
    """Newest frame's band energies -> log10 -> per-band normalisation -> dense H tanh ->
    GRU H -> GRU H -> dense over both GRU outputs -> 48 sigmoid gains (H = `hidden`).
    With `skip` the output dense also reads the normalised band energies themselves, so a
    band's gain can follow at once how it stands against its neighbours in this frame."""

    def __init__(self, mean=None, std=None, hidden=128, skip=False):
        super().__init__()
        self.register_buffer("mean", torch.zeros(BANDS) if mean is None else torch.as_tensor(mean, dtype=torch.float32))
        self.register_buffer("std", torch.ones(BANDS) if std is None else torch.as_tensor(std, dtype=torch.float32))
        self.inp = nn.Linear(BANDS, hidden)
        self.gru1 = nn.GRU(hidden, hidden, batch_first=True)
        self.gru2 = nn.GRU(hidden, hidden, batch_first=True)
        self.out = nn.Linear(2 * hidden + (BANDS if skip else 0), BANDS)

    def forward_log(self, log_energy, state=None):
        """log_energy: [batch, time, 48] of log10(E + 1e-10). Returns gains and the GRU states."""
        h1, h2 = (None, None) if state is None else state
        features = (log_energy - self.mean) / self.std
        x = torch.tanh(self.inp(features))
        a, h1 = self.gru1(x, h1)
        b, h2 = self.gru2(a, h2)
        heard = [a, b, features] if self.skip else [a, b]
        return torch.sigmoid(self.out(torch.cat(heard, dim=-1))), (h1, h2)

    def forward(self, energy, state=None):
        """energy: [batch, time, 48] raw band energies."""
        return self.forward_log(torch.log10(energy + LOG_EPS), state)

    def weight_count(self):
        return sum(p.numel() for p in self.parameters())

    @property
    def hidden(self):
        return self.inp.out_features

    @property
    def skip(self):
        return self.out.in_features > 2 * self.hidden

    @classmethod
    def from_state(cls, state):
        """The network a saved state_dict describes, its width and skip path read from the state."""
        hidden = state["inp.weight"].shape[0]
        net = cls(state["mean"], state["std"], hidden=hidden, skip=state["out.weight"].shape[1] > 2 * hidden)
        net.load_state_dict(state)
        return net

    def with_skip(self):
        """A copy with the skip path, its weights zero: the same gains until training moves them."""
        if self.skip:
            raise ValueError("the network has its skip path already")
        net = DenoiseNet(self.mean.clone(), self.std.clone(), hidden=self.hidden, skip=True)
        state = {k: v.clone() for k, v in self.state_dict().items()}
        state["out.weight"] = torch.cat([state["out.weight"], torch.zeros(BANDS, BANDS)], dim=1)
        net.load_state_dict(state)
        return net

    def widened(self, hidden, init_scale=0.01):
        """A copy with `hidden` units per layer that computes the same gains: the old weights
        sit in the leading block, the new units get small random inputs, and every weight from
        a new unit to an old unit or to the output is zero, so the new units only start to
        count once training moves those weights."""
        old = self.hidden
        if hidden < old:
            raise ValueError(f"cannot narrow {old} units to {hidden}")
        if self.skip:
            raise ValueError("widen before adding the skip path")
        wide = DenoiseNet(self.mean.clone(), self.std.clone(), hidden=hidden)
        with torch.no_grad():
            for p in wide.parameters():
                p.uniform_(-init_scale, init_scale)
            wide.inp.weight[:old] = self.inp.weight
            wide.inp.bias[:old] = self.inp.bias
            for name in ("gru1", "gru2"):
                src, dst = getattr(self, name), getattr(wide, name)
                for g in range(3):  # reset, update, new gate blocks
                    rows_old = slice(g * old, (g + 1) * old)
                    rows_new = slice(g * hidden, g * hidden + old)
                    for w in ("weight_ih_l0", "weight_hh_l0"):
                        d = getattr(dst, w)
                        d[rows_new, :old] = getattr(src, w)[rows_old]
                        d[rows_new, old:] = 0.0  # old units ignore the new ones
                    for b in ("bias_ih_l0", "bias_hh_l0"):
                        getattr(dst, b)[rows_new] = getattr(src, b)[rows_old]
            wide.out.weight.zero_()
            wide.out.weight[:, :old] = self.out.weight[:, :old]
            wide.out.weight[:, hidden:hidden + old] = self.out.weight[:, old:]
            wide.out.bias[:] = self.out.bias
        return wide


def gain_loss(pred, target, mask, speech_price=2.0, clip_weight=None):
    """Mean over unmasked bands of d^2 + price * g^2 * min(d, 0)^2 with d = sqrt(pred) - sqrt(target):
    attenuating a band that speech dominates costs extra. clip_weight ([batch]) weighs the clips'
    bands against each other."""
    d = torch.sqrt(pred) - torch.sqrt(target)
    per = d * d + speech_price * target * target * torch.clamp(d, max=0.0) ** 2
    m = mask.to(per.dtype)
    if clip_weight is not None:
        m = m * clip_weight.to(per.dtype)[:, None, None]
    return (per * m).sum() / m.sum().clamp(min=1.0)


def third_octave_pooling(low_hz=150.0, count=15):
    """[48, count] 0/1 matrix that sums the bands whose centre lies in each third-octave band
    from low_hz up (15 bands: 150 Hz to about 4.3 kHz, the range intelligibility measures use).
    Third-octave bands narrower than one of ours at the bottom may stay empty."""
    pool = torch.zeros(BANDS, count)
    for b, c in enumerate(band_centres_hz()):
        for k in range(count):
            centre = low_hz * 2.0 ** (k / 3.0)
            if centre * 2.0 ** (-1 / 6) <= c < centre * 2.0 ** (1 / 6):
                pool[b, k] = 1.0
    return pool[:, pool.sum(0) > 0]


def band_emphasis(lo_hz, hi_hz, factor):
    """[48] weights: factor for the bands centred from lo_hz up to hi_hz, 1 elsewhere."""
    return torch.tensor([factor if lo_hz <= c < hi_hz else 1.0 for c in band_centres_hz()])


def envelope_correlation_loss(pred, target, log_energy, mask, vad, window=38, stride=8, clip_db=-15.0, pool=None,
                              band_weight=None, clip_weight=None):
    """1 - correlation of the enhanced and the clean band envelopes over short windows, the
    quantity short-time intelligibility measures score: a window of `window` frames (38 frames
    of 10 ms, about 384 ms), the enhanced envelope scaled to the clean one's norm and clipped at
    clip_db signal-to-distortion, then correlated. Only windows that are mostly speech
    (vad) and whose band is valid in every frame count. With `pool` ([48, groups], from
    third_octave_pooling) the envelopes are those of groups of bands (energies summed).
    band_weight ([bands] or [groups]) weighs the bands' windows against each other, clip_weight
    ([batch]) the clips'.

    pred, target, log_energy, mask: [batch, time, bands]; vad: [batch, time]."""
    if pred.shape[1] < window:
        return pred.new_zeros(())
    energy = torch.pow(10.0, log_energy)
    if pool is None:
        amp = torch.sqrt(energy)
        clean, enhanced = target * amp, pred * amp
    else:
        pool = pool.to(pred.dtype)
        clean = torch.sqrt(((target * target * energy) @ pool).clamp(min=0))
        enhanced = torch.sqrt(((pred * pred * energy) @ pool).clamp(min=1e-30))
        # A group counts where all of its bands are valid.
        mask = ((~mask).to(pred.dtype) @ pool) == 0
    clean = clean.unfold(1, window, stride)          # [batch, windows, bands, window]
    enhanced = enhanced.unfold(1, window, stride)
    valid = mask.unfold(1, window, stride).all(dim=-1)
    speech = vad.to(pred.dtype).unfold(1, window, stride).mean(dim=-1) >= 0.5
    clean_norm = clean.norm(dim=-1, keepdim=True)
    weight = (valid & speech.unsqueeze(-1) & (clean_norm.squeeze(-1) > 0)).to(pred.dtype)
    if band_weight is not None:
        weight = weight * band_weight.to(pred.dtype)
    if clip_weight is not None:
        weight = weight * clip_weight.to(pred.dtype)[:, None, None]
    if float(weight.sum()) == 0.0:
        return pred.new_zeros(())
    # Both envelopes at unit norm: the enhanced one scaled to the clean one's norm, and
    # the correlation does not care about the common scale.
    c = clean / clean_norm.clamp(min=1e-20)
    y = enhanced / enhanced.norm(dim=-1, keepdim=True).clamp(min=1e-20)
    y = torch.minimum(y, c * (1.0 + 10.0 ** (-clip_db / 20.0)))
    c = c - c.mean(dim=-1, keepdim=True)
    y = y - y.mean(dim=-1, keepdim=True)
    rho = (c * y).sum(dim=-1) / (c.norm(dim=-1) * y.norm(dim=-1) + 1e-8)
    return ((1.0 - rho) * weight).sum() / weight.sum()
