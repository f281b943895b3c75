# SPDX-License-Identifier: BSD-3-Clause
"""Models, denoisers and whole-array denoising over the streaming library."""

from __future__ import annotations

import ctypes
import math
import os
import threading
from typing import Dict, Optional, Union

import numpy as np
import numpy.typing as npt

from . import _lib
from ._lib import lib

PathLike = Union[str, "os.PathLike[str]"]
ModelSource = Union["Model", PathLike, bytes, bytearray, memoryview, None]


class AudioDenoiseError(Exception):
    """Base of every error this package raises.

    ``status`` is the library's status code (0 for errors found before calling it) and
    ``message`` the library's own message for the failure, when it gave one.
    """

    def __init__(self, text: str, status: int = 0, message: str = "") -> None:
        super().__init__(text)
        self.status = status
        self.message = message


class InvalidArgumentError(AudioDenoiseError, ValueError):
    """A value the library refuses: a negative attenuation limit, a NaN control..."""


class UnsupportedError(AudioDenoiseError, ValueError):
    """A sample rate or channel count the library does not handle."""


class ModelFileError(AudioDenoiseError, OSError):
    """The model file cannot be opened or read, or is not a regular file."""


class BadModelError(AudioDenoiseError, ValueError):
    """The bytes are not a usable model (not a model file, bad checksum, wrong contract...)."""


class OutOfMemoryError(AudioDenoiseError, MemoryError):
    """The library could not allocate what it needed."""


class InputError(AudioDenoiseError, ValueError):
    """Samples of the wrong shape, empty, or holding NaN, infinity or magnitudes beyond
    2^40 (``MAX_SAMPLE_MAGNITUDE``)."""


class NotInModelError(AudioDenoiseError, ValueError):
    """The model has no such output: the speech gate needs a model with a speech probability."""


class SampleTypeError(AudioDenoiseError, TypeError):
    """Samples of a type other than int16, float32 or float64."""


class ConcurrentUseError(AudioDenoiseError, RuntimeError):
    """A denoiser called from a second thread while a call was running."""


_ERRORS = {
    _lib.ERR_INVALID_ARGUMENT: InvalidArgumentError,
    _lib.ERR_UNSUPPORTED: UnsupportedError,
    _lib.ERR_IO: ModelFileError,
    _lib.ERR_BAD_MODEL: BadModelError,
    _lib.ERR_NO_MEMORY: OutOfMemoryError,
    _lib.ERR_NOT_IN_MODEL: NotInModelError,
}


def _check(status: int, what: str) -> int:
    """Raises the error that matches a failed status; returns a successful one."""
    if status in (_lib.OK, _lib.NONFINITE_INPUT):
        return status
    message = _lib.last_error()
    text = f"{what}: {message or _lib.status_text(status)}"
    raise _ERRORS.get(status, AudioDenoiseError)(text, status, message)


def version() -> str:
    """The streaming library's version, "MAJOR.MINOR.PATCH"."""
    return lib.adn_version().decode()


class Model:
    """A denoising network, loaded once and shared by any number of denoisers.

    ``Model()`` is the default model compiled into the library, ``Model(path)`` reads a
    model file and ``Model(data)`` takes the model file's bytes. A model is read-only:
    denoisers in any threads may share it, and each keeps it alive for as long as it needs
    it, so closing a model that denoisers still use is safe.
    """

    _default: Optional["Model"] = None
    _default_lock = threading.Lock()

    def __init__(self, source: Union[PathLike, bytes, bytearray, memoryview, None] = None) -> None:
        handle = ctypes.c_void_p()
        # Held while a denoiser is made from the model and while it is closed, so that a
        # close in another thread cannot free the weights under a denoiser being created.
        self._lock = threading.Lock()
        self.path: Optional[str] = None
        self._origin = "default" if source is None else "memory"
        if source is None:
            _check(lib.adn_model_load_default(ctypes.byref(handle)), "loading the default model")
        elif isinstance(source, (bytes, bytearray, memoryview)):
            data = bytes(source)
            if not data:
                raise BadModelError("loading a model from memory: no bytes given")
            _check(lib.adn_model_load_memory(data, len(data), ctypes.byref(handle)),
                   "loading a model from memory")
        elif isinstance(source, (str, os.PathLike)):
            self.path = os.fspath(source)
            if not self.path:
                raise ModelFileError("loading a model: the path is empty")
            _check(lib.adn_model_load_file(os.fsencode(self.path), ctypes.byref(handle)),
                   f"loading model {self.path!r}")
        else:
            raise TypeError(f"a model is loaded from a path or bytes, not {type(source).__name__}")
        self._handle: Optional[int] = handle.value
        self._free = lib.adn_model_free  # still reachable while the interpreter shuts down

    @classmethod
    def default(cls) -> "Model":
        """The default model, loaded on first use and shared by the whole process."""
        with cls._default_lock:
            if cls._default is None or cls._default.closed:
                cls._default = cls()
            return cls._default

    @classmethod
    def from_bytes(cls, data: Union[bytes, bytearray, memoryview]) -> "Model":
        """A model from the bytes of a model file (copied; data may be dropped after)."""
        return cls(bytes(data))

    @property
    def closed(self) -> bool:
        return self._handle is None

    def _require_handle(self) -> int:
        if self._handle is None:
            raise ValueError("the model is closed")
        return self._handle

    def close(self) -> None:
        """Releases this reference to the weights; denoisers made from it keep working."""
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            self._free(handle)

    def __enter__(self) -> "Model":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # Also runs for a half-built instance, whose __init__ raised before setting _handle.
        if getattr(self, "_handle", None) is not None:
            self.close()

    def __reduce__(self):  # type: ignore[override]
        raise TypeError("a Model cannot be pickled: load one in each process instead")

    def __repr__(self) -> str:
        where = repr(self.path) if self.path else self._origin
        return f"<audiodenoise.Model {where}{' closed' if self.closed else ''}>"


def _as_model(model: ModelSource) -> Model:
    if isinstance(model, Model):
        return model
    if model is None:
        return Model.default()
    return Model(model)


_CHANNEL_MODES = {"each": _lib.CHANNELS_EACH, "first": _lib.CHANNELS_FIRST}


def defaults() -> dict:
    """The controls a Denoiser, denoise() and denoise_file() start from: the library's own
    defaults, shared by its command-line tool, the npm package and the plugins. Keys are the
    keyword arguments (``attenuation_limit_db`` None: no limit)."""
    options = _lib.Options()
    lib.adn_options_init(ctypes.byref(options))
    modes = {v: k for k, v in _CHANNEL_MODES.items()}
    limit = float(options.attenuation_limit_db)
    return {"channel_mode": modes[options.channel_mode], "low_band_floor": float(options.low_band_floor),
            "attenuation_limit_db": None if math.isinf(limit) else limit,
            "band_limited": bool(options.band_limited), "bypass": bool(options.bypass),
            "refine_bins": bool(options.refine_bins), "gate": bool(options.gate),
            "gate_threshold": float(options.gate_threshold), "gate_hold_ms": float(options.gate_hold_ms)}


_FLOAT32 = np.dtype(np.float32)
_INT16 = np.dtype(np.int16)
_WORK_DTYPES: Dict[np.dtype, np.dtype] = {np.dtype(np.int16): np.dtype(np.int16), _FLOAT32: _FLOAT32,
                np.dtype(np.float64): _FLOAT32}


def _work_dtype(dtype: np.dtype) -> np.dtype:
    """int16 for 16-bit integer samples, float32 for floating-point ones."""
    if dtype.kind == "i" and dtype.itemsize == 2:
        return np.dtype(np.int16)
    if dtype.kind == "f" and dtype.itemsize in (4, 8):
        return _FLOAT32
    raise SampleTypeError(
        f"samples must be int16, float32 or float64, not {dtype}"
        + (" (convert integers to int16, or to float scaled to +-1)" if dtype.kind in "iu" else ""))


def _check_finite(samples: np.ndarray) -> None:
    """InputError naming the first sample that is NaN, infinite or beyond the library's
    bound (which it would take as 0), if there is one."""
    if samples.dtype.kind != "f" or not samples.size:
        return
    flat = samples.reshape(-1)
    # Both extremes in one pass each; a NaN makes them NaN, which fails the comparison.
    if float(flat.max()) <= _lib.MAX_SAMPLE_MAGNITUDE and float(flat.min()) >= -_lib.MAX_SAMPLE_MAGNITUDE:
        return
    with np.errstate(invalid="ignore"):
        bad = ~(np.abs(samples) <= _lib.MAX_SAMPLE_MAGNITUDE)
    index = np.unravel_index(int(np.argmax(bad)), samples.shape)
    where = f"frame {index[0]}" + (f", channel {index[1]}" if samples.ndim == 2 else "")
    value = float(samples[index])
    what = "NaN or infinity" if not math.isfinite(value) else f"a magnitude beyond 2^40 ({value:g})"
    raise InputError(f"samples hold {what} (first at {where}); pass nonfinite='zero' "
                     "to take them as silence")


class Denoiser:
    """A stream denoiser: interleaved blocks of any length in, as many frames out.

    The output lags the input by ``latency`` frames (silence at first); ``flush()``
    returns the last ``latency`` frames at the end of a stream. Blocks are numpy arrays of
    int16 (full scale 32767), float32 or float64 samples (full scale +-1), shaped
    ``(frames, channels)``, or ``(frames,)`` for a mono stream; each result has the block's
    shape and dtype. Splitting a stream into blocks differently gives the same output.

    A denoiser is used from one thread at a time: a call that overlaps another call on the
    same denoiser raises ConcurrentUseError instead of corrupting the stream. Different
    denoisers run in parallel in different threads (ctypes releases the GIL).

    Arguments:
        rate: sample rate in Hz (8000..192000).
        channels: interleaved channels (1..8).
        model: a Model, a model file's path or bytes, or None for the default model.
        channel_mode: "each" denoises every channel on its own; "first" denoises the first
            channel and writes its result to every channel.
        low_band_floor: the low-band floor, 0..1: the least gain at 0 Hz, falling linearly
            to none at 3 kHz: the higher, the more noise is left there (None: the library's
            default, ``defaults()["low_band_floor"]``).
        attenuation_limit_db: no gain below -limit dB; math.inf for no limit (None: the
            library's default, ``defaults()["attenuation_limit_db"]``).
        band_limited: remove the output above 8 kHz instead of keeping it.
        bypass: start bypassed (the dry input, delayed by the same latency).
        refine_bins: refine each frequency bin's gain from the bin's own signal-to-noise
            ratio (more of the noise between a voice's harmonics and in the pauses goes,
            and while speech is present the bins that stand well out of the noise open
            above their band's gain); False applies the network's band gains as they are.
        nonfinite: "raise" refuses float blocks holding NaN, infinity or magnitudes beyond
            2^40 (InputError, the stream untouched); "zero" lets the library take them as
            silence and counts such blocks in ``nonfinite_blocks`` (the choice for a
            real-time callback).
        gate, gate_threshold, gate_hold_ms: the speech gate (see ``set_gate``), off by
            default; on with a model without a speech probability raises NotInModelError.
            None: the library's threshold and hold (``defaults()``).
    """

    def __init__(self, rate: int, channels: int = 1, *, model: ModelSource = None,
                 channel_mode: str = "each", low_band_floor: Optional[float] = None,
                 attenuation_limit_db: Optional[float] = None, band_limited: bool = False,
                 bypass: bool = False, refine_bins: bool = True, nonfinite: str = "raise",
                 gate: bool = False, gate_threshold: Optional[float] = None,
                 gate_hold_ms: Optional[float] = None) -> None:
        self._handle: Optional[int] = None
        self._lock = threading.Lock()
        rate = _whole(rate, "rate")
        channels = _whole(channels, "channels")
        if not 0 <= rate < 2**32 or not 0 <= channels < 2**32:
            raise UnsupportedError(f"{rate} Hz with {channels} channels is not supported")
        if channel_mode not in _CHANNEL_MODES:
            raise ValueError(f"channel_mode must be 'each' or 'first', not {channel_mode!r}")
        if nonfinite not in ("raise", "zero"):
            raise ValueError(f"nonfinite must be 'raise' or 'zero', not {nonfinite!r}")
        self.model = _as_model(model)
        options = _lib.Options()
        lib.adn_options_init(ctypes.byref(options))
        options.channel_mode = _CHANNEL_MODES[channel_mode]
        if low_band_floor is not None:
            options.low_band_floor = _control(low_band_floor, "low_band_floor")
        if attenuation_limit_db is not None:
            options.attenuation_limit_db = _control(attenuation_limit_db, "attenuation_limit_db")
        options.band_limited = int(bool(band_limited))
        options.bypass = int(bool(bypass))
        options.refine_bins = int(bool(refine_bins))
        options.gate = int(bool(gate))
        if gate_threshold is not None:
            options.gate_threshold = _control(gate_threshold, "gate_threshold")
        if gate_hold_ms is not None:
            options.gate_hold_ms = _control(gate_hold_ms, "gate_hold_ms")
        handle = ctypes.c_void_p()
        with self.model._lock:
            status = lib.adn_denoiser_create(self.model._require_handle(), rate, channels,
                                             ctypes.byref(options), ctypes.byref(handle))
        _check(status, f"creating a denoiser for {rate} Hz, {channels} channel(s)")
        self._handle = handle.value
        self._free = lib.adn_denoiser_free
        self._process_f32 = lib.adn_process_f32
        self._process_s16 = lib.adn_process_s16
        self.rate = rate
        self.channels = channels
        self.channel_mode = channel_mode
        self.nonfinite = nonfinite
        self.nonfinite_blocks = 0
        self._latency = int(lib.adn_latency(self._handle))
        self._last_dtype = _FLOAT32
        self._last_flat = channels == 1

    @property
    def latency(self) -> int:
        """The delay from input to output in frames at the denoiser's rate; fixed."""
        return self._latency

    def _enter(self) -> int:
        if not self._lock.acquire(blocking=False):
            raise ConcurrentUseError("the denoiser is in use by another thread; use one "
                                     "denoiser per thread")
        if self._handle is None:
            self._lock.release()
            raise ValueError("the denoiser is closed")
        return self._handle

    def process(self, block: np.ndarray, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Denoises one block of any number of frames; returns as many frames.

        out, when given, receives the result (an array of the block's shape and dtype; it
        may be block itself) and is returned.
        """
        block = np.asarray(block)
        work = _WORK_DTYPES.get(block.dtype) or _work_dtype(block.dtype)
        shape = block.shape
        if not (len(shape) == 2 and shape[1] == self.channels
                or len(shape) == 1 and self.channels == 1):
            hint = ""
            if len(shape) == 2 and shape[0] == self.channels:
                hint = "; it looks channels-first: pass the block transposed (block.T)"
            raise InputError(f"a block for {self.channels} channel(s) is shaped (frames, "
                             f"{self.channels})" + (" or (frames,)" if self.channels == 1 else "")
                             + f", not {shape}" + hint)
        if self.nonfinite == "raise" and work is _FLOAT32:
            _check_finite(block)
        self._last_dtype = block.dtype
        self._last_flat = len(shape) == 1
        if out is not None:
            if out.shape != shape or out.dtype != block.dtype:
                raise InputError(f"out must be shaped {shape} of {block.dtype}, not "
                                 f"{out.shape} of {out.dtype}")
            if out.dtype == work and out.flags.c_contiguous and out.flags.writeable:
                if out is not block:
                    np.copyto(out, block)
                self._run_in_place(out, shape[0])
                return out
        # A copy of the block in the library's sample type, denoised in place.
        result = np.array(block, dtype=work, order="C")
        self._run_in_place(result, shape[0])
        if out is not None:
            out[...] = result
            return out
        return result if work == block.dtype else result.astype(block.dtype)

    def _run_in_place(self, samples: np.ndarray, frames: int) -> None:
        """Runs frames frames of a C-contiguous, writable int16 or float32 array through
        the library in place (its input and output may be one buffer)."""
        handle = self._enter()
        try:
            if frames == 0:
                return
            process = self._process_s16 if samples.dtype == _INT16 else self._process_f32
            address = ctypes.addressof(ctypes.c_char.from_buffer(samples))  # type: ignore[arg-type]
            if frames <= _lib.MAX_FRAMES_PER_CALL:
                status = process(handle, address, address, frames)
                if status:
                    self._status(status, frames)
                return
            frame_bytes = self.channels * samples.dtype.itemsize
            for start in range(0, frames, _lib.MAX_FRAMES_PER_CALL):
                n = min(_lib.MAX_FRAMES_PER_CALL, frames - start)
                at = address + start * frame_bytes
                status = process(handle, at, at, n)
                if status:
                    self._status(status, n)
        finally:
            self._lock.release()

    def _status(self, status: int, frames: int) -> None:
        _check(status, f"denoising {frames} frames")
        self.nonfinite_blocks += 1  # the one status _check lets through

    def flush(self, dtype: Optional[npt.DTypeLike] = None) -> np.ndarray:
        """Ends the stream: returns the last ``latency`` frames and resets the state.

        The result has the dtype and layout of the last block processed (float32 and the
        stream's layout before any), or dtype when given.
        """
        dtype = np.dtype(dtype) if dtype is not None else self._last_dtype
        tail = np.zeros((self._latency, self.channels), dtype=_work_dtype(dtype))
        self._run_in_place(tail, self._latency)
        self.reset()
        if self._last_flat and self.channels == 1:
            tail = tail.reshape(-1)
        return tail.astype(dtype, copy=False)

    def reset(self) -> None:
        """Clears the stream state, as for a new stream; controls and latency stay."""
        handle = self._enter()
        try:
            _check(lib.adn_reset(handle), "resetting the denoiser")
        finally:
            self._lock.release()

    def _set(self, function, value, what: str) -> None:
        handle = self._enter()
        try:
            _check(function(handle, value), f"setting {what}")
        finally:
            self._lock.release()

    def set_low_band_floor(self, floor: float) -> None:
        """The low band's gain floor, 0..1 (clamped); from the next 10 ms, without a click."""
        self._set(lib.adn_set_low_band_floor, _control(floor, "low_band_floor"), "the low-band floor")

    def set_attenuation_limit(self, limit_db: Optional[float]) -> None:
        """No gain below -limit_db dB (None or inf: no limit); from the next 10 ms."""
        value = math.inf if limit_db is None else _control(limit_db, "attenuation_limit_db")
        self._set(lib.adn_set_attenuation_limit, value, "the attenuation limit")

    def set_bypass(self, bypass: bool) -> None:
        """True passes the dry input (same latency), False denoises; cross-faded."""
        self._set(lib.adn_set_bypass, int(bool(bypass)), "bypass")

    def set_gate(self, on: bool, threshold: Optional[float] = None, hold_ms: Optional[float] = None) -> None:
        """The speech gate: once the speech probability has stayed below threshold (0..1) for
        hold_ms milliseconds (0..60000), the output goes down to the attenuation limit over
        50 ms (to silence without a limit); speech opens it again at once. None: the
        library's default (``defaults()``). NotInModelError when switched on with a model
        that has no speech probability."""
        d = defaults()
        threshold = _control(d["gate_threshold"] if threshold is None else threshold, "threshold")
        hold_ms = _control(d["gate_hold_ms"] if hold_ms is None else hold_ms, "hold_ms")
        handle = self._enter()
        try:
            _check(lib.adn_set_gate(handle, int(bool(on)), threshold, hold_ms), "setting the speech gate")
        finally:
            self._lock.release()

    @property
    def speech_probability(self) -> Optional[float]:
        """The probability (0..1) that the frame whose denoised samples most recently came
        out holds speech (aligned with the output, within 10 ms; the highest over channels
        denoised apart); None for a model without a speech probability."""
        handle = self._enter()
        try:
            value = ctypes.c_float()
            status = lib.adn_speech_probability(handle, ctypes.byref(value))
        finally:
            self._lock.release()
        if status == _lib.ERR_NOT_IN_MODEL:
            return None
        _check(status, "reading the speech probability")
        return float(value.value)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Frees the denoiser; further calls raise ValueError."""
        if self._handle is None:
            return
        handle = self._enter()
        self._handle = None
        self._lock.release()
        self._free(handle)

    def __enter__(self) -> "Denoiser":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None:
            self._handle = None
            self._free(handle)

    def __reduce__(self):  # type: ignore[override]
        raise TypeError("a Denoiser cannot be pickled: create one in each process instead")

    def __repr__(self) -> str:
        state = " closed" if self.closed else f" latency={self._latency}"
        return (f"<audiodenoise.Denoiser {self.rate} Hz x{self.channels} "
                f"{self.channel_mode}{state}>")


def _whole(value: object, name: str) -> int:
    """value as an int when it is a whole number, else TypeError or UnsupportedError."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    if isinstance(value, (float, np.floating)):
        if not math.isfinite(value) or value != int(value):
            raise UnsupportedError(f"{name} must be a whole number, not {value}")
    return int(value)


def _control(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    number = float(value)
    if math.isnan(number):
        raise InvalidArgumentError(f"{name} must be a number, not NaN")
    return number


_MOST_CHANNELS = 8  # adn_denoiser_create takes 1..8


def _channels_first_hint(shape: tuple) -> str:
    """A hint for an array laid out (channels, frames), as many audio libraries give it."""
    if len(shape) == 2 and shape[0] <= _MOST_CHANNELS < shape[1]:
        return (f"; shape {shape} looks channels-first, but the layout is (frames, channels): "
                f"pass the array transposed (samples.T)")
    return ""


def denoise(samples: np.ndarray, rate: int, *, model: ModelSource = None,
            attenuation_limit_db: Optional[float] = None, channels: str = "each",
            low_band_floor: Optional[float] = None, band_limited: bool = False,
            bypass: bool = False, refine_bins: bool = True, nonfinite: str = "raise") -> np.ndarray:
    """Denoises a whole recording; returns an array of the same shape and dtype.

    samples: int16, float32 or float64 samples shaped (frames,) for mono or
    (frames, channels). The result lines up with the input sample for sample: the
    denoiser's latency is removed and its tail flushed. channels is the channel mode:
    "each" denoises every channel on its own, "first" writes the first channel's result to
    all. The other arguments are those of Denoiser.
    """
    samples = np.asarray(samples)
    work = _work_dtype(samples.dtype)
    if samples.ndim not in (1, 2):
        raise InputError(f"samples are shaped (frames,) or (frames, channels), not {samples.shape}")
    if samples.size == 0:
        raise InputError(f"no samples to denoise (shape {samples.shape})")
    if nonfinite == "raise":
        _check_finite(samples)
    count = samples.shape[1] if samples.ndim == 2 else 1
    if count > _MOST_CHANNELS and _channels_first_hint(samples.shape):
        raise InputError(f"{count} channels: 1 to {_MOST_CHANNELS} are supported"
                         + _channels_first_hint(samples.shape))
    with Denoiser(rate, count, model=model, channel_mode=channels, low_band_floor=low_band_floor,
                  attenuation_limit_db=attenuation_limit_db, band_limited=band_limited,
                  bypass=bypass, refine_bins=refine_bins, nonfinite=nonfinite) as denoiser:
        latency = denoiser.latency
        # The input followed by latency frames of silence, denoised in place.
        result = np.zeros((samples.shape[0] + latency, count), dtype=work)
        result[:samples.shape[0]] = samples.reshape(samples.shape[0], count)
        denoiser._run_in_place(result, len(result))
    return result[latency:].reshape(samples.shape).astype(samples.dtype, copy=False)
