# SPDX-License-Identifier: BSD-3-Clause
"""Loads the streaming library and declares its functions for ctypes.

The library is looked up, first match wins:

1. ``AUDIODENOISE_LIBRARY``: the path of the library file (a build tree, tests);
2. beside this package (a wheel that ships it);
3. the install prefix's library folder, when ``cmake --install`` put the package there;
4. the library folders of this Python's prefix, ``/usr/local`` and ``/usr``;
5. the dynamic loader's own search (``ldconfig``, ``LD_LIBRARY_PATH``).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
import sys
import sysconfig
from typing import List, Optional

BASENAME = "libaudiodenoise_stream"
ENV_VARIABLE = "AUDIODENOISE_LIBRARY"

# Statuses of adn_status.
OK = 0
ERR_INVALID_ARGUMENT = 1
ERR_UNSUPPORTED = 2
ERR_IO = 3
ERR_BAD_MODEL = 4
ERR_NO_MEMORY = 5
NONFINITE_INPUT = 6
ERR_INTERNAL = 7
ERR_NOT_IN_MODEL = 8

MAX_FRAMES_PER_CALL = 1 << 28
# Float samples beyond this magnitude (2^40) are taken as 0, as NaN and infinity are.
MAX_SAMPLE_MAGNITUDE = float(1 << 40)
CHANNELS_EACH = 0
CHANNELS_FIRST = 1


class Options(ctypes.Structure):
    """adn_options, field for field."""

    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("channel_mode", ctypes.c_int32),
        ("low_band_floor", ctypes.c_float),
        ("attenuation_limit_db", ctypes.c_float),
        ("band_limited", ctypes.c_int32),
        ("bypass", ctypes.c_int32),
        ("refine_bins", ctypes.c_int32),
        ("gate", ctypes.c_int32),
        ("gate_threshold", ctypes.c_float),
        ("gate_hold_ms", ctypes.c_float),
    ]


def _names_in(folder: str) -> List[str]:
    """The library files in folder, the unversioned name first."""
    exact = os.path.join(folder, BASENAME + ".so")
    versioned = sorted(glob.glob(os.path.join(folder, BASENAME + ".so.*")), key=len)
    return ([exact] if os.path.exists(exact) else []) + versioned


def _prefix_folders() -> List[str]:
    """Library folders of the prefix this package was installed into by cmake."""
    try:
        from . import _install  # type: ignore[attr-defined]  # written by cmake --install
    except ImportError:
        return []
    here = os.path.dirname(os.path.abspath(__file__))
    return [os.path.normpath(os.path.join(here, _install.LIBRARY_DIR_FROM_PACKAGE))]


def candidates() -> List[str]:
    """Every path tried, in order."""
    here = os.path.dirname(os.path.abspath(__file__))
    paths: List[str] = []
    explicit = os.environ.get(ENV_VARIABLE)
    if explicit:
        return [explicit]
    paths += _names_in(here)
    for folder in _prefix_folders() + _common_folders():
        paths += [p for p in _names_in(folder) if p not in paths]
    return paths


def _common_folders() -> List[str]:
    """Library folders of this Python's prefixes and the usual install prefixes, so that a
    pip-installed package finds a library installed by cmake before ldconfig has run."""
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    folders: List[str] = []
    for prefix in (sys.prefix, sys.base_prefix, "/usr/local", "/usr"):
        for sub in ("lib/" + multiarch if multiarch else None, "lib", "lib64"):
            folder = os.path.join(prefix, sub) if sub else None
            if folder and folder not in folders:
                folders.append(folder)
    return folders


def _declare(lib: ctypes.CDLL) -> None:
    c_int, c_size, c_void_p, c_char_p = ctypes.c_int, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_char_p
    model_out = ctypes.POINTER(c_void_p)
    signatures = {
        "adn_version": (c_char_p, []),
        "adn_status_text": (c_char_p, [c_int]),
        "adn_last_error": (c_char_p, []),
        "adn_model_load_file": (c_int, [c_char_p, model_out]),
        "adn_model_load_memory": (c_int, [c_void_p, c_size, model_out]),
        "adn_model_load_default": (c_int, [model_out]),
        "adn_model_free": (None, [c_void_p]),
        "adn_options_init": (None, [ctypes.POINTER(Options)]),
        "adn_denoiser_create": (
            c_int,
            [c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(Options), model_out],
        ),
        "adn_denoiser_free": (None, [c_void_p]),
        "adn_process_f32": (c_int, [c_void_p, c_void_p, c_void_p, c_size]),
        "adn_process_s16": (c_int, [c_void_p, c_void_p, c_void_p, c_size]),
        "adn_latency": (c_size, [c_void_p]),
        "adn_reset": (c_int, [c_void_p]),
        "adn_set_low_band_floor": (c_int, [c_void_p, ctypes.c_float]),
        "adn_set_attenuation_limit": (c_int, [c_void_p, ctypes.c_float]),
        "adn_set_bypass": (c_int, [c_void_p, c_int]),
        "adn_speech_probability": (c_int, [c_void_p, ctypes.POINTER(ctypes.c_float)]),
        "adn_set_gate": (c_int, [c_void_p, c_int, ctypes.c_float, ctypes.c_float]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


# ELF e_machine numbers of the machines Python reports (platform.machine()).
_ELF_MACHINES = {"x86_64": 62, "amd64": 62, "i386": 3, "i686": 3, "aarch64": 183, "arm64": 183,
                 "armv7l": 40, "armv6l": 40, "riscv64": 243, "ppc64le": 21, "ppc64": 21, "s390x": 22}


def _unloadable(path: str, error: str) -> str:
    """What is wrong with a library file the loader refused. glibc answers "No such file"
    for one built for another machine: the file's own header says what it is."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return error
    if head[:2] == b"MZ":
        return f"{path} is a Windows DLL, not a library for this system"
    if head[:4] != b"\x7fELF" or len(head) < 20:
        return f"{path} is not a shared library ({error})"
    import platform  # only here, on a failure
    bits = {1: 32, 2: 64}.get(head[4], 0)
    machine = int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")
    names = {v: k for k, v in reversed(list(_ELF_MACHINES.items()))}
    built = f"{names.get(machine, f'ELF machine {machine}')}, {bits}-bit"
    here = platform.machine() or "this machine"
    ours = _ELF_MACHINES.get(here.lower())
    if (ours is not None and machine != ours) or bits != 8 * ctypes.sizeof(ctypes.c_void_p):
        return (f"{path} is built for {built}; this Python runs on {here}, "
                f"{8 * ctypes.sizeof(ctypes.c_void_p)}-bit: install the package built for this machine")
    return error


def _load() -> ctypes.CDLL:
    tried: List[str] = []
    errors: List[str] = []
    lib: Optional[ctypes.CDLL] = None
    for path in candidates():
        tried.append(path)
        try:
            lib = ctypes.CDLL(path)
            break
        except OSError as e:
            errors.append(_unloadable(path, str(e)) if os.path.isfile(path) else str(e))
    else:
        if not os.environ.get(ENV_VARIABLE):
            found = ctypes.util.find_library("audiodenoise_stream")
            for name in ([found] if found else []) + [BASENAME + ".so"]:
                tried.append(name + " (system search)")
                try:
                    lib = ctypes.CDLL(name)
                    break
                except OSError as e:
                    errors.append(str(e))
        if lib is None and os.environ.get(ENV_VARIABLE):
            raise ImportError(f"audiodenoise: cannot load {ENV_VARIABLE}={os.environ[ENV_VARIABLE]}: "
                              + " | ".join(errors))
        if lib is None:
            here = os.path.dirname(os.path.abspath(__file__))
            folders = [here] + _prefix_folders() + _common_folders()
            raise ImportError(
                "audiodenoise: cannot load the streaming library " + BASENAME + ".so; looked in "
                + ", ".join(folders) + " and the loader's search path; tried: " + "; ".join(tried)
                + ". Install it (cmake --install BUILD) or set " + ENV_VARIABLE
                + " to its path." + (" Errors: " + " | ".join(errors) if errors else "")
            )
    assert lib is not None
    _declare(lib)
    return lib


lib = _load()


def last_error() -> str:
    """The library's message for this thread's latest failure."""
    message = lib.adn_last_error()
    return message.decode("utf-8", "replace") if message else ""


def status_text(status: int) -> str:
    return lib.adn_status_text(status).decode("utf-8", "replace")


def library_path() -> Optional[str]:
    """The file the library was loaded from, when the loader tells."""
    name = getattr(lib, "_name", None)
    if name and os.path.isabs(name):
        return name
    if sys.platform.startswith("linux"):
        try:
            with open("/proc/self/maps") as maps:
                for line in maps:
                    if BASENAME in line:
                        return line.split()[-1]
        except OSError:
            pass
    return name
