#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Every front end starts from the streaming header's defaults (ADN_DEFAULT_LOW_BAND_FLOOR,
ADN_DEFAULT_ATTENUATION_LIMIT_DB, and the speech gate's where it is stated): one table, one row per front end that this build has,
each row what the front end reports (its help, its port or property descriptions) and,
where it denoises here, that its output without settings is its output with the defaults
given and not its output with the floor at 0.

    check_defaults.py HEADER DEMO_WAV [--tool EXE] [--ladspa SO] [--lv2-ttl TTL]
                      [--gst-plugin SO] [--mic SCRIPT]

The Python rows need the package importable (PYTHONPATH, AUDIODENOISE_LIBRARY).
"""

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import unittest

ARGS = None
# The top of a plugin port's attenuation range, which stands for no limit.
PORT_MAX_DB = 100.0


def header_defaults(path):
    """ADN_DEFAULT_* by name (LOW_BAND_FLOOR, ATTENUATION_LIMIT_DB, GATE_THRESHOLD, GATE_HOLD_MS)."""
    with open(path) as f:
        text = f.read()
    found = {}
    for name, value in re.findall(r"^#define ADN_DEFAULT_([A-Z_]+) +(\S+)$", text, re.M):
        value = value.rstrip("f")
        found[name] = math.inf if value == "INFINITY" else float(value)
    return found


def shown(value):
    return "none" if math.isinf(value) else f"{value:g}"


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=120, **kw).stdout


class Defaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.header = header_defaults(ARGS.header)
        cls.floor, cls.limit = cls.header["LOW_BAND_FLOOR"], cls.header["ATTENUATION_LIMIT_DB"]
        cls.work = tempfile.mkdtemp(prefix="adn_defaults_")

    def check_reported(self, surface, floor, limit):
        with self.subTest(surface=surface, what="reported"):
            self.assertAlmostEqual(floor, self.floor, places=6, msg=f"{surface}: low-band floor")
            if math.isinf(self.limit):
                self.assertTrue(math.isinf(limit), f"{surface}: attenuation limit {limit}, expected none")
            else:
                self.assertAlmostEqual(limit, self.limit, places=4, msg=f"{surface}: attenuation limit")

    def test_reported(self):
        """What each front end says its defaults are (the plugins' no limit is the port's top)."""
        rows = []
        if ARGS.tool:
            help_text = run([ARGS.tool, "--help"])
            floor = re.search(r"--low-band-floor F .*?\(([^)]*)\)", help_text, re.S).group(1)
            limit = re.search(r"--attenuation-limit DB .*?\(([^)]*)\)", help_text, re.S).group(1)
            rows.append(("tool --help", float(floor), math.inf if limit == "none" else float(limit)))
        try:
            import audiodenoise
        except (ImportError, OSError):
            audiodenoise = None
        if audiodenoise is not None:
            d = audiodenoise.defaults()
            rows.append(("python defaults()", d["low_band_floor"],
                         math.inf if d["attenuation_limit_db"] is None else d["attenuation_limit_db"]))
            help_text = run([sys.executable, "-m", "audiodenoise", "--help"])
            flat = " ".join(help_text.split())
            floor = re.search(r"--low-band-floor F .*?the library's, (\S+?)\)", flat).group(1)
            limit = re.search(r"--attenuation-limit DB .*?the library's, (\S+?)\)", flat).group(1)
            rows.append(("python -m audiodenoise --help", float(floor), math.inf if limit == "none" else float(limit)))
        if ARGS.ladspa:
            for label, floor, limit in ladspa_defaults(ARGS.ladspa):
                rows.append((f"LADSPA {label}", floor, math.inf if limit >= PORT_MAX_DB else limit))
        if ARGS.lv2_ttl:
            with open(ARGS.lv2_ttl) as f:
                text = f.read()
            for symbol_floor, symbol_limit in zip(lv2_defaults(text, "low_band_floor"),
                                                  lv2_defaults(text, "attenuation_limit")):
                rows.append(("LV2", symbol_floor, math.inf if symbol_limit >= PORT_MAX_DB else symbol_limit))
        if ARGS.gst_plugin and gst_inspect_available():
            floor, limit = gst_defaults(ARGS.gst_plugin)
            rows.append(("GStreamer element", floor, math.inf if limit >= PORT_MAX_DB else limit))
        if ARGS.mic:
            text = run(["bash", ARGS.mic, "--help"])
            limit = float(re.search(r"--attenuation-limit DB .*?default (\S+)", text, re.S).group(1))
            floor = float(re.search(r"--low-band-floor X .*?default (\S+)", text, re.S).group(1))
            rows.append(("audiodenoise-mic --help", floor, math.inf if limit >= PORT_MAX_DB else limit))
        self.assertGreaterEqual(len(rows), 2, "no front end to check")
        for surface, floor, limit in rows:
            print(f"  {surface:34} floor {floor:g}, limit {shown(limit)}")
            self.check_reported(surface, floor, limit)

    def test_gate_reported(self):
        """The speech gate's threshold and hold where a front end states them."""
        rows = []
        try:
            import audiodenoise
            d = audiodenoise.defaults()
            rows.append(("python defaults()", d["gate_threshold"], d["gate_hold_ms"]))
        except (ImportError, OSError):
            pass
        if ARGS.lv2_ttl:
            with open(ARGS.lv2_ttl) as f:
                text = f.read()
            rows += [("LV2", t, h) for t, h in zip(lv2_defaults(text, "gate_threshold"), lv2_defaults(text, "gate_hold"))]
        if ARGS.gst_plugin and gst_inspect_available():
            values = gst_property_defaults(ARGS.gst_plugin, ("gate-threshold", "gate-hold"))
            rows.append(("GStreamer element", values["gate-threshold"], values["gate-hold"]))
        if not rows:
            self.skipTest("no front end that states the gate's settings")
        for surface, threshold, hold in rows:
            with self.subTest(surface=surface):
                self.assertAlmostEqual(threshold, self.header["GATE_THRESHOLD"], places=6)
                self.assertAlmostEqual(hold, self.header["GATE_HOLD_MS"], places=3)

    def test_tool_uses_them(self):
        """The tool without settings writes what it writes with the defaults given, also
        through --mask, the floor's older spelling; the floor at 0 writes something else."""
        if not ARGS.tool:
            self.skipTest("no tool")
        def out(name, *options):
            path = os.path.join(self.work, name + ".wav")
            run([ARGS.tool, ARGS.demo, path, "--quiet", *options])
            with open(path, "rb") as f:
                return f.read()
        plain = out("plain")
        cases = [("explicit", ["--low-band-floor", f"{self.floor:g}", "--attenuation-limit", shown(self.limit)], True),
                 ("mask alias", ["--mask", f"{1 - self.floor:g}"], True),
                 ("floor 0", ["--low-band-floor", "0"], self.floor == 0)]
        for name, options, same in cases:
            with self.subTest(case=name):
                self.assertEqual(out(name, *options) == plain, same, f"{name}: {options}")

    def test_python_uses_them(self):
        """Python's denoise() without settings is denoise() with the defaults given."""
        try:
            import audiodenoise
            import numpy as np
            import soundfile
        except (ImportError, OSError) as e:
            self.skipTest(f"no Python package: {e}")
        x, rate = soundfile.read(ARGS.demo, dtype="float32")
        plain = audiodenoise.denoise(x, rate)
        given = audiodenoise.denoise(x, rate, low_band_floor=self.floor, attenuation_limit_db=self.limit)
        other = audiodenoise.denoise(x, rate, low_band_floor=0.0 if self.floor else 0.1)
        np.testing.assert_array_equal(plain, given)
        self.assertFalse(np.array_equal(plain, other))


def ladspa_defaults(path):
    """(label, floor default, limit default) per plugin, from the range hints as a host
    computes them."""
    import ctypes

    class Hint(ctypes.Structure):
        _fields_ = [("descriptor", ctypes.c_int), ("lower", ctypes.c_float), ("upper", ctypes.c_float)]

    class Descriptor(ctypes.Structure):
        _fields_ = [("unique_id", ctypes.c_ulong), ("label", ctypes.c_char_p), ("properties", ctypes.c_int),
                    ("name", ctypes.c_char_p), ("maker", ctypes.c_char_p), ("copyright", ctypes.c_char_p),
                    ("port_count", ctypes.c_ulong), ("port_descriptors", ctypes.POINTER(ctypes.c_int)),
                    ("port_names", ctypes.POINTER(ctypes.c_char_p)), ("port_hints", ctypes.POINTER(Hint))]

    lib = ctypes.CDLL(path)
    lib.ladspa_descriptor.restype = ctypes.POINTER(Descriptor)
    lib.ladspa_descriptor.argtypes = [ctypes.c_ulong]
    mask, fixed = 0x3C0, {0x40: 0.0, 0x80: 0.25, 0xC0: 0.5, 0x100: 0.75, 0x140: 1.0}  # LADSPA_HINT_DEFAULT_*
    found = []
    for index in range(16):
        d = lib.ladspa_descriptor(index)
        if not d:
            break
        d = d.contents
        values = {}
        for p in range(d.port_count):
            h = d.port_hints[p]
            kind = h.descriptor & mask
            if kind in fixed:
                values[d.port_names[p].decode()] = h.lower + (h.upper - h.lower) * fixed[kind]
        found.append((d.label.decode(), values["Low-band floor"], values["Attenuation limit (dB)"]))
    return found


def lv2_defaults(text, symbol):
    return [float(m) for m in re.findall(rf'lv2:symbol "{symbol}" ;.*?lv2:default ([0-9.]+) ;', text, re.S)]


def gst_inspect_available():
    try:
        subprocess.run(["gst-inspect-1.0", "--version"], capture_output=True, check=True)
        return True
    except (OSError, subprocess.CalledProcessError):
        return False


def gst_property_defaults(plugin, names):
    env = dict(os.environ, GST_PLUGIN_SYSTEM_PATH_1_0="", GST_PLUGIN_PATH=os.path.dirname(plugin),
               GST_REGISTRY=os.path.join(tempfile.mkdtemp(prefix="adn_gst_"), "registry.bin"))
    text = run(["gst-inspect-1.0", "audiodenoise"], env=env)
    value = {}
    for name in names:
        block = text[text.index(f"  {name} "):]
        value[name] = float(re.search(r"Default: *([0-9.]+)", block).group(1))
    return value


def gst_defaults(plugin):
    value = gst_property_defaults(plugin, ("low-band-floor", "attenuation-limit"))
    return value["low-band-floor"], value["attenuation-limit"]


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("header")
    ap.add_argument("demo")
    ap.add_argument("--tool")
    ap.add_argument("--ladspa")
    ap.add_argument("--lv2-ttl")
    ap.add_argument("--gst-plugin")
    ap.add_argument("--mic")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
