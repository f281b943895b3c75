# SPDX-License-Identifier: BSD-3-Clause
"""The README's layout table against the tree: every folder at the top of the tree is in the
table, and every folder the table names exists.

    python3 tests/check_layout.py [ROOT]
"""

from __future__ import annotations

import os
import re
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))


def table_folders(readme: str) -> set[str]:
    section = readme.split("\n## Layout", 1)[1].split("\n## ", 1)[0]
    rows = [line.split("|")[1] for line in section.splitlines() if line.startswith("| `")]
    return {name.rstrip("/") for row in rows for name in re.findall(r"`([^`]+/)`", row)}


def tree_folders() -> set[str]:
    # Tracked files only: build trees and dependency folders stay out.
    files = subprocess.run(["git", "-C", ROOT, "ls-files"], check=True, capture_output=True, text=True).stdout
    return {f.split("/", 1)[0] for f in files.splitlines() if "/" in f and not f.startswith(".github/")}


def main() -> int:
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        named = table_folders(f.read())
    present = tree_folders()
    missing = sorted(present - named)
    stale = sorted(n for n in named if not os.path.isdir(os.path.join(ROOT, n)))
    for m in missing:
        print(f"README layout: the folder {m}/ is not in the table")
    for s in stale:
        print(f"README layout: the table names {s}/, which the tree does not have")
    return 1 if missing or stale else 0


if __name__ == "__main__":
    sys.exit(main())
