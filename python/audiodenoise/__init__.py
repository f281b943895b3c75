# SPDX-License-Identifier: BSD-3-Clause
"""Speech noise suppression for numpy arrays and audio files.

>>> import audiodenoise, soundfile
>>> noisy, rate = soundfile.read("noisy.wav", dtype="float32")
>>> clean = audiodenoise.denoise(noisy, rate)             # same shape, dtype, alignment
>>> audiodenoise.denoise_file("noisy.flac", "clean.flac")  # block by block, any length

Streams use a Denoiser (any block length, output delayed by ``latency`` frames); a Model
loaded once serves any number of denoisers. Every failure raises an AudioDenoiseError
subclass carrying the library's status and message.
"""

from ._core import (AudioDenoiseError, BadModelError, ConcurrentUseError, Denoiser, InputError,
                    InvalidArgumentError, Model, ModelFileError, NotInModelError, OutOfMemoryError,
                    SampleTypeError, UnsupportedError, defaults, denoise, version)
from ._files import FileResult, InputFileError, InputFormatError, OutputFileError, SameFileError, denoise_file
from ._lib import library_path

# The package wraps the library and carries its version.
__version__ = version()

__all__ = [
    "AudioDenoiseError", "BadModelError", "ConcurrentUseError", "Denoiser", "FileResult",
    "InputError", "InputFileError", "InputFormatError", "InvalidArgumentError", "Model", "ModelFileError",
    "NotInModelError", "OutOfMemoryError", "OutputFileError", "SameFileError", "SampleTypeError", "UnsupportedError",
    "defaults", "denoise", "denoise_file", "library_path", "version",
]
