# SPDX-License-Identifier: BSD-3-Clause
"""Exporter and reference evaluator: round trip, refusals, committed files, PyTorch parity."""

import os
import sys
import tempfile
import unittest

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "training"))

import make_passthrough  # noqa: E402
import make_test_fixtures  # noqa: E402
import tdnm_convert  # noqa: E402
import tdnm_export as ex  # noqa: E402
import tdnm_reference as ref  # noqa: E402

try:
    import torch
except ImportError:  # the exporter does not need torch; only the parity test does
    torch = None


def read(path):
    with open(path, "rb") as f:
        return f.read()


class CommittedFiles(unittest.TestCase):
    def test_generators_reproduce_the_committed_models(self):
        self.assertEqual(ex.encode_model(make_passthrough.passthrough_transform(), make_passthrough.passthrough_layers()),
                         read(os.path.join(ROOT, "models", "passthrough.tdnm")))
        self.assertEqual(ex.encode_model(make_test_fixtures.tiny_transform(), make_test_fixtures.tiny_layers()),
                         read(os.path.join(ROOT, "tr_audiodenoise", "tests", "fixtures", "tiny_gru.tdnm")))

    def test_passthrough_reference_gives_one(self):
        m = ref.read_model(os.path.join(ROOT, "models", "passthrough.tdnm"))
        frames = np.random.default_rng(1).uniform(0, 10, (5, 336))
        np.testing.assert_array_equal(m.run(frames, np.float32), np.ones((5, 48), np.float32))


class Exporter(unittest.TestCase):
    def setUp(self):
        rng = np.random.default_rng(2)
        self.transform = ex.InputTransform(mean=rng.normal(size=96), std=rng.uniform(1, 2, 96), first_frame=2,
                                           frame_count=2)
        self.layers = [ex.Dense("a", [0], rng.normal(size=(5, 96)), rng.normal(size=5), "relu"),
                       ex.GRU("g", [1, 0], rng.normal(size=(9, 101)), rng.normal(size=(9, 3)), rng.normal(size=9),
                              rng.normal(size=9)),
                       ex.Dense("out", [2, 1], rng.normal(size=(48, 8)), rng.normal(size=48), "sigmoid")]

    def test_round_trip_through_the_reader(self):
        m = ref.parse_model(ex.encode_model(self.transform, self.layers))
        self.assertEqual((m.first_frame, m.frame_count), (2, 2))
        np.testing.assert_array_equal(m.mean, np.float32(self.transform.mean))
        self.assertEqual([layer["inputs"] for layer in m.layers], [[0], [1, 0], [2, 1]])
        np.testing.assert_array_equal(m.layers[1]["records"]["weight_hh"], np.float32(self.layers[1].weight_hh))
        self.assertEqual(m.weight_count(), 5 * 97 + 9 * 101 + 9 * 3 + 18 + 48 * 9)

    def test_reduced_precision_round_trip(self):
        image = ex.encode_model(self.transform, self.layers, precision="f16")
        self.assertEqual(image[4], 2)
        m = ref.parse_model(image)
        g = m.layers[1]
        self.assertEqual(g["encodings"], {"weight_ih": 1, "weight_hh": 1, "bias_ih": 0, "bias_hh": 0})
        np.testing.assert_array_equal(g["records"]["weight_hh"],
                                      np.float32(self.layers[1].weight_hh).astype(np.float16).astype(np.float32))
        np.testing.assert_array_equal(g["records"]["bias_ih"].reshape(-1), np.float32(self.layers[1].bias_ih))

        m = ref.parse_model(ex.encode_model(self.transform, self.layers, precision="int8"))
        w = np.float32(self.layers[2].weight)
        step = np.abs(w).max(axis=1, keepdims=True) / 127
        err = np.abs(m.layers[2]["records"]["weight"] - w)
        self.assertTrue(np.all(err <= step * 0.5001), float((err / step).max()))
        self.assertGreater(float(err.max()), 0)  # really quantised

    def test_converter_keeps_the_model_and_reduces_it(self):
        src = os.path.join(ROOT, "models", "default.tdnm")
        with tempfile.TemporaryDirectory() as tmp:
            back, half = os.path.join(tmp, "f32.tdnm"), os.path.join(tmp, "f16.tdnm")
            tdnm_convert.convert(src, half, "f16")
            tdnm_convert.convert(half, back, "f32")
            a, b, c = ref.read_model(src), ref.read_model(half), ref.read_model(back)
            self.assertLess(os.path.getsize(half), 0.55 * os.path.getsize(back))
            for la, lb, lc in zip(a.layers, b.layers, c.layers):
                for name, values in la["records"].items():
                    want = values.astype(np.float16).astype(np.float32) if name.startswith("weight") else values
                    np.testing.assert_array_equal(lb["records"][name], want, err_msg=name)
                    np.testing.assert_array_equal(lc["records"][name], lb["records"][name], err_msg=name)
            # f32 to f32 rewrites the very same bytes.
            tdnm_convert.convert(back, os.path.join(tmp, "again.tdnm"), "f32")
            self.assertEqual(read(back), read(os.path.join(tmp, "again.tdnm")))

    def test_converter_keeps_the_heads_and_the_noise_floor(self):
        # A model with heads and the noise-floor inputs, through int8 and back: the bin input,
        # the output map and the floor settings come out as they went in.
        bins = ex.BinInput(mean=np.linspace(-7, -5, 8), std=np.linspace(1, 2, 8), eps=1e-9)
        transform = ex.InputTransform(mean=np.zeros(96), std=np.ones(96), first_frame=6, frame_count=1,
                                      floor=(0.5, 25, 6, -3.0, 8.0))
        rng = np.random.default_rng(5)
        layers = [ex.Dense("trunk", [0], rng.normal(size=(6, 96)), rng.normal(size=6), "tanh"),
                  ex.Dense("gains", [1], rng.normal(size=(48, 6)), rng.normal(size=48), "sigmoid"),
                  ex.Dense("speech", [1], rng.normal(size=(1, 6)), rng.normal(size=1), "sigmoid"),
                  ex.Dense("bin_gains", [ex.BIN_INPUT, 1], rng.normal(size=(8, 14)), rng.normal(size=8), "sigmoid")]
        with tempfile.TemporaryDirectory() as tmp:
            src, small, back = (os.path.join(tmp, n) for n in ("a.tdnm", "b.tdnm", "c.tdnm"))
            ex.write_model(src, transform, layers, bin_input=bins,
                           outputs=ex.Outputs(band_gains=2, speech=3, bin_gains=4))
            tdnm_convert.convert(src, small, "int8")
            tdnm_convert.convert(small, back, "f32")
            for path in (small, back):
                m = ref.read_model(path)
                self.assertEqual(m.outputs, {"band_gains": 2, "speech": 3, "bin_gains": 4})
                self.assertEqual(m.floor, (0.5, 25, 6, -3.0, 8.0))
                self.assertEqual(m.bins[0], np.float32(1e-9))
                np.testing.assert_array_equal(m.bins[1], np.float32(bins.mean))
            self.assertEqual(read(back)[4], 3)

    def test_refuses_what_the_runtime_would_refuse(self):
        bad_std = ex.InputTransform(mean=np.zeros(96), std=np.zeros(96), first_frame=2, frame_count=2)
        with self.assertRaisesRegex(ValueError, "std"):
            ex.encode_model(bad_std, self.layers)
        with self.assertRaisesRegex(ValueError, "48 units"):
            ex.encode_model(self.transform, self.layers[:2])
        with self.assertRaisesRegex(ValueError, "earlier layers"):
            ex.encode_model(self.transform, [ex.Dense("a", [1], np.zeros((48, 96)), np.zeros(48))])
        with self.assertRaisesRegex(ValueError, "do not fit"):
            ex.encode_model(self.transform, [ex.Dense("a", [0], np.zeros((48, 95)), np.zeros(48))])
        with self.assertRaisesRegex(ValueError, "budget"):
            ex.encode_model(self.transform, [ex.Dense("big", [0], np.zeros((8000, 96)), np.zeros(8000)),
                                             ex.Dense("out", [1], np.zeros((48, 8000)), np.zeros(48))])
        # Heads: the band gains may not read the bin input, and each output has its width.
        bins = ex.BinInput(mean=np.zeros(8), std=np.ones(8))
        through_bins = [ex.Dense("out", [0, ex.BIN_INPUT], np.zeros((48, 104)), np.zeros(48))]
        with self.assertRaisesRegex(ValueError, "must not depend on the bin input"):
            ex.encode_model(self.transform, through_bins, bin_input=bins, outputs=ex.Outputs(band_gains=1))
        with self.assertRaisesRegex(ValueError, "earlier layers"):
            ex.encode_model(self.transform, through_bins)
        with self.assertRaisesRegex(ValueError, "speech: layer 2 has 48 units, not 1"):
            ex.encode_model(self.transform, [ex.Dense("gains", [0], np.zeros((48, 96)), np.zeros(48)),
                                             ex.Dense("vad", [1], np.zeros((48, 48)), np.zeros(48))],
                            outputs=ex.Outputs(band_gains=1, speech=2))
        with self.assertRaisesRegex(ValueError, "output map"):
            ex.encode_model(self.transform, self.layers, bin_input=bins)
        nan_layer = ex.Dense("out", [0], np.full((48, 96), np.nan), np.zeros(48))
        with self.assertRaisesRegex(ValueError, "finite"):
            ex.encode_model(self.transform, [nan_layer])


@unittest.skipIf(torch is None, "python3-torch not installed")
class TorchParity(unittest.TestCase):
    def test_state_dict_export_matches_torch(self):
        torch.manual_seed(0)
        width = 24

        class Net(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.fc_in = torch.nn.Linear(48, width)
                self.gru1 = torch.nn.GRU(width, width, batch_first=True)
                self.gru2 = torch.nn.GRU(width, width, batch_first=True)
                self.fc_out = torch.nn.Linear(2 * width, 48)

            def forward(self, x):
                a = torch.tanh(self.fc_in(x))
                h1, _ = self.gru1(a)
                h2, _ = self.gru2(h1)
                return torch.sigmoid(self.fc_out(torch.cat([h1, h2], dim=-1)))

        net = Net().double()
        sd = net.state_dict()
        rng = np.random.default_rng(3)
        mean, std = rng.normal(-4, 1, 48), rng.uniform(0.5, 2, 48)
        layers = ex.denoiser_layers(sd)
        model = ref.parse_model(ex.encode_model(ex.InputTransform(mean=mean, std=std), layers))

        frames = (10.0 ** rng.uniform(-8, 1, (30, 336))).astype(np.float32)
        feats = np.stack([model.features(f) for f in frames])
        # Same float32-rounded weights on both sides, so only arithmetic differs.
        with torch.no_grad():
            for p in net.parameters():
                p.copy_(p.float().double())
            want = net(torch.from_numpy(feats)[None]).numpy()[0]
        got = model.run(frames, np.float64)
        np.testing.assert_allclose(got, want, atol=1e-9)


if __name__ == "__main__":
    unittest.main()
