# SPDX-License-Identifier: BSD-3-Clause
"""Reads .tdnm model files and runs them in numpy: the reference the C++ runtime is
checked against. Independent of tdnm_export (it parses the bytes itself).

    python3 tdnm_reference.py models/passthrough.tdnm          # summary of the model
    model = read_model(path); gains = model.run(features)      # features (T, 336) -> (T, 48)
    band, bins, speech = model.run_heads(features, bin_powers)  # a version 3 model's heads:
                                                               # (T, 48), (T, K), (T,)
"""

import struct
import sys
import zlib

import numpy as np

BANDS = 48
FRAMES = 7
CONTRACT = (16000, 1024, 640, 1, 160, 48, 7)
ACTIVATION_NAMES = {0: "linear", 1: "tanh", 2: "sigmoid", 3: "relu"}
ENCODING_NAMES = {0: "f32", 1: "f16", 2: "int8"}
INT8_CHUNK = 512  # columns whose activations share one int16 scale in the int8 products
TINY = 1e-12  # the runtime treats magnitudes below this as 0
BIN_INPUT = 0xFFFFFFFF  # the layer input id of the bin input (version 3)
OUTPUT_KINDS = {1: "band_gains", 2: "bin_gains", 3: "speech"}


class ModelError(ValueError):
    pass


class _Reader:
    def __init__(self, data, what):
        self.data, self.pos, self.what = data, 0, what

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ModelError(f"{self.what}: cut off")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self, n=1):
        v = struct.unpack(f"<{n}I", self.take(4 * n))
        return v[0] if n == 1 else list(v)

    def f32(self, n):
        return np.frombuffer(self.take(4 * n), dtype="<f4").astype(np.float32)

    def f16(self, n):
        return np.frombuffer(self.take(2 * n), dtype="<f2").astype(np.float32)

    def i8(self, n):
        return np.frombuffer(self.take(n), dtype=np.int8)

    def floor(self):
        """An input's noise-floor parameters: (smoothing, frames per window, windows, low,
        high)."""
        a = float(self.f32(1)[0])
        per, count = (int(v) for v in self.u32(2))
        lo, hi = (float(v) for v in self.f32(2))
        return (a, per, count, lo, hi)

    def record(self, rows, cols, encoding):
        """A record's values as float32 (rows, cols), decoded as the runtime decodes them, and
        for int8 the stored (values, row scales) as well (None otherwise)."""
        n = rows * cols
        if encoding == 0:
            return self.f32(n).reshape(rows, cols), None
        if encoding == 1:
            return self.f16(n).reshape(rows, cols), None
        if encoding == 2:
            scale = self.f32(rows)
            quant = self.i8(n).reshape(rows, cols)
            return (quant.astype(np.float32) * scale[:, None]).astype(np.float32), (quant, scale)
        raise ModelError(f"{self.what}: unknown encoding {encoding}")

    def name(self):
        return self.take(self.u32()).decode("ascii")

    def done(self):
        if self.pos != len(self.data):
            raise ModelError(f"{self.what}: {len(self.data) - self.pos} unused bytes")


def int8_product(quant, scale, x):
    """W x for an int8 record as the runtime's kernels compute it: x is quantised to int16 a
    chunk of INT8_CHUNK columns at a time (step max|x| / 32767, rounded to nearest in float32),
    the products are summed exactly, and each chunk adds row scale * step * sum in float32. A
    row whose scale is below TINY counts as zeros, as in the runtime."""
    x = np.asarray(x, dtype=np.float32)
    x = np.where(np.abs(x) < TINY, np.float32(0), x)
    scale = np.where(scale >= TINY, scale, np.float32(0)).astype(np.float32)
    y = np.zeros(quant.shape[0], dtype=np.float32)
    for c0 in range(0, x.size, INT8_CHUNK):
        chunk = x[c0:c0 + INT8_CHUNK]
        top = np.float32(np.abs(chunk).max())
        if not top >= TINY:
            continue
        q = np.rint(chunk * (np.float32(32767) / top)).astype(np.int64)
        sums = quant[:, c0:c0 + INT8_CHUNK].astype(np.int64) @ q
        y = (y + (scale * (top / np.float32(32767))) * sums.astype(np.float32)).astype(np.float32)
    return y


def floor_step(p, settings, state):
    """One frame of a noise-floor tracker over len(p) channels of float32 log values: the
    standing above the floor, clamped, and the new state (None at a stream's start)."""
    a, per, count, lo, hi = settings
    n = p.size
    if state is None:
        inf = np.full(n, np.inf, dtype=np.float32)
        state = [p.copy(), inf.copy(), np.full((count, n), np.inf, dtype=np.float32), 0]
        s = p
    else:
        s = (state[0] + np.float32(a) * (p - state[0])).astype(np.float32)
    state[0] = s
    state[1] = np.minimum(state[1], s)
    out = np.clip(p - np.minimum(state[1], state[2].min(axis=0)), np.float32(lo), np.float32(hi)).astype(np.float32)
    state[3] += 1
    if state[3] % per == 0:
        state[2][(state[3] // per - 1) % count] = state[1]
        state[1] = np.full(n, np.inf, dtype=np.float32)
    return out, state


class Model:
    def __init__(self, contract, eps, first_frame, frame_count, mean, std, layers, floor=None, bins=None,
                 outputs=None):
        self.contract, self.eps = contract, eps
        self.first_frame, self.frame_count = first_frame, frame_count
        self.mean, self.std, self.layers = mean, std, layers
        self.floor = floor  # (smoothing, frames per window, windows, low, high) or None
        self.bins = bins  # (eps, mean, std[, floor settings]) of the bin input, or None
        # 1-based layer ids of the outputs; older files: the band gains are the last layer's.
        self.outputs = outputs or {"band_gains": len(layers)}
        self.reset()

    @property
    def bin_floor(self):
        return None if self.bins is None or len(self.bins) < 4 else self.bins[3]

    @property
    def bin_count(self):
        if self.bins is None or not self.outputs.get("bin_gains"):
            return 0
        return self.bins[1].size // (2 if self.bin_floor else 1)

    @property
    def has_speech(self):
        return bool(self.outputs.get("speech"))

    def weight_count(self):
        return sum(a.size for layer in self.layers for a in layer["records"].values())

    def reset(self):
        self.state = {}
        self.floor_state = None
        self.bin_floor_state = None

    def _floor_inputs(self, newest):
        """The newest frame's standing above its noise floor (float32, as the runtime)."""
        p = np.log10(newest + np.float32(self.eps)).astype(np.float32)
        out, self.floor_state = floor_step(p, self.floor, self.floor_state)
        return out

    def features(self, energies, dtype=np.float64):
        """Normalised network input of one frame of 336 energies."""
        e = np.asarray(energies, dtype=np.float32).reshape(FRAMES, BANDS)
        e = np.minimum(np.where(e >= 0, e, 0), np.finfo(np.float32).max).astype(np.float32)  # as the runtime
        newest = e[FRAMES - 1]
        e = e[self.first_frame:self.first_frame + self.frame_count].reshape(-1)
        if dtype == np.float32:
            logs = np.log10(e + np.float32(self.eps)).astype(np.float32)
        else:
            logs = np.log10(e.astype(np.float64) + float(self.eps))
        if self.floor is not None:
            logs = np.concatenate([logs, self._floor_inputs(newest).astype(logs.dtype)])
        if dtype == np.float32:
            return ((logs - self.mean) / self.std).astype(np.float32)
        return (logs - self.mean.astype(np.float64)) / self.std.astype(np.float64)

    def bin_features(self, power, dtype=np.float64):
        """Normalised bin input of one frame's bin powers (K values; with the bin floor, K
        more: each bin's standing above its noise floor, tracked in float32 as the runtime)."""
        eps, mean, std = self.bins[:3]
        p = np.asarray(power, dtype=np.float32)
        p = np.minimum(np.where(p >= 0, p, 0), np.finfo(np.float32).max).astype(np.float32)
        if dtype == np.float32:
            logs = np.log10(p + np.float32(eps)).astype(np.float32)
        else:
            logs = np.log10(p.astype(np.float64) + float(eps))
        if self.bin_floor is not None:
            above, self.bin_floor_state = floor_step(np.log10(p + np.float32(eps)).astype(np.float32),
                                                     self.bin_floor, self.bin_floor_state)
            logs = np.concatenate([logs, above.astype(logs.dtype)])
        if dtype == np.float32:
            return ((logs - mean) / std).astype(np.float32)
        return (logs - mean.astype(np.float64)) / std.astype(np.float64)

    def step(self, energies, dtype=np.float64, int8_activations=True):
        """One frame through the network, advancing the GRU states; returns 48 gains.
        int8 weight matrices are applied the runtime's way (int16 activations, see
        int8_product), or with int8_activations=False as their decoded values in dtype.
        The layers that read the bin input are left out, as the runtime's band-only call does."""
        return self._step(energies, None, dtype, int8_activations)[self.outputs["band_gains"]]

    def step_heads(self, energies, bin_power, dtype=np.float64, int8_activations=True):
        """One frame through every layer: band gains, bin gains (None without the head) and
        the speech probability (None without the head)."""
        outs = self._step(energies, bin_power, dtype, int8_activations)
        speech = outs[self.outputs["speech"]][0] if self.has_speech else None
        bins = outs[self.outputs["bin_gains"]] if self.bin_count else None
        return outs[self.outputs["band_gains"]], bins, speech

    def _step(self, energies, bin_power, dtype, int8_activations):
        """Every layer's output by id (None for a layer that reads the bin input when there
        is none); with bin_power None only the layers that do not need it run."""
        outs = [self.features(energies, dtype)]
        binx = None if bin_power is None or self.bins is None else self.bin_features(bin_power, dtype)
        for k, layer in enumerate(self.layers, start=1):
            parts = [binx if i == BIN_INPUT else outs[i] for i in layer["inputs"]]
            if any(p is None for p in parts):
                outs.append(None)
                continue
            x = np.concatenate(parts)
            rec = {n: a.astype(dtype) for n, a in layer["records"].items()}
            stored = layer.get("int8", {})

            def product(name, v):
                if int8_activations and name in stored:
                    return int8_product(*stored[name], v).astype(dtype)
                return rec[name] @ v

            if layer["type"] == 1:
                y = product("weight", x) + rec["bias"].reshape(-1)
                act = layer["activation"]
                if act == 1:
                    y = np.tanh(y)
                elif act == 2:
                    y = 1 / (1 + np.exp(-y))
                elif act == 3:
                    y = np.maximum(y, 0)
            else:
                u = layer["units"]
                h = self.state.get(k, np.zeros(u, dtype=dtype))
                gi = product("weight_ih", x) + rec["bias_ih"].reshape(-1)
                gh = product("weight_hh", h) + rec["bias_hh"].reshape(-1)
                r = 1 / (1 + np.exp(-(gi[:u] + gh[:u])))
                z = 1 / (1 + np.exp(-(gi[u:2 * u] + gh[u:2 * u])))
                n = np.tanh(gi[2 * u:] + r * gh[2 * u:])
                y = (1 - z) * n + z * h
                self.state[k] = y
            outs.append(y.astype(dtype))
        return outs

    def run(self, frames, dtype=np.float64, reset=True, int8_activations=True):
        """Gains for a sequence of frames (T, 336), starting from a zero state."""
        if reset:
            self.reset()
        return np.stack([self.step(f, dtype, int8_activations) for f in np.asarray(frames)])

    def run_heads(self, frames, bin_powers, dtype=np.float64, reset=True, int8_activations=True):
        """Band gains (T, 48), bin gains (T, K) and speech probability (T,) for frames (T, 336)
        and the newest frame's bin powers (T, K), from a zero state; None for a missing head."""
        if reset:
            self.reset()
        steps = [self.step_heads(f, p, dtype, int8_activations) for f, p in zip(np.asarray(frames), bin_powers)]
        band = np.stack([s[0] for s in steps])
        bins = np.stack([s[1] for s in steps]) if self.bin_count else None
        speech = np.array([s[2] for s in steps]) if self.has_speech else None
        return band, bins, speech


def parse_model(data: bytes) -> Model:
    if len(data) < 20 or data[:4] != b"TDNM":
        raise ModelError("not a model file")
    version, length, count = struct.unpack("<III", data[4:16])
    if version not in (1, 2, 3):
        raise ModelError(f"format version {version}")
    if length != len(data):
        raise ModelError(f"length {length} != file size {len(data)}")
    if struct.unpack("<I", data[-4:])[0] != (zlib.crc32(data[:-4]) & 0xFFFFFFFF):
        raise ModelError("checksum mismatch")
    body = _Reader(data[16:-4], "file")
    sections = []
    for _ in range(count):
        tag = body.take(4)
        sections.append((tag, body.take(body.u32())))
    body.done()
    bins, outputs = None, None
    if version == 3:
        if len(sections) < 4 or sections[-1][0] != b"OUTS":
            raise ModelError("version 3 without its output map")
        r = _Reader(sections.pop()[1], "OUTS")
        outputs = {}
        for _ in range(r.u32()):
            kind, layer = r.u32(2)
            if kind not in OUTPUT_KINDS or OUTPUT_KINDS[kind] in outputs:
                raise ModelError(f"output map: kind {kind} unknown or repeated")
            outputs[OUTPUT_KINDS[kind]] = layer
        r.done()
        if len(sections) > 2 and sections[2][0] == b"BINP":
            r = _Reader(sections.pop(2)[1], "BINP")
            bin_kind, n_bins = r.u32(2)
            bin_eps = float(r.f32(1)[0])
            if not 1 <= n_bins <= 512 or bin_kind not in (1, 2):
                raise ModelError(f"bin input of kind {bin_kind} over {n_bins} bins")
            bin_floor = r.floor() if bin_kind == 2 else None
            width = n_bins * (2 if bin_floor else 1)
            bins = (bin_eps, r.f32(width), r.f32(width)) + ((bin_floor,) if bin_floor else ())
            r.done()
    if len(sections) < 3 or sections[0][0] != b"CTRC" or sections[1][0] != b"INPT" \
            or any(t != b"LAYR" for t, _ in sections[2:]):
        raise ModelError("sections out of order")
    r = _Reader(sections[0][1], "CTRC")
    contract = tuple(r.u32(7))
    r.done()
    if contract != CONTRACT:
        raise ModelError(f"contract {contract} is not {CONTRACT}")
    r = _Reader(sections[1][1], "INPT")
    kind = r.u32()
    eps = float(r.f32(1)[0])
    first, nframes = r.u32(2)
    if kind not in (1, 2) or first + nframes > FRAMES or nframes < 1:
        raise ModelError("bad input transform")
    floor = r.floor() if kind == 2 else None
    n_feat = (nframes + (1 if floor else 0)) * BANDS
    mean, std = r.f32(n_feat), r.f32(n_feat)
    r.done()
    layers, sizes = [], [n_feat]
    for k, (_, payload) in enumerate(sections[2:], start=1):
        r = _Reader(payload, f"layer {k}")
        name = r.name()
        ltype, act, units, nin = r.u32(4)
        inputs = r.u32(nin) if nin > 1 else [r.u32()]
        records, encodings, int8 = {}, {}, {}
        for _ in range(r.u32()):
            rname = r.name()
            rows, cols = r.u32(2)
            encodings[rname] = r.u32() if version >= 2 else 0
            records[rname], stored = r.record(rows, cols, encodings[rname])
            if stored is not None:
                int8[rname] = stored
            if not np.all(np.isfinite(records[rname])):
                raise ModelError(f"layer {k} '{name}' record '{rname}': values are not finite")
        r.done()
        if any(i == BIN_INPUT for i in inputs) and bins is None:
            raise ModelError(f"layer {k} '{name}' reads a bin input the model lacks")
        n_in = sum(bins[1].size if i == BIN_INPUT else sizes[i] for i in inputs)
        if ltype == 1:
            want = {"weight": (units, n_in), "bias": (units, 1)}
        elif ltype == 2:
            want = {"weight_ih": (3 * units, n_in), "weight_hh": (3 * units, units),
                    "bias_ih": (3 * units, 1), "bias_hh": (3 * units, 1)}
        else:
            raise ModelError(f"layer {k}: type {ltype}")
        if {n: a.shape for n, a in records.items()} != want:
            raise ModelError(f"layer {k} '{name}': records do not match")
        layers.append(dict(name=name, type=ltype, activation=act, units=units, inputs=inputs, records=records,
                           encodings=encodings, int8=int8))
        sizes.append(units)
    if outputs is not None:
        want = {"band_gains": BANDS, "bin_gains": 0 if bins is None else bins[1].size // (2 if len(bins) > 3 else 1),
                "speech": 1}
        if "band_gains" not in outputs or any(not 1 <= v <= len(layers) or sizes[v] != want[n]
                                              for n, v in outputs.items()):
            raise ModelError(f"output map {outputs} does not fit the layers")
    return Model(contract, eps, first, nframes, mean, std, layers, floor=floor, bins=bins, outputs=outputs)


def read_model(path) -> Model:
    with open(path, "rb") as f:
        return parse_model(f.read())


def main(argv):
    for path in argv[1:]:
        m = read_model(path)
        heads = (f", bin gains for {m.bin_count} bins" if m.bin_count else "") + (", speech" if m.has_speech else "")
        print(f"{path}: {m.weight_count()} weights, input frames {m.first_frame}+{m.frame_count}, eps {m.eps:g}"
              + heads)
        for k, layer in enumerate(m.layers, start=1):
            kind = "dense " + ACTIVATION_NAMES.get(layer["activation"], "?") if layer["type"] == 1 else "gru"
            stored = sorted({ENCODING_NAMES.get(e, "?") for e in layer["encodings"].values()})
            print(f"  {k} {layer['name']}: {kind} {layer['units']} units <- {layer['inputs']}, "
                  f"records {'/'.join(stored)}")


if __name__ == "__main__":
    main(sys.argv)
