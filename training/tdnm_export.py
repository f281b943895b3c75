# SPDX-License-Identifier: BSD-3-Clause
"""Writes network models in the .tdnm format read by tr_audiodenoise (docs/model-format.md).

Only numpy is required; torch tensors are accepted wherever an array is (they are
converted with .detach().cpu().numpy()).

Typical use with the dense -> GRU -> GRU -> dense network::

    from tdnm_export import InputTransform, dense_from_torch, gru_from_torch, write_model
    sd = model.state_dict()
    layers = [
        dense_from_torch(sd, "fc_in", name="fc_in", inputs=[0], activation="tanh"),  # layer 1
        gru_from_torch(sd, "gru1", name="gru1", inputs=[1]),                         # layer 2
        gru_from_torch(sd, "gru2", name="gru2", inputs=[2]),                         # layer 3
        dense_from_torch(sd, "fc_out", name="fc_out", inputs=[2, 3], activation="sigmoid"),
    ]
    write_model("models/denoise.tdnm", InputTransform(mean=mu, std=sigma, first_frame=6, frame_count=1), layers)

denoiser_layers(sd) builds the same list for modules named fc_in, gru1, gru2, fc_out.

precision="f16" (write_model, encode_model) stores every weight matrix in half precision,
precision="int8" as int8 with one scale per row; biases and the input transform stay f32.
Such files are format version 2; f32 files stay version 1.

A network with heads is written as version 3: bin_input=BinInput(mean, std) adds the newest
frame's bin powers of bins 0 .. K - 1 as an input, which layers read through the id
BIN_INPUT, and outputs=Outputs(band_gains=..., bin_gains=..., speech=...) names the layers
(1-based ids) that give the 48 band gains, the K bin gains and the speech probability.

Layer inputs are layer ids: 0 is the normalised input features, k is the output of
the k-th layer of the list (1-based). A layer with several inputs reads their
concatenation in the order given (torch.cat([h1, h2], dim=-1) is inputs=[2, 3]).
"""

import struct
import zlib
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple

import numpy as np

FORMAT_VERSION = 1          # every record f32
FORMAT_VERSION_ENCODED = 2  # each record carries its encoding
FORMAT_VERSION_HEADS = 3    # as 2, with the bin input and the output map
ENCODINGS = {"f32": 0, "f16": 1, "int8": 2}
MAGIC = b"TDNM"
MAX_WEIGHTS = 1000000
MAX_BINS = 512
BIN_INPUT = 0xFFFFFFFF  # the layer input id of the bin input
OUTPUT_KINDS = (("band_gains", 1), ("bin_gains", 2), ("speech", 3))
MAX_NAME = 63
MIN_STD = 1e-6

BANDS = 48
FRAMES = 7
CONTRACT = dict(sample_rate=16000, fft_size=1024, window_length=640, window_kind=1, hop=160, bands=BANDS,
                frames=FRAMES)
_CONTRACT_ORDER = ("sample_rate", "fft_size", "window_length", "window_kind", "hop", "bands", "frames")

LAYER_DENSE = 1
LAYER_GRU = 2
ACTIVATIONS = {"linear": 0, "tanh": 1, "sigmoid": 2, "relu": 3}
INPUT_LOG10 = 1
INPUT_LOG10_FLOOR = 2


def _array(a, ndim=None):
    if hasattr(a, "detach"):
        a = a.detach().cpu().numpy()
    a = np.asarray(a, dtype=np.float64)
    if ndim is not None and a.ndim != ndim:
        raise ValueError(f"expected a {ndim}-D array, got shape {a.shape}")
    return a


@dataclass
class InputTransform:
    """features[i] = (log10(E[first_frame * 48 + i] + eps) - mean[i]) / std[i], i < frame_count * 48;
    with floor (smoothing, frames per window, windows, low, high: model.floor_features), 48 more
    inputs after those, the newest frame's standing above its noise floor, normalised alike."""
    mean: Sequence[float]
    std: Sequence[float]
    first_frame: int = 6
    frame_count: int = 1
    eps: float = 1e-10
    floor: Optional[Tuple[float, int, int, float, float]] = None


@dataclass
class BinInput:
    """bin_features[k] = (log10(P[k] + eps) - mean[k]) / std[k] for the newest frame's bin
    powers P (re^2 + im^2 of the packed spectrum's pairs, pair 0 = DC^2 + Nyquist^2), k < K;
    with floor (the settings of InputTransform.floor), K more inputs after those, each bin's
    standing above its own noise floor, normalised alike (mean and std then hold 2K values)."""
    mean: Sequence[float]
    std: Sequence[float]
    eps: float = 1e-10
    floor: Optional[Tuple[float, int, int, float, float]] = None


@dataclass
class Outputs:
    """1-based ids of the layers giving each output; 0 for an output the model lacks."""
    band_gains: int
    bin_gains: int = 0
    speech: int = 0


@dataclass
class Dense:
    """y = act(weight @ x + bias); weight is (units, inputs) as in torch.nn.Linear."""
    name: str
    inputs: List[int]
    weight: np.ndarray
    bias: np.ndarray
    activation: str = "linear"


@dataclass
class GRU:
    """One torch.nn.GRU layer: weight_ih (3H, in), weight_hh (3H, H), biases (3H,), gates r, z, n."""
    name: str
    inputs: List[int]
    weight_ih: np.ndarray
    weight_hh: np.ndarray
    bias_ih: np.ndarray
    bias_hh: np.ndarray


def _get(state_dict, key):
    if key not in state_dict:
        raise KeyError(f"state_dict has no '{key}' (keys: {', '.join(sorted(state_dict))})")
    return state_dict[key]


def dense_from_torch(state_dict, prefix, name=None, inputs=(0,), activation="linear"):
    """A Dense layer from the '<prefix>.weight' / '<prefix>.bias' entries of an nn.Linear."""
    return Dense(name or prefix, list(inputs), _array(_get(state_dict, prefix + ".weight"), 2),
                 _array(_get(state_dict, prefix + ".bias"), 1), activation)


def gru_from_torch(state_dict, prefix, name=None, inputs=(0,), layer=0):
    """A GRU layer from layer `layer` of an nn.GRU ('<prefix>.weight_ih_l<layer>' etc.).

    For an nn.GRU with num_layers=2 use two calls with layer=0 and layer=1."""
    s = f"_l{layer}"
    return GRU(name or f"{prefix}{s}", list(inputs),
               _array(_get(state_dict, prefix + ".weight_ih" + s), 2),
               _array(_get(state_dict, prefix + ".weight_hh" + s), 2),
               _array(_get(state_dict, prefix + ".bias_ih" + s), 1),
               _array(_get(state_dict, prefix + ".bias_hh" + s), 1))


def denoiser_layers(state_dict, fc_in="fc_in", gru1="gru1", gru2="gru2", fc_out="fc_out"):
    """Layers of the dense 48->H tanh, GRU H, GRU H, dense cat(h1, h2)->48 sigmoid network
    from a state_dict whose modules have the given names (nn.Linear, nn.GRU, nn.GRU, nn.Linear)."""
    return [dense_from_torch(state_dict, fc_in, inputs=[0], activation="tanh"),
            gru_from_torch(state_dict, gru1, name=gru1, inputs=[1]),
            gru_from_torch(state_dict, gru2, name=gru2, inputs=[2]),
            dense_from_torch(state_dict, fc_out, inputs=[2, 3], activation="sigmoid")]


def _f32(values, what):
    a = _array(values).astype(np.float32)
    if not np.all(np.isfinite(a)):
        raise ValueError(f"{what}: values are not finite")
    return a


def _name(name, what):
    b = name.encode("ascii")
    if not 1 <= len(b) <= MAX_NAME or not all(c.isalnum() or c in "_.-" for c in name):
        raise ValueError(f"{what}: name '{name}' must be 1..{MAX_NAME} characters of [A-Za-z0-9_.-]")
    return struct.pack("<I", len(b)) + b


def quantize_rows(m):
    """int8 values and one f32 scale per row (the row's largest magnitude / 127) of a 2-D
    float32 array; a row of zeros gets scale 0. Value = q * scale, in float32."""
    peak = np.max(np.abs(m), axis=1).astype(np.float32)
    scale = (peak / np.float32(127)).astype(np.float32)
    safe = np.where(scale > 0, scale, np.float32(1))
    q = np.clip(np.rint(m / safe[:, None]), -127, 127).astype(np.int8)
    return q, scale


def _record(name, matrix, what, encoding="f32", tagged=False):
    """One record's bytes; tagged (version 2) writes its encoding before the values."""
    what = f"{what} record '{name}'"
    m = _f32(matrix, what)
    if m.ndim == 1:
        m = m.reshape(-1, 1)
    if m.ndim != 2:
        raise ValueError(f"{what}: shape {m.shape} is not 1-D or 2-D")
    rows, cols = m.shape
    head = _name(name, what) + struct.pack("<II", rows, cols)
    if tagged:
        head += struct.pack("<I", ENCODINGS[encoding])
    if encoding == "f16":
        h = m.astype("<f2")
        if not np.all(np.isfinite(h)):
            raise ValueError(f"{what}: values beyond the half-precision range")
        return head + h.tobytes(), m.size
    if encoding == "int8":
        q, scale = quantize_rows(m)
        return head + scale.astype("<f4").tobytes() + q.tobytes(), m.size
    return head + np.ascontiguousarray(m, dtype="<f4").tobytes(), m.size


def _section(tag, payload):
    return tag + struct.pack("<I", len(payload)) + payload


def encode_model(input_transform: InputTransform, layers, contract=None, precision="f32",
                 bin_input: Optional[BinInput] = None, outputs: Optional[Outputs] = None) -> bytes:
    """The file image as bytes; checks sizes and topology like the runtime does.
    precision: how weight matrices are stored, "f32", "f16" or "int8" (per-row scales).
    bin_input and outputs (either makes the file version 3): see the module's doc."""
    if precision not in ENCODINGS:
        raise ValueError(f"precision '{precision}' not one of {sorted(ENCODINGS)}")
    heads = bin_input is not None or outputs is not None
    if heads and outputs is None:
        raise ValueError("a model with a bin input needs an output map (outputs=Outputs(...))")
    tagged = precision != "f32" or heads

    def record(name, values, what):
        return _record(name, values, what, precision if name.startswith("weight") else "f32", tagged)

    contract = dict(CONTRACT if contract is None else contract)
    it = input_transform
    n_feat = (it.frame_count + (1 if it.floor is not None else 0)) * BANDS
    if not (0 <= it.first_frame and 1 <= it.frame_count and it.first_frame + it.frame_count <= FRAMES):
        raise ValueError(f"input frames {it.first_frame} + {it.frame_count} outside the {FRAMES} frames")
    if it.floor is not None:
        a, per, count, lo, hi = it.floor
        if not (0 < a <= 1 and 1 <= per <= 1000 and 1 <= count <= 16 and np.isfinite([lo, hi]).all() and lo < hi):
            raise ValueError(f"noise-floor settings {it.floor} out of range")
    mean = _f32(it.mean, "input mean").reshape(-1)
    std = _f32(it.std, "input std").reshape(-1)
    if mean.size != n_feat or std.size != n_feat:
        raise ValueError(f"input mean/std need {n_feat} values each, got {mean.size} and {std.size}")
    if np.any(std < MIN_STD):
        raise ValueError(f"input std values must be >= {MIN_STD} (clamp them, e.g. np.maximum(std, 1e-3))")

    sections = [_section(b"CTRC", struct.pack("<7I", *(contract[k] for k in _CONTRACT_ORDER))),
                _section(b"INPT", struct.pack("<IfII", INPUT_LOG10 if it.floor is None else INPUT_LOG10_FLOOR, it.eps,
                                              it.first_frame, it.frame_count)
                         + (b"" if it.floor is None else struct.pack("<fIIff", *it.floor))
                         + mean.astype("<f4").tobytes() + std.astype("<f4").tobytes())]
    n_bins = bin_width = 0
    if bin_input is not None:
        bmean = _f32(bin_input.mean, "bin mean").reshape(-1)
        bstd = _f32(bin_input.std, "bin std").reshape(-1)
        bin_width = bmean.size
        n_bins = bin_width // 2 if bin_input.floor is not None else bin_width
        if not 1 <= n_bins <= MAX_BINS or bstd.size != bin_width or (bin_input.floor and bin_width % 2):
            raise ValueError(f"bin input: {bmean.size} means and {bstd.size} stds, need the same count, "
                             f"1..{MAX_BINS} bins{' (twice that with the floor inputs)' if bin_input.floor else ''}")
        if np.any(bstd < MIN_STD):
            raise ValueError(f"bin input std values must be >= {MIN_STD}")
        if bin_input.floor is not None:
            a, per, count, lo, hi = bin_input.floor
            if not (0 < a <= 1 and 1 <= per <= 1000 and 1 <= count <= 16 and np.isfinite([lo, hi]).all() and lo < hi):
                raise ValueError(f"bin noise-floor settings {bin_input.floor} out of range")
        head = struct.pack("<IIf", INPUT_LOG10 if bin_input.floor is None else INPUT_LOG10_FLOOR, n_bins,
                           bin_input.eps)
        if bin_input.floor is not None:
            head += struct.pack("<fIIff", *bin_input.floor)
        sections.append(_section(b"BINP", head + bmean.astype("<f4").tobytes() + bstd.astype("<f4").tobytes()))
    sizes = [n_feat]
    reads_bins = []
    total = 0
    for k, layer in enumerate(layers, start=1):
        what = f"layer {k} '{layer.name}'"
        ids = list(layer.inputs)
        if not ids or any(not (0 <= i < k or (i == BIN_INPUT and n_bins)) for i in ids):
            raise ValueError(f"{what}: inputs {ids} must name earlier layers (0 = features"
                             f"{', BIN_INPUT = the bin input' if n_bins else ''})")
        n_in = sum(bin_width if i == BIN_INPUT else sizes[i] for i in ids)
        reads_bins.append(any(i == BIN_INPUT or (0 < i < k and reads_bins[i - 1]) for i in ids))
        if isinstance(layer, Dense):
            w, b = _array(layer.weight, 2), _array(layer.bias).reshape(-1)
            units = w.shape[0]
            if w.shape != (units, n_in) or b.shape != (units,):
                raise ValueError(f"{what}: weight {w.shape} / bias {b.shape} do not fit {n_in} inputs")
            if layer.activation not in ACTIVATIONS:
                raise ValueError(f"{what}: activation '{layer.activation}' not one of {sorted(ACTIVATIONS)}")
            head = struct.pack("<IIII", LAYER_DENSE, ACTIVATIONS[layer.activation], units, len(ids))
            recs = [record("weight", w, what), record("bias", b, what)]
        elif isinstance(layer, GRU):
            wih, whh = _array(layer.weight_ih, 2), _array(layer.weight_hh, 2)
            units = whh.shape[1]
            if (wih.shape != (3 * units, n_in) or whh.shape != (3 * units, units)
                    or _array(layer.bias_ih).size != 3 * units or _array(layer.bias_hh).size != 3 * units):
                raise ValueError(f"{what}: GRU shapes do not fit {n_in} inputs and {units} units")
            head = struct.pack("<IIII", LAYER_GRU, 0, units, len(ids))
            recs = [record("weight_ih", wih, what), record("weight_hh", whh, what),
                    record("bias_ih", _array(layer.bias_ih).reshape(-1), what),
                    record("bias_hh", _array(layer.bias_hh).reshape(-1), what)]
        else:
            raise TypeError(f"{what}: not a Dense or GRU")
        total += sum(n for _, n in recs)
        sizes.append(units)
        payload = (_name(layer.name, what) + head + struct.pack(f"<{len(ids)}I", *ids)
                   + struct.pack("<I", len(recs)) + b"".join(r for r, _ in recs))
        sections.append(_section(b"LAYR", payload))
    if not layers:
        raise ValueError("a model needs layers")
    if outputs is None:
        if sizes[-1] != BANDS:
            raise ValueError(f"the last layer must have {BANDS} units (the gains)")
    else:
        entries = []
        for name, kind in OUTPUT_KINDS:
            layer_id = getattr(outputs, name)
            if not layer_id:
                continue
            if not 1 <= layer_id <= len(layers):
                raise ValueError(f"output {name}: layer {layer_id} outside 1..{len(layers)}")
            want = {"band_gains": BANDS, "bin_gains": n_bins, "speech": 1}[name]
            if sizes[layer_id] != want:
                raise ValueError(f"output {name}: layer {layer_id} has {sizes[layer_id]} units, not {want}")
            entries.append(struct.pack("<II", kind, layer_id))
        if not outputs.band_gains:
            raise ValueError("the output map must name the band gains")
        if reads_bins[outputs.band_gains - 1]:
            raise ValueError("the band gains must not depend on the bin input")
        sections.append(_section(b"OUTS", struct.pack("<I", len(entries)) + b"".join(entries)))
    if total > MAX_WEIGHTS:
        raise ValueError(f"{total} weights exceed the budget of {MAX_WEIGHTS}")

    body = b"".join(sections)
    length = 16 + len(body) + 4
    version = FORMAT_VERSION_HEADS if heads else FORMAT_VERSION_ENCODED if tagged else FORMAT_VERSION
    image = MAGIC + struct.pack("<III", version, length, len(sections)) + body
    return image + struct.pack("<I", zlib.crc32(image) & 0xFFFFFFFF)


def write_model(path, input_transform: InputTransform, layers, contract=None, precision="f32",
                bin_input: Optional[BinInput] = None, outputs: Optional[Outputs] = None) -> int:
    """Writes the model file; returns its size in bytes."""
    data = encode_model(input_transform, layers, contract, precision, bin_input, outputs)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def input_stats(log_features, min_std=1e-3):
    """Per-feature mean and std of log10(E + eps) features shaped (..., n), std floored at min_std."""
    x = _array(log_features).reshape(-1, np.shape(log_features)[-1])
    return x.mean(axis=0), np.maximum(x.std(axis=0), min_std)
