# SPDX-License-Identifier: BSD-3-Clause
"""The denoising network and its loss, shared by the trainer, the exporter and the parity test."""

import math

import torch
from torch import nn

BANDS = 48
FEATURE_FRAMES = 7
LOG_EPS = 1e-10
SAMPLE_RATE = 16000
NARROWBAND_CUTOFF_HZ = 3900.0
# The noise-floor inputs (floor_features): smoothing weight, frames per sub-window, sub-windows,
# and the range the level above the floor is clamped to (log10 units).
FLOOR_PARAMS = (0.5, 25, 6, -3.0, 8.0)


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


def bin_interpolation(bins, table_bins=513):
    """[bins, 48] weights that spread band values over bins 0 .. bins - 1 as the engine's band
    table does (each row: the bin's two neighbouring bands, summing to 1)."""
    w = torch.zeros(bins, BANDS)
    top = bark(SAMPLE_RATE / 2)
    for k in range(bins):
        p = (BANDS - 1) * bark(k * (SAMPLE_RATE / 2) / table_bins) / top
        lo = int(math.floor(p))
        hi_w = float(torch.tensor(p - lo, dtype=torch.float32))
        w[k, lo] += 1.0 - hi_w
        if lo + 1 < BANDS:
            w[k, lo + 1] += hi_w
    return w


def narrowband_mask():
    """True for the bands an 8 kHz host path leaves empty (centre at 3.9 kHz and above)."""
    return torch.tensor([c >= NARROWBAND_CUTOFF_HZ for c in band_centres_hz()])


def floor_features(log_energy, state=None, params=FLOOR_PARAMS):
    """How far each band of the newest frame stands above its noise floor: [batch, time, 48]
    log energies (log10(E + 1e-10)) -> p - floor, clamped to [lo, hi].  The floor is the
    minimum of the smoothed log energy s (s = p on a stream's first frame, then
    s += a (p - s)) over the current sub-window of `frames` frames and the `count` sub-windows
    before it, so it follows a rise of the noise within about count * frames frames and
    sits under speech that lasts less.  state (from the last call) carries s, the current
    sub-window's minimum, the finished sub-windows' minima and the frame count."""
    a, per, count, lo, hi = params
    per, count = int(per), int(count)
    b, t, n = log_energy.shape
    with torch.no_grad():
        if state is None:
            inf = log_energy.new_full((b, n), math.inf)
            state = (None, inf, log_energy.new_full((b, count, n), math.inf), 0)
        s, cur, subs, done = state
        subs = subs.clone()
        out = []
        for i in range(t):
            p = log_energy[:, i]
            s = p if s is None else s + a * (p - s)
            cur = torch.minimum(cur, s)
            out.append(torch.clamp(p - torch.minimum(cur, subs.min(dim=1).values), lo, hi))
            done += 1
            if done % per == 0:
                subs[:, (done // per - 1) % count] = cur
                cur = torch.full_like(cur, math.inf)
        return torch.stack(out, dim=1), (s, cur, subs, done)


class DenoiseNet(nn.Module):
    """Band energies of the newest `frames` frames -> log10 -> per-band normalisation ->
    dense H tanh -> GRU H -> GRU H -> dense over both GRU outputs -> 48 sigmoid gains
    (H = `hidden`). With `skip` the output dense also reads the normalised input itself, so a
    band's gain can follow at once how it stands against its neighbours in this frame.
    With more than one frame the input is the engine's history, oldest frame first; before
    the first frame of a stream that history holds empty bands (log10 of the epsilon).
    With `floor` the input also holds the newest frame's floor_features (after the frames),
    normalised like them; the buffer floor_params holds their settings.

    Two optional heads read both GRU outputs besides: with `vad` a dense 1 sigmoid gives the
    probability that the frame holds speech; with `bins` = K > 0 the newest frame's log10 bin
    powers of bins 0 .. K - 1 (normalised per bin by bin_mean / bin_std) join them in a dense
    `bin_hidden` tanh -> dense K sigmoid, a gain for each of those bins, which replaces the
    spread band gains there. With `bin_skip` the bin head's output dense also reads what the
    band output reads (both GRU outputs and, with `skip`, the normalised band energies), so it
    can start from the band gains spread over the bins (with_heads); with `bin_direct` it reads
    the normalised bin powers themselves too (after everything else), so each bin's gain can
    follow how that bin stands against its band at once, without the hidden dense between.
    The band gains never depend on either head.

    The speech head can be larger (with_speech_head): `vad_hidden` = V > 0 puts a hidden layer
    of V units between its inputs and the dense 1 sigmoid, a dense V tanh (`vad_inp`) or with
    `vad_gru` a GRU V (`vad_rnn`, a memory of its own: the head can hold on through a word's
    weak tail and let go at once after it); with `vad_bands` it also reads the normalised band
    input (after both GRU outputs)."""

    def __init__(self, mean=None, std=None, hidden=128, skip=False, frames=1, floor=False, bins=0, bin_hidden=256,
                 vad=False, bin_mean=None, bin_std=None, bin_skip=False, bin_direct=False, bin_floor=False,
                 vad_hidden=0, vad_gru=False, vad_bands=False):
        super().__init__()
        if not 1 <= frames <= FEATURE_FRAMES:
            raise ValueError(f"frames must be 1..{FEATURE_FRAMES}")
        n = (frames + (1 if floor else 0)) * BANDS
        if floor:
            self.register_buffer("floor_params", torch.tensor(FLOOR_PARAMS, dtype=torch.float32))
        self.register_buffer("mean", torch.zeros(n) if mean is None else torch.as_tensor(mean, dtype=torch.float32))
        self.register_buffer("std", torch.ones(n) if std is None else torch.as_tensor(std, dtype=torch.float32))
        if self.mean.numel() != n or self.std.numel() != n:
            raise ValueError(f"mean and std need {n} values for {frames} frame(s)")
        self.inp = nn.Linear(n, hidden)
        self.gru1 = nn.GRU(hidden, hidden, batch_first=True)
        self.gru2 = nn.GRU(hidden, hidden, batch_first=True)
        self.out = nn.Linear(2 * hidden + (n if skip else 0), BANDS)
        if bins:
            width = bins * (2 if bin_floor else 1)
            if bin_floor:
                self.register_buffer("bin_floor_params", torch.tensor(FLOOR_PARAMS, dtype=torch.float32))
            self.register_buffer("bin_mean", torch.zeros(width) if bin_mean is None
                                 else torch.as_tensor(bin_mean, dtype=torch.float32))
            self.register_buffer("bin_std", torch.ones(width) if bin_std is None
                                 else torch.as_tensor(bin_std, dtype=torch.float32))
            self.bin_inp = nn.Linear(width + 2 * hidden, bin_hidden)
            self._bin_direct = bool(bin_direct)
            self.bin_out = nn.Linear(bin_hidden + (self.out.in_features if bin_skip else 0) + (width if bin_direct else 0),
                                     bins)
        if vad:
            reads = 2 * hidden + (n if vad_bands else 0)
            self._vad_bands = bool(vad_bands)
            if vad_hidden and vad_gru:
                self.vad_rnn = nn.GRU(reads, vad_hidden, batch_first=True)
            elif vad_hidden:
                self.vad_inp = nn.Linear(reads, vad_hidden)
            self.vad = nn.Linear(vad_hidden or reads, 1)

    @property
    def bins(self):
        return self.bin_out.out_features if hasattr(self, "bin_out") else 0

    @property
    def bin_floor(self):
        return hasattr(self, "bin_floor_params")

    @property
    def bin_direct(self):
        return self.bins > 0 and getattr(self, "_bin_direct", False)

    @property
    def bin_skip(self):
        if not self.bins:
            return False
        extra = self.bin_out.in_features - self.bin_inp.out_features - (self.bin_mean.numel() if self.bin_direct else 0)
        return self.bins > 0 and extra > 0

    @property
    def has_vad(self):
        return hasattr(self, "vad")

    @property
    def vad_gru(self):
        return hasattr(self, "vad_rnn")

    @property
    def vad_hidden(self):
        return self.vad.in_features if self.vad_gru or hasattr(self, "vad_inp") else 0

    @property
    def vad_bands(self):
        return self.has_vad and getattr(self, "_vad_bands", False)

    def speech_head_args(self):
        """The constructor's arguments that shape the speech head."""
        return dict(vad=self.has_vad, vad_hidden=self.vad_hidden, vad_gru=self.vad_gru, vad_bands=self.vad_bands)

    def speech_head_parameters(self):
        return [p for name, p in self.named_parameters() if name.startswith(("vad.", "vad_inp.", "vad_rnn."))]

    def stack(self, log_energy, history=None):
        """[batch, time, 48] -> [batch, time, frames * 48], each row the frames up to that one,
        oldest first; history ([batch, frames - 1, 48]) is what came before the first row.
        Returns the stack and the history for the next call."""
        f = self.frames
        if f == 1:
            return log_energy, None
        if history is None:
            history = log_energy.new_full((log_energy.shape[0], f - 1, BANDS), math.log10(LOG_EPS))
        x = torch.cat([history, log_energy], dim=1)
        t = log_energy.shape[1]
        rows = torch.cat([x[:, k:k + t] for k in range(f)], dim=-1)
        return rows, x[:, -(f - 1):]

    def forward_log(self, log_energy, state=None):
        """log_energy: [batch, time, 48] of log10(E + 1e-10). Returns gains and the state to
        carry into the next call (GRU states and, with several frames, the frame history)."""
        gains, _, _, state = self.forward_heads(log_energy, None, state)
        return gains, state

    def forward_heads(self, log_energy, log_bins=None, state=None):
        """As forward_log, and the heads: log_bins ([batch, time, K] of log10(P + 1e-10), the
        newest frame's bin powers) feeds the bin head. Returns band gains, bin gains (None
        without the head or log_bins), speech probability ([batch, time], None without the
        head) and the state."""
        h1, h2, hist, fl, bfl, hv = (None,) * 6 if state is None else state
        stacked, hist = self.stack(log_energy, hist)
        if self.floor:
            above, fl = floor_features(log_energy, fl, tuple(float(v) for v in self.floor_params))
            stacked = torch.cat([stacked, above], dim=-1)
        features = (stacked - self.mean) / self.std
        x = torch.tanh(self.inp(features))
        a, h1 = self.gru1(x, h1)
        b, h2 = self.gru2(a, h2)
        heard = [a, b, features] if self.skip else [a, b]
        gains = torch.sigmoid(self.out(torch.cat(heard, dim=-1)))
        speech = None
        if self.has_vad:
            v = torch.cat([a, b, features] if self.vad_bands else [a, b], dim=-1)
            if self.vad_gru:
                v, hv = self.vad_rnn(v, hv)
            elif self.vad_hidden:
                v = torch.tanh(self.vad_inp(v))
            speech = torch.sigmoid(self.vad(v))[..., 0]
        bin_gains = None
        if self.bins and log_bins is not None:
            if self.bin_floor:
                above_b, bfl = floor_features(log_bins, bfl, tuple(float(v) for v in self.bin_floor_params))
                log_bins = torch.cat([log_bins, above_b], dim=-1)
            xb = (log_bins - self.bin_mean) / self.bin_std
            hb = torch.tanh(self.bin_inp(torch.cat([xb, a, b], dim=-1)))
            read = [hb] + (heard if self.bin_skip else []) + ([xb] if self.bin_direct else [])
            bin_gains = torch.sigmoid(self.bin_out(torch.cat(read, dim=-1)))
        return gains, bin_gains, speech, (h1, h2, hist, fl, bfl, hv)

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

    @property
    def frames(self):
        return self.inp.in_features // BANDS - (1 if self.floor else 0)

    @property
    def floor(self):
        return hasattr(self, "floor_params")

    @classmethod
    def from_state(cls, state):
        """The network a saved state_dict describes, its width, frames and skip path read from the state."""
        hidden = state["inp.weight"].shape[0]
        floor = "floor_params" in state
        frames = state["inp.weight"].shape[1] // BANDS - (1 if floor else 0)
        bins = state["bin_out.weight"].shape[0] if "bin_out.weight" in state else 0
        skip_read = direct_read = False
        if bins:
            # The bin output reads its hidden dense, then optionally what the band output reads
            # (out.weight's width), then optionally the bin input itself (bin_mean's width).
            extra = state["bin_out.weight"].shape[1] - state["bin_inp.weight"].shape[0]
            band_width, bin_width = state["out.weight"].shape[1], state["bin_mean"].numel()
            skip_read = extra in (band_width, band_width + bin_width)
            direct_read = extra in (bin_width, band_width + bin_width)
        vad_args = {"vad": "vad.weight" in state}
        if vad_args["vad"]:
            # The speech head's first layer reads both GRU outputs, then optionally the band input.
            first = state.get("vad_rnn.weight_ih_l0", state.get("vad_inp.weight", state["vad.weight"]))
            vad_args.update(vad_hidden=state["vad.weight"].shape[1] if first is not state["vad.weight"] else 0,
                            vad_gru="vad_rnn.weight_ih_l0" in state, vad_bands=first.shape[1] > 2 * hidden)
        net = cls(state["mean"], state["std"], hidden=hidden, skip=state["out.weight"].shape[1] > 2 * hidden,
                  frames=frames, floor=floor, bins=bins,
                  bin_hidden=state["bin_inp.weight"].shape[0] if bins else 256,
                  bin_skip=skip_read, bin_direct=direct_read, bin_floor="bin_floor_params" in state, **vad_args)
        net.load_state_dict(state)
        return net

    def with_bin_floor(self, mean, std):
        """A copy whose bin head also reads each bin's standing above its own noise floor
        (floor_features over the bins, normalised by mean / std), with zero weights."""
        if not self.bins or self.bin_floor:
            raise ValueError("no bin head, or it reads the bins' floor already")
        K = self.bins
        net = DenoiseNet(self.mean.clone(), self.std.clone(), hidden=self.hidden, skip=self.skip, frames=self.frames,
                         floor=self.floor, bins=K, bin_hidden=self.bin_inp.out_features, **self.speech_head_args(),
                         bin_mean=torch.cat([self.bin_mean, torch.as_tensor(mean, dtype=torch.float32)]),
                         bin_std=torch.cat([self.bin_std, torch.as_tensor(std, dtype=torch.float32)]),
                         bin_skip=self.bin_skip, bin_direct=self.bin_direct, bin_floor=True)
        state = {k: v.clone() for k, v in self.state_dict().items()}
        state["bin_mean"], state["bin_std"] = net.bin_mean.clone(), net.bin_std.clone()
        state["bin_floor_params"] = net.bin_floor_params.clone()
        w = state["bin_inp.weight"]  # reads [bins, floors, h1, h2]
        state["bin_inp.weight"] = torch.cat([w[:, :K], torch.zeros(w.shape[0], K), w[:, K:]], dim=1)
        if self.bin_direct:
            state["bin_out.weight"] = torch.cat([state["bin_out.weight"], torch.zeros(K, K)], dim=1)
        net.load_state_dict(state)
        return net

    def with_bin_direct(self):
        """A copy whose bin head also reads the normalised bin powers directly, with zero
        weights: the same gains until training moves them."""
        if not self.bins or self.bin_direct:
            raise ValueError("no bin head, or it reads the bins directly already")
        net = DenoiseNet(self.mean.clone(), self.std.clone(), hidden=self.hidden, skip=self.skip, frames=self.frames,
                         floor=self.floor, bins=self.bins, bin_hidden=self.bin_inp.out_features,
                         **self.speech_head_args(),
                         bin_mean=self.bin_mean.clone(), bin_std=self.bin_std.clone(), bin_skip=self.bin_skip,
                         bin_direct=True, bin_floor=self.bin_floor)
        state = {k: v.clone() for k, v in self.state_dict().items()}
        state["bin_out.weight"] = torch.cat([state["bin_out.weight"], torch.zeros(self.bins, self.bin_mean.numel())],
                                            dim=1)
        net.load_state_dict(state)
        return net

    def with_heads(self, bins=0, bin_hidden=256, vad=False, bin_mean=None, bin_std=None, seed=0, bin_skip=False):
        """A copy with the bin head (bins > 0, its input normalised by bin_mean / bin_std) and
        the speech-probability head added, freshly initialised; the band gains stay exactly
        those of the original. With bin_skip the bin head's output starts as the band output's
        logits spread over the bins (its hidden units' weights zero), so its first gains are
        close to the spread band gains."""
        if (bins and self.bins) or (vad and self.has_vad):
            raise ValueError("the network has that head already")
        keep_bins = bins or self.bins
        net = DenoiseNet(self.mean.clone(), self.std.clone(), hidden=self.hidden, skip=self.skip, frames=self.frames,
                         floor=self.floor, bins=keep_bins,
                         bin_hidden=bin_hidden if bins else (self.bin_inp.out_features if self.bins else bin_hidden),
                         bin_mean=bin_mean if bins else getattr(self, "bin_mean", None),
                         bin_std=bin_std if bins else getattr(self, "bin_std", None),
                         bin_skip=bin_skip if bins else self.bin_skip,
                         **(self.speech_head_args() if self.has_vad else {"vad": vad}))
        fresh = net.state_dict()
        gen = torch.Generator().manual_seed(seed)
        for k, v in fresh.items():  # new layers: the default init drawn from a seeded generator
            if k.startswith(("bin_inp.", "bin_out.", "vad.")) and k not in self.state_dict():
                if k.endswith("weight"):
                    bound = 1.0 / math.sqrt(v.shape[1])
                    fresh[k] = (torch.rand(v.shape, generator=gen) * 2 - 1) * bound
                else:
                    fresh[k] = torch.zeros_like(v)
        if bins and bin_skip:
            spread = bin_interpolation(bins)
            w = torch.zeros_like(fresh["bin_out.weight"])
            w[:, bin_hidden:] = spread @ self.out.weight.detach()
            fresh["bin_out.weight"] = w
            fresh["bin_out.bias"] = spread @ self.out.bias.detach()
        fresh.update({k: v.clone() for k, v in self.state_dict().items()})
        net.load_state_dict(fresh)
        return net

    def with_speech_head(self, hidden=0, gru=False, bands=False, seed=0):
        """A copy whose speech head is a fresh one (PyTorch's default initialisation, drawn from
        a seeded generator) of the given shape (see the class); every other weight is the
        original's, so the band and bin gains stay exactly as they were."""
        net = DenoiseNet(self.mean.clone(), self.std.clone(), hidden=self.hidden, skip=self.skip, frames=self.frames,
                         floor=self.floor, bins=self.bins,
                         bin_hidden=self.bin_inp.out_features if self.bins else 256,
                         bin_mean=getattr(self, "bin_mean", None), bin_std=getattr(self, "bin_std", None),
                         bin_skip=self.bin_skip, bin_direct=self.bin_direct, bin_floor=self.bin_floor, vad=True,
                         vad_hidden=hidden, vad_gru=gru, vad_bands=bands)
        head = ("vad.", "vad_inp.", "vad_rnn.")
        keep = {k: v.clone() for k, v in self.state_dict().items() if not k.startswith(head)}
        gen = torch.Generator().manual_seed(seed)
        state = net.state_dict()
        for k, v in state.items():
            if k not in keep:  # a dense's fan-in is its weight's width, a GRU's its units
                fan = hidden if k.startswith("vad_rnn.") else state[k.rsplit(".", 1)[0] + ".weight"].shape[1]
                state[k] = (torch.rand(v.shape, generator=gen) * 2 - 1) / math.sqrt(fan)
        state.update(keep)
        net.load_state_dict(state)
        return net

    def with_frames(self, frames):
        """A copy that reads `frames` frames: the older frames get the newest frame's
        normalisation and zero weights, so the gains stay those of the original until training
        moves them (the skip path, if any, gets zero weights for them too)."""
        if frames < self.frames:
            raise ValueError(f"cannot drop frames ({self.frames} -> {frames})")
        if self.floor:
            raise ValueError("add frames before the floor inputs")
        extra = (frames - self.frames) * BANDS
        newest_mean, newest_std = self.mean[-BANDS:], self.std[-BANDS:]
        mean = torch.cat([newest_mean.repeat(frames - self.frames), self.mean])
        std = torch.cat([newest_std.repeat(frames - self.frames), self.std])
        net = DenoiseNet(mean, std, hidden=self.hidden, skip=self.skip, frames=frames)
        state = {k: v.clone() for k, v in self.state_dict().items()}
        state["mean"], state["std"] = mean, std
        state["inp.weight"] = torch.cat([torch.zeros(self.hidden, extra), state["inp.weight"]], dim=1)
        if self.skip:
            w = state["out.weight"]
            h2 = 2 * self.hidden
            state["out.weight"] = torch.cat([w[:, :h2], torch.zeros(BANDS, extra), w[:, h2:]], dim=1)
        net.load_state_dict(state)
        return net

    def narrowed(self, hidden):
        """A copy with `hidden` units per layer: in each layer the units whose outgoing weights
        weigh least are dropped (the gains move a little; training recovers them)."""
        old = self.hidden
        if hidden > old:
            raise ValueError(f"cannot narrow {old} units to {hidden}")
        sd = self.state_dict()

        def gate_rows(keep):
            return torch.cat([keep + g * old for g in range(3)])

        def outgoing(w_next, cols):  # norm of each unit's column in the next layer's weights
            return w_next[:, cols].norm(dim=0)

        h = torch.arange(old)
        s1 = outgoing(sd["gru1.weight_ih_l0"], h)                   # dense units -> gru1
        s2 = outgoing(sd["gru2.weight_ih_l0"], h) + outgoing(sd["out.weight"], h) \
            + outgoing(sd["gru1.weight_hh_l0"], h)                  # gru1 units -> gru2, output, themselves
        s3 = outgoing(sd["out.weight"], h + old) + outgoing(sd["gru2.weight_hh_l0"], h)
        k1, k2, k3 = (torch.sort(torch.topk(s, hidden).indices).values for s in (s1, s2, s3))
        net = DenoiseNet(self.mean.clone(), self.std.clone(), hidden=hidden, skip=self.skip, frames=self.frames,
                         floor=self.floor)
        st = {"mean": sd["mean"].clone(), "std": sd["std"].clone(),
              "inp.weight": sd["inp.weight"][k1].clone(), "inp.bias": sd["inp.bias"][k1].clone()}
        for name, k_in, k_self in (("gru1", k1, k2), ("gru2", k2, k3)):
            rows = gate_rows(k_self)
            st[f"{name}.weight_ih_l0"] = sd[f"{name}.weight_ih_l0"][rows][:, k_in].clone()
            st[f"{name}.weight_hh_l0"] = sd[f"{name}.weight_hh_l0"][rows][:, k_self].clone()
            st[f"{name}.bias_ih_l0"] = sd[f"{name}.bias_ih_l0"][rows].clone()
            st[f"{name}.bias_hh_l0"] = sd[f"{name}.bias_hh_l0"][rows].clone()
        w = sd["out.weight"]
        st["out.weight"] = torch.cat([w[:, k2], w[:, old + k3], w[:, 2 * old:]], dim=1).clone()
        st["out.bias"] = sd["out.bias"].clone()
        if self.floor:
            st["floor_params"] = sd["floor_params"].clone()
        net.load_state_dict(st)
        return net

    def with_floor(self, mean, std):
        """A copy that also reads the floor_features, normalised by the given per-band mean
        and std, with zero weights (in the input dense and the skip path): the same gains
        until training moves them."""
        if self.floor:
            raise ValueError("the network reads the floor already")
        net = DenoiseNet(torch.cat([self.mean, torch.as_tensor(mean, dtype=torch.float32)]),
                         torch.cat([self.std, torch.as_tensor(std, dtype=torch.float32)]),
                         hidden=self.hidden, skip=self.skip, frames=self.frames, floor=True)
        state = {k: v.clone() for k, v in self.state_dict().items()}
        state["mean"], state["std"] = net.mean.clone(), net.std.clone()
        state["floor_params"] = net.floor_params.clone()
        state["inp.weight"] = torch.cat([state["inp.weight"], torch.zeros(self.hidden, BANDS)], dim=1)
        if self.skip:
            state["out.weight"] = torch.cat([state["out.weight"], torch.zeros(BANDS, BANDS)], dim=1)
        net.load_state_dict(state)
        return net

    def with_skip(self):
        """A copy with the skip path, its weights zero: the same gains until training moves them."""
        if self.skip:
            raise ValueError("the network has its skip path already")
        net = DenoiseNet(self.mean.clone(), self.std.clone(), hidden=self.hidden, skip=True, frames=self.frames,
                         floor=self.floor)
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
        wide = DenoiseNet(self.mean.clone(), self.std.clone(), hidden=hidden, skip=self.skip, frames=self.frames,
                          floor=self.floor)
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
            wide.out.weight[:, hidden:hidden + old] = self.out.weight[:, old:2 * old]
            wide.out.weight[:, 2 * hidden:] = self.out.weight[:, 2 * old:]  # the skip path, if any
            wide.out.bias[:] = self.out.bias
        return wide


def sharpened_target(target, strength):
    """The ideal gains with the low ones pushed lower: g^(1 + strength (1 - g)^2) where g >= 0
    (an empty band's -1 is kept). A band the speech dominates (g near 1) keeps its target;
    one the noise dominates is asked for much less (at strength 1.5, 0.3 becomes 0.12 and
    0.5 becomes 0.39, 0.9 stays 0.89), so the gains are more selective than the square root
    of the energy ratio."""
    if strength <= 0:
        return target
    g = target.clamp(min=0.0)
    sharp = torch.pow(g, 1.0 + strength * (1.0 - g) ** 2)
    return torch.where(target >= 0, sharp, target)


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


def bin_loss(pred, noisy_log, clean_log, mask=None, compress=0.3, speech_price=2.0, clip_weight=None):
    """The error of the output spectrum over the bins the bin head drives, in compressed
    magnitudes: with |Y| and |S| the noisy and clean magnitudes (from the log10 powers) and
    ĝ the predicted gains, e = (ĝ |Y|)^c - |S|^c, and e^2 (times 1 + price where e < 0, speech
    taken) is summed over a clip's bins and frames and divided by the sum of |Y|^2c there, so
    every clip counts alike whatever its level. mask ([batch, time]) picks the frames."""
    c = compress
    y = torch.pow(10.0, noisy_log * (0.5 * c))  # |Y|^c
    s = torch.pow(10.0, clean_log * (0.5 * c))  # |S|^c
    e = torch.pow(pred.clamp(min=1e-6), c) * y - s
    per = e * e * (1.0 + speech_price * (e < 0).to(e.dtype))
    w = torch.ones_like(y) if mask is None else mask.to(y.dtype)[..., None].expand_as(y)
    num = (per * w).sum(dim=(1, 2))
    den = (y * y * w).sum(dim=(1, 2)).clamp(min=1e-12)
    loss = num / den
    cw = torch.ones_like(loss) if clip_weight is None else clip_weight.to(loss.dtype)
    return (loss * cw).sum() / cw.sum().clamp(min=1e-9)


def speech_probability_loss(prob, vad):
    """Binary cross-entropy of the speech probability against the clean speech's activity."""
    return nn.functional.binary_cross_entropy(prob.clamp(1e-6, 1 - 1e-6), vad.to(prob.dtype))


def hop_speech_labels(flags, clean_waves=None, hop=160, floor=1e-3):
    """[batch, time] bool: what the speech probability of each frame is scored against, as
    the runtime reports it. The runtime gives frame t's answer for the output's 10 ms that
    start at the centre of its window, the hop t - 1 (samples 160 (t - 1) .. 160 t - 1 of the
    clip), and that hop counts as speech when the clean speech's energy in it is within
    30 dB (floor) of the clip's loudest hop. With the clean samples ([batch, samples]) the
    label is exactly that; without, it is taken from the feature file's flags (flags[t]: the
    windowed frame t within 30 dB of the loudest frame), whose frames t and t + 1 are centred
    on the hop's start and end: the hop is speech where both are (98 % the same labels as the
    samples' on the validation set, against 93 % for the flag of frame t alone). Frame 0
    answers for the silence before the clip."""
    if clean_waves is not None:
        b, t = flags.shape
        n = min(clean_waves.shape[1] // hop, t - 1)
        e = clean_waves[:, :n * hop].double().reshape(b, n, hop).pow(2).sum(-1)
        peak = e.amax(dim=1, keepdim=True)
        active = (e > peak * floor) & (peak > 0)
        out = torch.zeros(b, t, dtype=torch.bool)
        out[:, 1:n + 1] = active
        return out
    f = flags.bool()
    out = torch.zeros_like(f)
    out[:, 1:-1] = f[:, 1:-1] & f[:, 2:]
    out[:, -1] = f[:, -1]
    return out


def frames_after_offset(vad, frames):
    """[batch, time] bool: the frames without speech that follow the clip's last speech frame
    by 1 to `frames` frames (the tail after each offset, where a causal network is slowest
    to close its gains)."""
    v = vad.bool()
    t = torch.arange(v.shape[1], device=v.device).expand_as(v)
    last = torch.where(v, t, torch.full_like(t, -(10 ** 9))).cummax(dim=1).values
    since = t - last
    return (since >= 1) & (since <= frames)


def pause_loss(pred, target, mask, vad=None, noise_gain=0.1, floor=0.03, log_energy=None, frame_weight=None,
               weight_bands=None):
    """The gain left on noise, over the bands whose ideal gain is at most noise_gain (the clean
    band at least 20 dB below the noisy one), only in frames without speech when vad is given.

    Without log_energy: the mean over those bands of log10(pred + floor) - log10(floor),
    scaled to 1 at a gain of 1. With log_energy (the bands' log10 energies): per frame, the
    noise power those bands let through as a fraction of theirs, in the same log scale with
    floor² (so the loud bands count, as in a measured attenuation), averaged over the frames.
    Either grows with every dB let through down to about -30 dB (floor), where the engine's
    own floor makes deeper gains pointless, and pays nothing for speech bands, which the
    speech price in gain_loss guards. frame_weight ([batch, time]) weighs the frames in both
    the sum and the normaliser (a weighted mean). weight_bands ([bands], 0 to 1) spends a
    frame's weight above 1 only on those bands: per band, each band's weight is
    1 + (w - 1) * weight_bands; on the power, the extra weight prices the noise let through
    by the chosen bands alone (their own per-frame fraction), so a frame's low bands can be
    kept at the plain weight while its upper ones weigh more. All ones is the same as none."""
    sel = mask & (target <= noise_gain)
    if vad is not None:
        sel = sel & ~vad.bool().unsqueeze(-1)
    m = sel.to(pred.dtype)
    fw = None if frame_weight is None else frame_weight.to(pred.dtype)
    wb = None if weight_bands is None else weight_bands.to(pred.dtype)
    if log_energy is None:
        if fw is not None:
            m = m * (fw.unsqueeze(-1) if wb is None else 1.0 + (fw.unsqueeze(-1) - 1.0) * wb)
        per = (torch.log10(pred + floor) - math.log10(floor)) / (math.log10(1.0 + floor) - math.log10(floor))
        return (per * m).sum() / m.sum().clamp(min=1.0)
    scale = torch.pow(10.0, log_energy - log_energy.amax(dim=-1, keepdim=True))  # per-frame scale
    f2 = floor * floor

    def per_frame(bands):
        e = scale * bands
        total = e.sum(-1)
        ratio = (pred * pred * e).sum(-1) / total.clamp(min=1e-30)
        per = (torch.log10(ratio + f2) - math.log10(f2)) / (math.log10(1.0 + f2) - math.log10(f2))
        return per, (total > 0).to(pred.dtype)

    per, w = per_frame(m)
    if fw is None:
        return (per * w).sum() / w.sum().clamp(min=1.0)
    # The weight above 1 goes to the chosen bands' own figure (all bands: the frame's).
    per_sel, has_sel = (per, w) if wb is None else per_frame(m * wb)
    extra = (fw - 1.0) * has_sel
    return ((per * w).sum() + (per_sel * extra).sum()) / (w.sum() + extra.sum()).clamp(min=1.0)


def speech_keep_loss(pred, target, mask, keep_gain=0.7, clip_weight=None):
    """The level taken from speech: over the bands whose ideal gain is at least keep_gain
    (speech above the noise), the mean of the squared shortfall of pred below target in
    units of 10 dB, (20 log10(target / pred) / 10)^2 where pred < target. Gains above the
    target cost nothing here (the gain loss prices them). The envelope-correlation term
    cannot see this: it ignores a band's level."""
    sel = mask & (target >= keep_gain)
    m = sel.to(pred.dtype)
    if clip_weight is not None:
        m = m * clip_weight.to(pred.dtype)[:, None, None]
    short = 2.0 * torch.clamp(torch.log10(target.clamp(min=1e-4)) - torch.log10(pred.clamp(min=1e-4)), min=0.0)
    return (short * short * m).sum() / m.sum().clamp(min=1.0)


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
    return envelope_correlation(clean, enhanced, mask, vad, window, stride, clip_db, band_weight, clip_weight)


def envelope_correlation(clean, enhanced, mask, vad, window=38, stride=8, clip_db=-15.0, band_weight=None,
                         clip_weight=None):
    """The core of envelope_correlation_loss on envelopes already made: clean and enhanced
    amplitudes [batch, time, bands], mask [batch, time, bands] (bool, where a band counts),
    vad [batch, time]."""
    clean = clean.unfold(1, window, stride)          # [batch, windows, bands, window]
    enhanced = enhanced.unfold(1, window, stride)
    valid = mask.unfold(1, window, stride).all(dim=-1)
    speech = vad.to(clean.dtype).unfold(1, window, stride).mean(dim=-1) >= 0.5
    clean_norm = clean.norm(dim=-1, keepdim=True)
    weight = (valid & speech.unsqueeze(-1) & (clean_norm.squeeze(-1) > 0)).to(clean.dtype)
    if band_weight is not None:
        weight = weight * band_weight.to(clean.dtype)
    if clip_weight is not None:
        weight = weight * clip_weight.to(clean.dtype)[:, None, None]
    if float(weight.sum()) == 0.0:
        return clean.new_zeros(())
    # Both envelopes at unit norm: the enhanced one scaled to the clean one's norm, and
    # the correlation does not care about the common scale.
    c = clean / clean_norm.clamp(min=1e-20)
    y = enhanced / enhanced.norm(dim=-1, keepdim=True).clamp(min=1e-20)
    y = torch.minimum(y, c * (1.0 + 10.0 ** (-clip_db / 20.0)))
    c = c - c.mean(dim=-1, keepdim=True)
    y = y - y.mean(dim=-1, keepdim=True)
    rho = (c * y).sum(dim=-1) / (c.norm(dim=-1) * y.norm(dim=-1) + 1e-8)
    return ((1.0 - rho) * weight).sum() / weight.sum()
