#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The paired comparison: clips matched by id, clean clips and unmatched clips left out."""

import unittest

from paired import paired_rows


def clip(cid, condition, stoi):
    return {"id": cid, "condition": condition, "stoi": stoi}


class PairedRows(unittest.TestCase):
    def test_matches_by_id_and_skips_clean_and_unmatched(self):
        per_clip = {
            "ours": [clip("a", 10, 0.90), clip("b", 10, 0.80), clip("c", 10, 0.70), clip("k", "clean", 0.99),
                     clip("z", 5, 0.50), clip("y", 5, 0.60), clip("x", 10, 0.10)],
            # Listed in another order; "x" has no peer clip.
            "rnnoise": [clip("c", 10, 0.72), clip("a", 10, 0.85), clip("k", "clean", 0.90), clip("b", 10, 0.77),
                        clip("y", 5, 0.61), clip("z", 5, 0.40)],
        }
        rows = paired_rows(per_clip, "rnnoise", "stoi")
        self.assertEqual([r[0] for r in rows], ["5", "10"])
        five, ten = rows
        self.assertEqual(ten[1], 3)
        self.assertAlmostEqual(ten[2], (0.05 + 0.03 - 0.02) / 3)
        self.assertAlmostEqual(ten[3], 2 / 3)
        self.assertEqual(five[1], 2)
        self.assertAlmostEqual(five[2], (0.10 - 0.01) / 2)

    def test_clips_without_a_score_have_no_pair(self):
        per_clip = {"ours": [{"id": "a", "condition": 0, "pesq": 2.0}, {"id": "b", "condition": 0, "pesq": float("nan")},
                             {"id": "c", "condition": 0}],
                    "peer": [{"id": "a", "condition": 0, "pesq": 1.5}, {"id": "b", "condition": 0, "pesq": 1.0},
                             {"id": "c", "condition": 0, "pesq": 1.0}]}
        (row,) = paired_rows(per_clip, "peer", "pesq")
        self.assertEqual(row[:2], ("0", 1))
        self.assertAlmostEqual(row[2], 0.5)

    def test_p_value_is_small_only_for_a_consistent_lead(self):
        ours = [clip(str(i), 0, 0.8 + 0.01 * (i % 3)) for i in range(12)]
        lead = {"ours": ours, "peer": [clip(c["id"], 0, c["stoi"] - 0.02) for c in ours]}
        mixed = {"ours": ours, "peer": [clip(c["id"], 0, c["stoi"] + (0.02 if i % 2 else -0.02))
                                        for i, c in enumerate(ours)]}
        self.assertLess(paired_rows(lead, "peer", "stoi")[0][4], 1e-6)
        self.assertGreater(paired_rows(mixed, "peer", "stoi")[0][4], 0.5)


if __name__ == "__main__":
    unittest.main()
