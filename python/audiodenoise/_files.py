# SPDX-License-Identifier: BSD-3-Clause
"""Denoising audio files through libsndfile (python3-soundfile), block by block."""

from __future__ import annotations

import dataclasses
import errno
import os
import secrets
import time
from typing import Callable, Optional, Tuple

import numpy as np
import soundfile as sf

from ._core import AudioDenoiseError, Denoiser, ModelSource

# Output formats by extension: (libsndfile format, subtype or None for the input's).
_EXTENSIONS = {
    ".wav": ("WAV", None), ".wave": ("WAV", None), ".flac": ("FLAC", None),
    ".ogg": ("OGG", None), ".oga": ("OGG", None), ".opus": ("OGG", "OPUS"),
    ".mp3": ("MP3", None), ".aiff": ("AIFF", None), ".aif": ("AIFF", None),
    ".caf": ("CAF", None), ".w64": ("W64", None), ".rf64": ("RF64", None), ".au": ("AU", None),
}
# Subtypes whose samples fit 16 bits: read and denoised as int16, losslessly.
_SIXTEEN_BIT = {"PCM_16", "PCM_S8", "PCM_U8", "ULAW", "ALAW"}
_FLOAT_SUBTYPES = {"FLOAT", "DOUBLE", "VORBIS", "OPUS", "MPEG_LAYER_I", "MPEG_LAYER_II",
                   "MPEG_LAYER_III"}
# Float samples written as they are; everything else (integers, the lossy encoders, whose
# MP3 one aborts on samples far past full scale) gets them limited to full scale.
_UNLIMITED_SUBTYPES = {"FLOAT", "DOUBLE"}
_SF_ERR_SYSTEM = 2  # libsndfile: the system, not the data, failed


# The temporary of an output being written: ".NAME.XXXXXXXX.part" beside it.
PARTIAL_SUFFIX = ".part"


class InputFileError(AudioDenoiseError, OSError):
    """The input file is missing or unreadable (the system cannot give its bytes), or, as
    InputFormatError, not audio libsndfile reads."""


class InputFormatError(InputFileError):
    """The input's bytes were read but are not audio libsndfile decodes: no format it
    knows, or damaged or cut short part of the way."""


class OutputFileError(AudioDenoiseError, OSError):
    """The output cannot be created, written or moved into place."""


class SameFileError(OutputFileError):
    """The output named is the input itself (the same file, by device and inode)."""


@dataclasses.dataclass
class FileResult:
    """What denoise_file wrote."""

    frames: int
    rate: int
    channels: int
    format: str
    subtype: str
    seconds: float  # wall time


def output_format(output: str, input_format: str, input_subtype: str,
                  format: Optional[str] = None, subtype: Optional[str] = None) -> Tuple[str, str]:
    """The (format, subtype) written for output: format (or output's extension) decides the
    container, and the input's subtype is kept wherever that container allows it."""
    if format is None:
        extension = os.path.splitext(output)[1].lower()
        if extension not in _EXTENSIONS:
            raise OutputFileError(
                f"{output}: cannot tell the output format from the extension "
                f"{extension or '(none)'}; use one of {' '.join(sorted(_EXTENSIONS))} or give format")
        format, implied = _EXTENSIONS[extension]
        subtype = subtype or implied
    format = format.upper()
    if subtype is None:
        # libsndfile calls MP3 in WAV a valid format but cannot write it: MPEG audio is kept
        # in an MP3 file only.
        keep = sf.check_format(format, input_subtype) and (format == "MP3" or not input_subtype.startswith("MPEG_"))
        subtype = input_subtype if keep else sf.default_subtype(format)
    if subtype is None or not sf.check_format(format, subtype.upper()):
        raise OutputFileError(f"{output}: libsndfile cannot write {subtype} samples in {format}")
    return format, subtype.upper()


def denoise_file(input: "os.PathLike[str] | str", output: "os.PathLike[str] | str", *,
                 model: ModelSource = None, attenuation_limit_db: Optional[float] = None,
                 channels: str = "each", low_band_floor: Optional[float] = None,
                 band_limited: bool = False, bypass: bool = False, refine_bins: bool = True,
                 format: Optional[str] = None, subtype: Optional[str] = None,
                 block_frames: int = 1 << 16,
                 progress: Optional[Callable[[int, int], None]] = None) -> FileResult:
    """Denoises one audio file into another, lined up with it sample for sample.

    Reads anything libsndfile reads (WAV, FLAC, OGG/Vorbis, Opus, MP3, AIFF...); the output
    has the input's rate, channel count and frame count, the container of format or of the
    output's extension, and the input's sample format where that container allows it.
    Memory stays the same whatever the length. The output is written to a hidden temporary
    beside it and renamed into place only when complete: a failure or a killed process never
    leaves a partial output under its name, and an existing output survives a failure.
    16-bit input is denoised as int16, anything else as float32. progress, when given, is
    called with (frames done, frames in all) after each block. Other arguments are those of
    denoise().
    """
    input, output = os.fspath(input), os.fspath(output)
    started = time.monotonic()
    source = _open_input(input)
    with source:
        if os.path.exists(output) and os.path.samefile(input, output):
            raise SameFileError(f"{output}: is the input itself; choose another output")
        out_format, out_subtype = output_format(output, source.format, source.subtype, format, subtype)
        dtype = np.int16 if source.subtype in _SIXTEEN_BIT else np.float32
        clip = dtype == np.float32 and out_subtype not in _UNLIMITED_SUBTYPES
        with Denoiser(source.samplerate, source.channels, model=model, channel_mode=channels,
                      low_band_floor=low_band_floor, attenuation_limit_db=attenuation_limit_db,
                      band_limited=band_limited, bypass=bypass, refine_bins=refine_bins,
                      nonfinite="zero") as denoiser:
            with _AtomicOutput(output) as target:
                try:
                    sink = sf.SoundFile(target.path, "w", samplerate=source.samplerate,
                                        channels=source.channels, format=out_format,
                                        subtype=out_subtype)
                except (sf.LibsndfileError, OSError) as e:
                    raise OutputFileError(f"{output}: cannot create it: {_reason(e)}") from e
                with sink:
                    total = source.frames if source.seekable() else -1
                    done = _stream(source, sink, denoiser, dtype, clip, block_frames, output,
                                   progress, total)
                target.sync_from(sink)
    return FileResult(done, denoiser.rate, denoiser.channels, out_format, out_subtype,
                      time.monotonic() - started)


def _stream(source: sf.SoundFile, sink: sf.SoundFile, denoiser: Denoiser, dtype, clip: bool,
            block_frames: int, output: str, progress, total: int) -> int:
    """Copies source through denoiser into sink, the latency dropped; frames written."""
    skip = denoiser.latency
    done = 0

    def write(block: np.ndarray) -> None:
        nonlocal skip, done
        if skip:
            dropped = min(skip, len(block))
            block, skip = block[dropped:], skip - dropped
        if not len(block):
            return
        if clip:
            np.clip(block, -1.0, 1.0, out=block)
        try:
            sink.write(block)
        except (sf.LibsndfileError, OSError) as e:
            raise OutputFileError(f"{output}: cannot write it: {_reason(e)}") from e
        done += len(block)

    while True:
        try:
            block = source.read(block_frames, dtype=dtype, always_2d=True)
        except (sf.LibsndfileError, OSError, RuntimeError) as e:
            if isinstance(e, OSError) or getattr(e, "code", None) == _SF_ERR_SYSTEM:
                raise InputFileError(f"{source.name}: cannot read it: {_reason(e)}") from e
            raise InputFormatError(f"{source.name}: cannot read it as audio after {done} frames: it is damaged "
                                   f"or cut short ({_reason(e)})") from e
        if not len(block):
            break
        write(denoiser.process(block))
        if progress is not None:
            progress(done, total)
    write(denoiser.flush(dtype))
    if progress is not None:
        progress(done, total)
    return done


def _open_input(path: str) -> sf.SoundFile:
    """The input opened for reading, or InputFileError (the system cannot give its bytes)
    or InputFormatError (they are not audio), as the command-line tool tells them apart."""
    try:
        os.stat(path)  # libsndfile names every failure to open "System error"
        if os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, "it is a directory")
        return sf.SoundFile(path)
    except OSError as e:
        raise InputFileError(f"{path}: cannot read it: {_reason(e)}") from e
    except sf.LibsndfileError as e:
        refused = e
    # libsndfile also reports a failed read as a format it does not know, and a failed open
    # as "System error": the system's own answer decides, and names the reason.
    try:
        with open(path, "rb") as f:
            head = f.read(16)
    except OSError as e:
        raise InputFileError(f"{path}: cannot read it: {_reason(e)}") from e
    if refused.code == _SF_ERR_SYSTEM:
        raise InputFileError(f"{path}: cannot read it: {_reason(refused)}") from refused
    raise InputFormatError(f"{path}: cannot read it as audio: {_what_is_wrong(head, _reason(refused))}") from refused


def _what_is_wrong(head: bytes, library_text: str) -> str:
    """Why bytes that could be read are not audio. Some of libsndfile's texts speak of the
    file system ("File does not exist or is not a regular file") for a file it did read."""
    misleading = library_text.startswith("File does not exist")
    if not head:
        return "it is empty"
    if head.startswith(b"ID3"):
        return ("it holds an ID3 tag but no MPEG audio that the decoder can read after it"
                + ("" if misleading else f" ({library_text})"))
    return "no audio that any decoder recognises" if misleading else library_text


def _reason(error: BaseException) -> str:
    text = getattr(error, "error_string", None) or getattr(error, "strerror", None) or str(error)
    return str(text).strip().rstrip(".")


class _AtomicOutput:
    """A hidden temporary beside path, renamed over it on success and removed on failure.
    Devices and other non-regular files (/dev/null) are written directly."""

    def __init__(self, path: str) -> None:
        self.final = path
        self.path = path
        self._temporary = False

    def __enter__(self) -> "_AtomicOutput":
        if os.path.exists(self.final) and not os.path.isfile(self.final):
            return self
        folder, name = os.path.split(os.path.abspath(self.final))
        while True:
            # Made with the permissions a new file gets (mkstemp's are owner-only).
            self.path = os.path.join(folder, f".{name}.{secrets.token_hex(4)}{PARTIAL_SUFFIX}")
            try:
                os.close(os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
                break
            except FileExistsError:
                continue
            except OSError as e:
                raise OutputFileError(f"{self.final}: cannot create it: {_reason(e)}") from e
        self._temporary = True
        return self

    def sync_from(self, sink: sf.SoundFile) -> None:
        """Called with the file closed: makes its bytes durable before the rename."""
        if not self._temporary:
            return
        try:
            descriptor = os.open(self.path, os.O_RDONLY)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
        except OSError as e:
            raise OutputFileError(f"{self.final}: cannot flush it: {_reason(e)}") from e

    def __exit__(self, kind, value, traceback) -> None:
        if not self._temporary:
            return
        if kind is None:
            try:
                os.replace(self.path, self.final)
                return
            except OSError as e:
                _remove(self.path)
                raise OutputFileError(f"{self.final}: cannot move it into place: {_reason(e)}") from e
        _remove(self.path)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
