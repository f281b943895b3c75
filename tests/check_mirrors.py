# SPDX-License-Identifier: BSD-3-Clause
"""The Python and JavaScript copies of the streaming header's statuses, limits and option
struct against include/audiodenoise_stream.h itself.

    python3 tests/check_mirrors.py [ROOT]

Each side keeps its own copy (ctypes needs the layout, the package must not parse C); this
check fails, naming every difference, when one of them drifts from the header.
"""

from __future__ import annotations

import ast
import os
import re
import sys
import unittest

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
HEADER = os.path.join(ROOT, "include", "audiodenoise_stream.h")
PY_LIB = os.path.join(ROOT, "python", "audiodenoise", "_lib.py")
JS_LIB = os.path.join(ROOT, "web", "package", "audiodenoise.js")


def read(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read()


def strip_comments(c: str) -> str:
    return re.sub(r"/\*.*?\*/|//[^\n]*", " ", c, flags=re.S)


def enum_values(c: str, name: str) -> dict[str, int]:
    body = re.search(r"typedef\s+enum\s+" + name + r"\s*\{(.*?)\}", strip_comments(c), re.S)
    assert body, f"enum {name} not found in the header"
    values, nxt = {}, 0
    for item in (i.strip() for i in body.group(1).split(",")):
        if not item:
            continue
        key, _, value = (p.strip() for p in item.partition("="))
        nxt = int(value, 0) if value else nxt
        values[key] = nxt
        nxt += 1
    return values


def struct_fields(c: str, name: str) -> list[tuple[str, str]]:
    body = re.search(r"typedef\s+struct\s+" + name + r"\s*\{(.*?)\}", strip_comments(c), re.S)
    assert body, f"struct {name} not found in the header"
    return [(m.group(2), m.group(1)) for m in re.finditer(r"(\w+)\s+(\w+)\s*;", body.group(1))]


def define(c: str, name: str) -> float:
    m = re.search(r"#define\s+" + name + r"\s+(.+)", c)
    assert m, f"{name} not found in the header"
    text = m.group(1).strip()
    shift = re.fullmatch(r"\(\(size_t\)1\s*<<\s*(\d+)\)", text)
    if shift:
        return float(1 << int(shift.group(1)))
    return float(text.rstrip("f"))


class Header:
    def __init__(self) -> None:
        c = read(HEADER)
        self.statuses = enum_values(c, "adn_status")
        self.channel_modes = enum_values(c, "adn_channel_mode")
        self.options = struct_fields(c, "adn_options")
        self.max_frames = define(c, "ADN_MAX_FRAMES_PER_CALL")
        self.max_magnitude = define(c, "ADN_MAX_SAMPLE_MAGNITUDE")
        limits = re.search(r"sample rate outside (\d+)\.\.(\d+) Hz or a channel count outside (\d+)\.\.(\d+)", c)
        assert limits, "the ADN_ERR_UNSUPPORTED comment no longer states the rate and channel limits"
        self.min_rate, self.max_rate, self.min_channels, self.max_channels = (int(g) for g in limits.groups())


class PythonLib:
    """_lib.py's module-level constants and Options fields, read from its source (importing it
    would load the library)."""

    def __init__(self) -> None:
        tree = ast.parse(read(PY_LIB))
        self.constants: dict[str, object] = {}
        self.fields: list[tuple[str, str]] = []
        for node in tree.body:
            if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
                try:
                    value = eval(compile(ast.Expression(node.value), PY_LIB, "eval"), {"__builtins__": {}, "float": float})
                except Exception:
                    continue  # not a plain constant
                self.constants[node.targets[0].id] = value
            if isinstance(node, ast.ClassDef) and node.name == "Options":
                for item in node.body:
                    if isinstance(item, ast.Assign) and getattr(item.targets[0], "id", "") == "_fields_":
                        for pair in item.value.elts:
                            self.fields.append((pair.elts[0].value, pair.elts[1].attr))


def js_constants() -> dict[str, float]:
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^const\s+(\w+)\s*=\s*([0-9.]+)\s*;", read(JS_LIB), re.M)}


class Mirrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.header = Header()

    def test_header_parses(self) -> None:
        # Guards the parser: the contract as the header states it today, in outline.
        self.assertEqual(self.header.statuses["ADN_OK"], 0)
        self.assertGreaterEqual(len(self.header.statuses), 8)
        self.assertEqual(self.header.options[0], ("struct_size", "uint32_t"))

    def test_python_statuses_and_limits(self) -> None:
        lib = PythonLib().constants
        for name, value in {**self.header.statuses, **self.header.channel_modes}.items():
            with self.subTest(name=name):
                self.assertEqual(lib.get(name[len("ADN_"):]), value)
        self.assertEqual(lib.get("MAX_FRAMES_PER_CALL"), self.header.max_frames)
        self.assertEqual(lib.get("MAX_SAMPLE_MAGNITUDE"), self.header.max_magnitude)

    def test_python_options_layout(self) -> None:
        types = {"uint32_t": "c_uint32", "int32_t": "c_int32", "float": "c_float"}
        expected = [(name, types[ctype]) for name, ctype in self.header.options]
        self.assertEqual(PythonLib().fields, expected)

    def test_javascript_statuses_and_limits(self) -> None:
        js = js_constants()
        for name, value in js.items():
            if name.startswith("STATUS_"):
                short = name[len("STATUS_"):]  # STATUS_NOT_IN_MODEL names ADN_ERR_NOT_IN_MODEL
                with self.subTest(status=name):
                    self.assertEqual(self.header.statuses.get("ADN_" + short, self.header.statuses.get("ADN_ERR_" + short)), value)
        self.assertIn("STATUS_OK", js)
        self.assertIn("STATUS_NONFINITE_INPUT", js)
        self.assertEqual(js.get("MIN_RATE"), self.header.min_rate)
        self.assertEqual(js.get("MAX_RATE"), self.header.max_rate)
        self.assertEqual(js.get("MAX_CHANNELS"), self.header.max_channels)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
