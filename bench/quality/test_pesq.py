# SPDX-License-Identifier: BSD-3-Clause
"""The bench's PESQ plumbing.  The measuring program is not part of the project: the
tests that run it skip when it is absent (PESQ unset and nothing at ../shared/tools)."""
import os
import tempfile
import unittest
from unittest import mock

import numpy as np
import soundfile as sf

import evaluate
import metrics
import pesq
from test_metrics import speech_like, with_white_noise

TOOL = pesq.Pesq()


class Finding(unittest.TestCase):
    def test_the_variable_wins_and_a_missing_program_says_where_it_looked(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "no-pesq")
            with mock.patch.dict(os.environ, {pesq.ENV: path}):
                tool = pesq.Pesq()
            self.assertEqual(tool.path, path)
            self.assertFalse(tool.available)
            self.assertIn(path, tool.why_missing)
            self.assertIn("$PESQ", tool.why_missing)
            # evaluate() says so once and scores the rest without PESQ.
            logged = []
            clean, fs = speech_like()
            rows = write_rows(d, fs, clean, {"c": clean})
            results, _, details = evaluate.evaluate([evaluate.Unprocessed()], rows, d, log=logged.append,
                                                    inverted=False, pesq=tool)
            self.assertIn(tool.why_missing, logged)
            self.assertNotIn("pesq", details["unprocessed"][0])
            self.assertIsNone(evaluate.pesq_title(results))
        with mock.patch.dict(os.environ, {pesq.ENV: ""}):
            self.assertEqual(pesq.Pesq().path, pesq.default_path())


def write_rows(d, fs, clean, outputs, condition="5"):
    """Test-set rows (clean and noisy the same clip) and, in d/sys, one output per id."""
    os.makedirs(os.path.join(d, "sys"), exist_ok=True)
    sf.write(os.path.join(d, "clean.wav"), clean, fs, subtype="FLOAT")
    rows = []
    for name, y in outputs.items():
        sf.write(os.path.join(d, "sys", name + ".wav"), y, fs, subtype="FLOAT")
        rows.append({"id": name, "clean": os.path.join(d, "clean.wav"), "noisy": os.path.join(d, "clean.wav"),
                     "condition": condition, "noise": "", "seconds": str(len(clean) / fs)})
    return rows


@unittest.skipUnless(TOOL.available, TOOL.why_missing)
class WithTheProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clean, cls.fs = speech_like(seconds=3.0)

    def test_pairs_keep_their_order_across_processes_and_a_bad_pair_only_loses_itself(self):
        with tempfile.TemporaryDirectory() as d:
            ref = os.path.join(d, "clean.wav")
            sf.write(ref, self.clean, self.fs, subtype="FLOAT")
            pairs = []
            for snr in (20, 40, 15, 30, 25):
                path = os.path.join(d, f"noisy{snr}.wav")
                sf.write(path, with_white_noise(self.clean, snr, snr), self.fs, subtype="FLOAT")
                pairs.append((ref, path))
            silent = os.path.join(d, "silent.wav")
            sf.write(silent, np.zeros_like(self.clean), self.fs, subtype="FLOAT")
            pairs.insert(2, (ref, silent))
            scores = pesq.Pesq(TOOL.path, jobs=3).score(pairs, wideband=True)
            one_by_one = pesq.Pesq(TOOL.path, jobs=1).score(pairs, wideband=True)
        self.assertEqual(len(scores), 6)
        self.assertTrue(np.isnan(scores[2][0]))
        wb = {snr: scores[i + (i >= 2)][0] for i, snr in enumerate((20, 40, 15, 30, 25))}
        self.assertEqual([s for s in sorted(wb, key=wb.get)], [15, 20, 25, 30, 40])
        self.assertTrue(all(np.isnan(raw) for _, raw in scores))
        np.testing.assert_array_equal(np.array(scores), np.array(one_by_one))

    def test_the_bench_removes_the_latency_and_scores_each_rate_its_way(self):
        noisy = with_white_noise(self.clean, 10, 3)
        delay = 640
        late = np.concatenate([np.zeros(delay), noisy])[:len(noisy)]
        for fs, wide in ((16000, True), (8000, False), (48000, True)):
            with self.subTest(rate=fs), tempfile.TemporaryDirectory() as d:
                clean, on_time, delayed = (metrics.resample(x, 16000, fs) for x in (self.clean, noisy, late))
                rows = write_rows(d, fs, clean, {"clean": clean, "on_time": on_time, "late": delayed})
                per_clip = {p["id"]: p for p in evaluate.score_system(rows, os.path.join(d, "sys"), pesq=TOOL)}
                self.assertGreater(per_clip["clean"]["pesq"], 4.3)
                self.assertLess(per_clip["on_time"]["pesq"], 3.5)
                self.assertAlmostEqual(per_clip["late"]["pesq"], per_clip["on_time"]["pesq"], delta=0.05)
                self.assertEqual("pesq_lqo" in per_clip["clean"], not wide)
                summary = evaluate.summarise(list(per_clip.values()), None, 9.0, ["5"])
                self.assertAlmostEqual(summary["pesq@5"], np.mean([p["pesq"] for p in per_clip.values()]))
                table = evaluate.markdown_table({"x": summary}, ["5"])
                self.assertTrue(table.startswith("| system | " + ("PESQ-WB" if wide else "PESQ-NB") + " 5 dB"))


if __name__ == "__main__":
    unittest.main()
