#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The C++ runtime (libtr_audiodenoise through ctypes) and the PyTorch model give the same
gains on the same band energies.

    /usr/bin/python3 training/test_parity.py path/to/libtr_audiodenoise.so [model.tdnm ...]

Checks a freshly initialised network exported by export_model.py, and every model file
named (models/default.tdnm by default), rebuilt as a torch DenoiseNet from its own bytes.
A network with heads (bin gains, speech probability) is run through every head by the
runtime's check tool, named by $TR_MODEL_CHECK (the library's exports give band gains only).
"""

import ctypes
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from export_model import export  # noqa: E402
from model import BANDS, FEATURE_FRAMES, FLOOR_PARAMS, LOG_EPS, DenoiseNet, floor_features  # noqa: E402
from import_model import model_from_file as torch_from_file  # noqa: E402
from tdnm_reference import floor_step, read_model  # noqa: E402
from tdnm_export import BIN_INPUT, GRU, BinInput, Dense, InputTransform, Outputs, write_model  # noqa: E402

TOLERANCE = 1e-5
LIBRARY = None
MODELS = []


class Runtime:
    """One network instance of the C++ library."""

    def __init__(self, library, model_path):
        self.lib = ctypes.CDLL(library)
        self.lib.TR_Create_AudioDenoise_Cpu.restype = ctypes.c_int32
        self.lib.TR_Apply_AudioDenoise_Cpu.restype = ctypes.c_int32
        self.handle = ctypes.c_void_p()
        paths = (ctypes.c_char_p * 1)(model_path.encode())
        rc = self.lib.TR_Create_AudioDenoise_Cpu(ctypes.byref(self.handle), 1, paths)
        if rc != 0:
            raise RuntimeError(f"TR_Create_AudioDenoise_Cpu({model_path}) returned {rc}")

    def run(self, energies):
        """energies (T, 48), newest frame per step; the 336 inputs slide as the engine's history does."""
        history = np.zeros(FEATURE_FRAMES * BANDS, dtype=np.float32)
        gains = np.zeros(BANDS, dtype=np.float32)
        out = []
        fp = ctypes.POINTER(ctypes.c_float)
        for frame in energies:
            history[:-BANDS] = history[BANDS:]
            history[-BANDS:] = frame
            rc = self.lib.TR_Apply_AudioDenoise_Cpu(self.handle, history.ctypes.data_as(fp), gains.ctypes.data_as(fp))
            if rc != 0:
                raise RuntimeError(f"TR_Apply_AudioDenoise_Cpu returned {rc}")
            out.append(gains.copy())
        return np.stack(out)

    def close(self):
        self.lib.TR_Destory_AudioDenoise_Cpu(ctypes.byref(self.handle))


def test_energies(frames=600, seed=3):
    """Band energies over the range the engine meets: a random walk in log10 from digital
    silence (exact zeros) up to near full scale, with loud onsets and a silent stretch."""
    rng = np.random.default_rng(seed)
    level = np.cumsum(rng.normal(0, 0.4, (frames, BANDS)), axis=0)
    level = -3 + 3 * np.tanh(level / 6) + rng.normal(0, 0.5, (frames, BANDS))
    level[100:110] += 5
    e = (10.0 ** np.clip(level, -12, 6)).astype(np.float32)
    e[200:260] = 0
    e[300:320, 40:] = 0
    return e


def test_bin_powers(frames=600, bins=192, seed=5):
    """Bin powers as test_energies makes band energies: a random walk in log10, loud onsets,
    digital silence in whole frames and in some bins."""
    rng = np.random.default_rng(seed)
    level = np.cumsum(rng.normal(0, 0.5, (frames, bins)), axis=0)
    level = -4 + 3.5 * np.tanh(level / 6) + rng.normal(0, 0.7, (frames, bins))
    level[100:110] += 5
    p = (10.0 ** np.clip(level, -13, 6)).astype(np.float32)
    p[200:260] = 0
    p[400:420, ::7] = 0
    return p


class HeadsRuntime:
    """The runtime's every head, through tr_model_check (band gains, bin gains, speech)."""

    def __init__(self, tool, model_path):
        self.tool, self.path = tool, model_path

    def run(self, energies, bin_powers):
        frames = history_frames(energies)
        with tempfile.TemporaryDirectory() as tmp:
            names = [os.path.join(tmp, n) for n in ("frames", "bins", "band", "bingains", "speech")]
            frames.astype("<f4").tofile(names[0])
            np.asarray(bin_powers, dtype="<f4").tofile(names[1])
            subprocess.run([self.tool, self.path, names[0], names[2], names[1], names[3], names[4]], check=True,
                           stdout=subprocess.DEVNULL)
            band, bins, speech = (np.fromfile(n, dtype="<f4") for n in names[2:])
        t = frames.shape[0]
        return band.reshape(t, BANDS), bins.reshape(t, -1) if bins.size else None, speech if speech.size else None


def history_frames(energies):
    """The 336 inputs of each step as Runtime.run slides them: (T, 336)."""
    history = np.zeros(FEATURE_FRAMES * BANDS, dtype=np.float32)
    out = []
    for frame in energies:
        history[:-BANDS] = history[BANDS:]
        history[-BANDS:] = frame
        out.append(history.copy())
    return np.stack(out)


class ParityTest(unittest.TestCase):
    def runtime_gains(self, path, energies):
        rt = Runtime(LIBRARY, path)
        try:
            return rt.run(energies)
        finally:
            rt.close()

    def check(self, net, path, tolerance=TOLERANCE):
        energies = test_energies()
        with torch.no_grad():
            expected, _ = net(torch.from_numpy(energies)[None])
        expected = expected[0].numpy()
        got = self.runtime_gains(path, energies)
        err = np.abs(got - expected)
        self.assertLess(float(err.max()), tolerance,
                        f"{path}: gains differ by up to {err.max():.2e} (frame {np.unravel_index(err.argmax(), err.shape)})")
        # A network that answers the same everywhere would pass the comparison trivially.
        self.assertGreater(float(expected.std()), 1e-3)

    def assert_chunks_match(self, net, energies, whole):
        """net run over energies in chunks of 70 frames, its state carried between them as
        a training pass carries it, gives the gains of one whole pass."""
        state, parts = None, []
        for t in range(0, energies.shape[1], 70):
            g, state = net(energies[:, t:t + 70], state)
            parts.append(g)
        self.assertLess(float((torch.cat(parts, 1) - whole).abs().max()), 1e-5)

    @staticmethod
    def fresh_network():
        torch.manual_seed(11)
        net = DenoiseNet(torch.linspace(-6, 0, BANDS), torch.linspace(1.5, 3, BANDS)).eval()
        with torch.no_grad():
            for p in net.parameters():
                p.mul_(3.0)  # past the initial scale, so that the GRUs saturate somewhere
        return net

    def test_fresh_network(self):
        net = self.fresh_network()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "fresh.tdnm")
            export(net, path)
            self.check(net, path)

    def test_widened_network(self):
        # Widening keeps the gains; the wider file runs in the runtime like any other, and
        # once its new units carry weight it still matches.
        narrow = self.fresh_network()
        wide = narrow.widened(136).eval()
        self.assertEqual(wide.weight_count(), 243352)
        energies = torch.from_numpy(test_energies())[None]
        with torch.no_grad():
            a, _ = narrow(energies)
            b, _ = wide(energies)
            self.assertLess(float((a - b).abs().max()), 1e-6)
            wide.out.weight[:, 128:136].uniform_(-2, 2)
            wide.gru1.weight_ih_l0[:128, 128:].uniform_(-1, 1)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "wide.tdnm")
            export(wide, path)
            self.check(wide, path)
            self.check(torch_from_file(path), path)

    def test_widened_skip_network(self):
        # A network with the skip path and a frame history widens too, gains unchanged.
        net = self.fresh_network().widened(136).with_skip().with_frames(2).eval()
        energies = torch.from_numpy(test_energies())[None]
        with torch.no_grad():
            net.out.weight[:, 2 * 136:].uniform_(-1, 1)  # let the skip path count before widening
            wide = net.widened(144).eval()
            self.assertEqual((wide.hidden, wide.skip, wide.frames), (144, True, 2))
            self.assertLess(float((net(energies)[0] - wide(energies)[0]).abs().max()), 1e-6)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "wide_skip.tdnm")
            export(wide, path)
            self.check(wide, path)

    def test_skip_path(self):
        # The skip path starts silent; once it carries weight, the file (output dense reading
        # both GRUs and the features) still matches the runtime.
        net = self.fresh_network().widened(136).eval()
        skip = net.with_skip().eval()
        self.assertTrue(skip.skip)
        self.assertEqual(skip.weight_count(), 243352 + BANDS * BANDS)
        energies = torch.from_numpy(test_energies())[None]
        with torch.no_grad():
            a, _ = net(energies)
            b, _ = skip(energies)
            self.assertLess(float((a - b).abs().max()), 1e-6)
            skip.out.weight[:, 2 * 136:].uniform_(-1, 1)
            self.assertGreater(float((skip(energies)[0] - a).abs().max()), 0.05)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "skip.tdnm")
            export(skip, path)
            self.check(skip, path)
            self.check(torch_from_file(path), path)

    def test_frame_history(self):
        # A network reading the two newest frames: the older frame starts with zero weights
        # (same gains); once they carry weight the runtime, handed the engine's 7-frame
        # history, reads the same frames in the same order as the training stack does,
        # also across the calls a chunked training pass makes.
        net = self.fresh_network().widened(136).with_skip().narrowed(134).eval()
        two = net.with_frames(2).eval()
        self.assertEqual((two.frames, two.hidden, two.weight_count()), (2, 134, 247598))
        energies = torch.from_numpy(test_energies())[None]
        with torch.no_grad():
            a, _ = net(energies)
            self.assertLess(float((two(energies)[0] - a).abs().max()), 1e-6)
            two.inp.weight[:, :BANDS].uniform_(-0.5, 0.5)
            two.out.weight[:, 2 * 134:2 * 134 + BANDS].uniform_(-0.5, 0.5)
            whole, _ = two(energies)
            self.assertGreater(float((whole - a).abs().max()), 0.05)
            self.assert_chunks_match(two, energies, whole)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "two.tdnm")
            export(two, path)
            self.check(two, path)
            back = torch_from_file(path)
            self.assertEqual(back.frames, 2)
            self.check(back, path)

    def test_noise_floor_inputs(self):
        # The floor inputs start with zero weights (same gains). Once they carry weight, the
        # runtime tracks the floor as floor_features does, over window boundaries, digital
        # silence and a restart (reset), and in the chunks a training pass makes; the file
        # reads back with its settings, and the numpy reference follows it too (int8).
        net = self.fresh_network().widened(136).with_skip().eval()
        energies = torch.from_numpy(test_energies())[None]
        above, _ = floor_features(torch.log10(energies + LOG_EPS))
        self.assertGreater(float(above.std()), 0.1)
        floor = net.with_floor(above[0].mean(0), above[0].std(0).clamp(min=1e-3)).eval()
        self.assertEqual(floor.weight_count(), net.weight_count() + BANDS * 136 + BANDS * BANDS)
        with torch.no_grad():
            a, _ = net(energies)
            self.assertLess(float((floor(energies)[0] - a).abs().max()), 1e-6)
            floor.inp.weight[:, BANDS:].uniform_(-1, 1)
            floor.out.weight[:, 2 * 136 + BANDS:].uniform_(-1, 1)
            whole, _ = floor(energies)
            self.assertGreater(float((whole - a).abs().max()), 0.05)
            self.assert_chunks_match(floor, energies, whole)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "floor.tdnm")
            export(floor, path)
            self.check(floor, path)
            back = torch_from_file(path)
            self.assertTrue(back.floor)
            self.assertEqual(tuple(back.floor_params.tolist()), tuple(floor.floor_params.tolist()))
            self.check(back, path)
            rt = Runtime(LIBRARY, path)
            try:
                first = rt.run(energies[0].numpy())
                self.assertEqual(rt.lib.TR_Reset_LSTM_State(rt.handle), 0)
                np.testing.assert_array_equal(rt.run(energies[0].numpy()), first)
            finally:
                rt.close()
            path8 = os.path.join(tmp, "floor8.tdnm")
            export(floor, path8, "int8")
            self.check_file(path8)

    def check_file(self, path):
        """The runtime against the torch network of a file's decoded weights, and for int8
        weights also against the numpy reference, which quantises the activations as the
        runtime's int8 kernels do. An activation a float ulp apart from numpy's can round to
        the next int16 step, and the recurrent state carries that along, so int8 is held to
        1e-3 against torch and 3e-4 against the reference, and the reference must be the
        closer: the median over frames of the largest difference below 1.5e-5, or below twice
        what the reference itself moves when it computes in float32, for a network that
        carries float rounding further (the runtime computes in float32 too: a real mismatch,
        a step or a record applied wrongly, lies orders of magnitude above either). Measured
        with the AVX-512 kernels: v11 5.3e-6 in the median frame (the reference in float32
        5.9e-6), a second-generation network of the same band layers 2.1e-5 (1.9e-5)."""
        reference = read_model(path)
        int8 = any(layer["int8"] for layer in reference.layers)
        self.check(torch_from_file(path), path, 1e-3 if int8 else TOLERANCE)
        if not int8:
            return
        energies = test_energies()
        want = reference.run(history_frames(energies), np.float64)
        err = np.abs(self.runtime_gains(path, energies) - want)
        own = float(np.median(np.abs(reference.run(history_frames(energies), np.float32) - want).max(axis=1)))
        where = f"{path}: the runtime and the numpy reference differ by up to {err.max():.2e} " \
                f"(frame {np.unravel_index(err.argmax(), err.shape)}), {np.median(err.max(axis=1)):.2e} in the median " \
                f"frame (the reference in float32: {own:.2e})"
        self.assertLess(float(err.max()), 3e-4, where)
        self.assertLess(float(np.median(err.max(axis=1))), max(1.5e-5, 2 * own), where)
        decoded = reference.run(history_frames(energies), np.float64, int8_activations=False)
        self.assertGreater(float(np.abs(want - decoded).max()), 1e-6)  # quantised in the reference

    def test_reduced_precision_exports(self):
        # The runtime decodes f16 and int8 weight matrices as the reference reader does: the
        # network rebuilt from the file's own (rounded) weights matches it like an f32 one
        # (int8 within what its quantised activations move, see check_file).
        net = self.fresh_network().widened(136).with_skip().eval()
        with torch.no_grad():
            net.out.weight[:, 2 * 136:].uniform_(-1, 1)
        with tempfile.TemporaryDirectory() as tmp:
            for precision in ("f16", "int8"):
                with self.subTest(precision=precision):
                    path = os.path.join(tmp, f"{precision}.tdnm")
                    export(net, path, precision)
                    self.check_file(path)

    @staticmethod
    def second_generation(seed=13):
        """A freshly initialised network of the second generation's shape: the band trunk of
        136 units with the skip path, the speech head and a bin head over 192 bins, its head
        weights scaled up so that they saturate somewhere."""
        net = ParityTest.fresh_network().widened(136).with_skip().eval()
        with torch.no_grad():
            net.out.weight[:, 2 * 136:].uniform_(-1, 1)
        power = torch.from_numpy(test_bin_powers())
        log_bins = torch.log10(power + LOG_EPS)
        net = net.with_heads(bins=192, bin_hidden=256, vad=True, bin_mean=log_bins.mean(0),
                             bin_std=log_bins.std(0).clamp(min=1e-3), seed=seed).eval()
        torch.manual_seed(seed)
        with torch.no_grad():
            for layer in (net.vad, net.bin_inp, net.bin_out):
                layer.weight.mul_(4.0)
                layer.bias.uniform_(-1, 1)
        return net

    def check_heads(self, net, path, tolerance):
        """The runtime's three outputs against the torch network's on the same inputs, and
        its band gains through the fixed interface (band trunk only) against the heads' call."""
        tool = os.environ.get("TR_MODEL_CHECK")
        if not tool:
            self.skipTest("TR_MODEL_CHECK names no check tool")
        energies, power = test_energies(), test_bin_powers()
        with torch.no_grad():
            band, bins, speech, _ = net.forward_heads(torch.log10(torch.from_numpy(energies)[None] + LOG_EPS),
                                                      torch.log10(torch.from_numpy(power)[None] + LOG_EPS))
        got = HeadsRuntime(tool, path).run(energies, power)
        for name, want, have in (("band gains", band[0].numpy(), got[0]), ("bin gains", bins[0].numpy(), got[1]),
                                 ("speech", speech[0].numpy(), got[2])):
            err = np.abs(have - want)
            self.assertLess(float(err.max()), tolerance, f"{path}: {name} differ by up to {err.max():.2e}")
            self.assertGreater(float(want.std()), 1e-3, name)
        np.testing.assert_array_equal(self.runtime_gains(path, energies), got[0])
        return got, energies, power

    def test_second_generation_heads(self):
        # A network with both heads: f32 against torch for all three outputs; int8 against
        # the torch network of the file's own weights and against the numpy reference,
        # which quantises the activations as the runtime does (as check_file).
        net = self.second_generation()
        self.assertEqual(net.weight_count(), 414313)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "gen2.tdnm")
            export(net, path)
            self.check_heads(net, path, TOLERANCE)
            back = torch_from_file(path)
            self.assertEqual((back.bins, back.has_vad, back.skip), (192, True, True))
            self.check_heads(back, path, TOLERANCE)
            path8 = os.path.join(tmp, "gen2_int8.tdnm")
            export(net, path8, "int8")
            (band, bins, speech), energies, power = self.check_heads(torch_from_file(path8), path8, 1e-3)
            reference = read_model(path8)
            want = reference.run_heads(history_frames(energies), power, np.float64)
            for name, w, have in (("band gains", want[0], band), ("bin gains", want[1], bins),
                                  ("speech", want[2], speech)):
                err = np.abs(have - w)
                self.assertLess(float(err.max()), 3e-4, f"{name}: reference differs by up to {err.max():.2e}")
                self.assertLess(float(np.median(err)), 1.5e-5, name)
            # The reference's band-only run is the trunk alone, as the runtime's fixed call.
            np.testing.assert_allclose(reference.run(history_frames(energies)), want[0], rtol=0, atol=0)

    def test_second_generation_variants(self):
        # The bin head's output reading what the band output reads (bin_skip) and the bin input
        # itself (bin_direct), and the bin input holding each bin's standing above its noise
        # floor (bin_floor): runtime against torch, f32 and int8 (the latter also against the
        # reference, as check_file holds it).
        if not hasattr(DenoiseNet, "with_bin_floor") or not hasattr(DenoiseNet, "with_bin_direct"):
            self.skipTest("this DenoiseNet has no bin_skip / bin_direct / bin_floor variants")
        power = torch.from_numpy(test_bin_powers())
        log_bins = torch.log10(power + LOG_EPS)
        net = self.fresh_network().widened(136).with_skip().eval()
        net = net.with_heads(bins=192, bin_hidden=256, vad=True, bin_mean=log_bins.mean(0),
                             bin_std=log_bins.std(0).clamp(min=1e-3), seed=5, bin_skip=True).eval()
        above, _ = floor_features(log_bins[None], None, tuple(float(v) for v in FLOOR_PARAMS))
        net = net.with_bin_floor(above[0].mean(0), above[0].std(0).clamp(min=1e-3)).with_bin_direct().eval()
        self.assertTrue(net.bin_skip and net.bin_floor and net.bin_direct)
        torch.manual_seed(17)
        with torch.no_grad():
            for layer in (net.vad, net.bin_inp, net.bin_out):
                layer.weight.uniform_(-4 / layer.in_features ** 0.5, 4 / layer.in_features ** 0.5)
                layer.bias.uniform_(-1, 1)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "variants.tdnm")
            export(net, path)
            self.check_heads(net, path, TOLERANCE)
            back = torch_from_file(path)
            self.assertTrue(back.bin_skip and back.bin_floor and back.bin_direct)
            self.check_heads(back, path, TOLERANCE)
            path8 = os.path.join(tmp, "variants_int8.tdnm")
            export(net, path8, "int8")
            (_, bins, _), energies, power8 = self.check_heads(torch_from_file(path8), path8, 1e-3)
            want = read_model(path8).run_heads(history_frames(energies), power8, np.float64)[1]
            self.assertLess(float(np.abs(bins - want).max()), 3e-4)

    def test_speech_head_shapes(self):
        # The speech head with a hidden layer (a dense tanh, or a GRU, which carries its own
        # state from frame to frame) and reading the band input besides: exported after the
        # trunk, the runtime answers as torch does (f32; int8 also against the reference), the
        # file reads back as the same shape, and the band and bin layers hold the same weights
        # as the network's with its old head.
        base = self.second_generation()
        with tempfile.TemporaryDirectory() as tmp:
            old = os.path.join(tmp, "old.tdnm")
            export(base, old, "int8")
            trunk = [layer for layer in read_model(old).layers if not layer["name"].startswith("speech")]
            for shape in ({"hidden": 0, "bands": True}, {"hidden": 32}, {"hidden": 24, "gru": True, "bands": True}):
                with self.subTest(**shape):
                    net = base.with_speech_head(seed=4, **shape).eval()
                    torch.manual_seed(19)
                    with torch.no_grad():
                        for p in net.speech_head_parameters():
                            p.mul_(4.0)  # so that the head saturates somewhere
                    path = os.path.join(tmp, "speech.tdnm")
                    export(net, path)
                    self.check_heads(net, path, TOLERANCE)
                    back = torch_from_file(path)
                    self.assertEqual(back.speech_head_args(), net.speech_head_args())
                    path8 = os.path.join(tmp, "speech_int8.tdnm")
                    export(net, path8, "int8")
                    (_, _, speech), energies, power = self.check_heads(torch_from_file(path8), path8, 1e-3)
                    reference = read_model(path8)
                    want = reference.run_heads(history_frames(energies), power, np.float64)[2]
                    self.assertLess(float(np.abs(speech - want).max()), 3e-4)
                    kept = [layer for layer in reference.layers if not layer["name"].startswith("speech")]
                    self.assertEqual([k["name"] for k in kept], [k["name"] for k in trunk])
                    for a, b in zip(kept, trunk):
                        for name, rec in a["records"].items():
                            np.testing.assert_array_equal(rec, b["records"][name], f"{a['name']}.{name}")

    def test_bin_noise_floor(self):
        # A bin input that also holds each bin's standing above its own noise floor (the band
        # floor's tracker over the bins, also through windows of digital silence), with a bin
        # output that reads the bin input besides its hidden dense: the runtime against the
        # numpy reference, f32 and int8.
        tool = os.environ.get("TR_MODEL_CHECK")
        if not tool:
            self.skipTest("TR_MODEL_CHECK names no check tool")
        K, H, settings = 64, 16, (0.5, 25, 6, -3.0, 8.0)
        energies, power = test_energies(), test_bin_powers(bins=K)
        logs = np.log10(power + np.float32(LOG_EPS)).astype(np.float32)
        state, above = None, []
        for p in logs:
            a, state = floor_step(p, settings, state)
            above.append(a)
        x = np.concatenate([logs, np.stack(above)], axis=1)
        self.assertGreater(float(np.stack(above).std()), 0.1)  # the floor inputs move
        rng = np.random.default_rng(8)

        def w(rows, cols):
            return rng.normal(0, 2 / np.sqrt(cols), (rows, cols))
        layers = [Dense("input_dense", [0], w(H, BANDS), rng.normal(0, 0.1, H), "tanh"),
                  GRU("gru1", [1], w(3 * H, H), w(3 * H, H), rng.normal(0, 0.1, 3 * H), rng.normal(0, 0.1, 3 * H)),
                  GRU("gru2", [2], w(3 * H, H), w(3 * H, H), rng.normal(0, 0.1, 3 * H), rng.normal(0, 0.1, 3 * H)),
                  Dense("gain_dense", [2, 3], w(BANDS, 2 * H), rng.normal(0, 0.1, BANDS), "sigmoid"),
                  Dense("bin_dense", [BIN_INPUT, 2, 3], w(32, 2 * K + 2 * H), rng.normal(0, 0.1, 32), "tanh"),
                  Dense("bin_gain_dense", [5, BIN_INPUT], w(K, 32 + 2 * K), rng.normal(0, 0.1, K), "sigmoid")]
        transform = InputTransform(mean=np.full(BANDS, -5.0), std=np.full(BANDS, 2.0))
        bins = BinInput(mean=x.mean(0), std=np.maximum(x.std(0), 1e-3), floor=settings)
        with tempfile.TemporaryDirectory() as tmp:
            for precision, tolerance, median in (("f32", 2e-5, 2e-6), ("int8", 3e-4, 1.5e-5)):
                with self.subTest(precision=precision):
                    path = os.path.join(tmp, f"bin_floor_{precision}.tdnm")
                    write_model(path, transform, layers, precision=precision, bin_input=bins,
                                outputs=Outputs(band_gains=4, bin_gains=6))
                    reference = read_model(path)
                    self.assertEqual(reference.bin_floor, settings)
                    _, want, _ = reference.run_heads(history_frames(energies), power, np.float64)
                    got = HeadsRuntime(tool, path).run(energies, power)[1]
                    err = np.abs(got - want)
                    self.assertLess(float(err.max()), tolerance, f"{precision}: up to {err.max():.2e}")
                    self.assertLess(float(np.median(err.max(axis=1))), median, precision)
                    self.assertGreater(float(want.std()), 1e-2)

    def test_model_files(self):
        if not MODELS:
            self.skipTest("no model file")
        for path in MODELS:
            with self.subTest(model=path):
                self.check_file(path)
                # A stage that trains only a head starts from the file's own weights: imported
                # and exported again (int8, as shipped), the file comes back byte for byte.
                if all(layer["int8"] for layer in read_model(path).layers):
                    with tempfile.TemporaryDirectory() as tmp:
                        again = os.path.join(tmp, "again.tdnm")
                        export(torch_from_file(path), again, "int8")
                        with open(path, "rb") as a, open(again, "rb") as b:
                            self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    LIBRARY = sys.argv[1]
    MODELS = sys.argv[2:] or [p for p in [os.path.join(HERE, "..", "models", "default.tdnm")] if os.path.exists(p)]
    unittest.main(argv=sys.argv[:1], verbosity=2)
