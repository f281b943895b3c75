# SPDX-License-Identifier: BSD-3-Clause
"""PESQ scores of the bench's outputs through an external measuring program.

The program is never part of the project: it is looked for in the environment
variable PESQ, else at ../shared/tools/pesq beside the repository, and when it is
missing the PESQ columns are left out with a message.  It scores WAV pairs
(`pesq [--wb] --list PAIRS.tsv`, one "clean<TAB>degraded" pair a line, printing
both paths, the MOS-LQO and the raw P.862 MOS, "-" for the raw MOS of wideband).

Narrowband scoring (P.862) is used for 8 kHz clips, wideband (P.862.2) for 16 kHz;
the bench takes clips at other rates to 16 kHz first (score_rate).
"""

import math
import os
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENV = "PESQ"
JOBS = 4


def default_path(root=ROOT):
    """Where the program is looked for when PESQ is not set."""
    return os.path.join(os.path.dirname(root), "shared", "tools", "pesq")


def score_rate(rate):
    """The rate a clip of this host rate is scored at: 8 kHz narrowband, else 16 kHz wideband."""
    return 8000 if rate <= 8000 else 16000


class Pesq:
    """The measuring program, found as the module text says (or at path)."""

    def __init__(self, path=None, jobs=JOBS):
        if path is None:
            path = os.environ.get(ENV) or default_path()
        self.path = path
        self.jobs = max(1, int(jobs))
        self.available = os.path.isfile(path) and os.access(path, os.X_OK)
        source = f"${ENV}" if os.environ.get(ENV) == path else "its default place"
        self.why_missing = "" if self.available else (
            f"PESQ left out: no measuring program at {path} ({source}; set {ENV}=/path/to/pesq to score PESQ)")

    def score(self, pairs, wideband):
        """[(clean.wav, degraded.wav)] -> [(MOS-LQO, raw MOS)] in the same order, the pairs
        spread over up to `jobs` processes.  A pair the program could not score (its
        reason goes to stderr) gives (nan, nan); so does the raw MOS of wideband."""
        pairs = [(os.path.abspath(c), os.path.abspath(d)) for c, d in pairs]
        if not pairs:
            return []
        for c, d in pairs:
            if "\t" in c + d or "\n" in c + d:
                raise ValueError(f"pesq: a path holds a tab or newline: {c!r}, {d!r}")
        n = min(self.jobs, len(pairs))
        found = {}
        with tempfile.TemporaryDirectory(prefix="pesq-") as tmp:
            procs = []
            for j in range(n):
                listing = os.path.join(tmp, f"pairs{j}.tsv")
                with open(listing, "w") as f:
                    f.writelines(f"{c}\t{d}\n" for c, d in pairs[j::n])
                argv = [self.path] + (["--wb"] if wideband else []) + ["--list", listing]
                procs.append(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                              stdin=subprocess.DEVNULL, text=True))
            for p in procs:
                out, err = p.communicate()
                if p.returncode == 2:
                    raise RuntimeError(f"pesq: {self.path} rejected its arguments: {err.strip()}")
                found.update(parse_listing(out))
        return [found.get(pair, (math.nan, math.nan)) for pair in pairs]


def _number(text):
    try:
        return float(text)
    except ValueError:
        return math.nan


def parse_listing(text):
    """{(clean, degraded): (MOS-LQO, raw MOS)} from the program's --list output."""
    out = {}
    for line in text.splitlines():
        cells = line.split("\t")
        if len(cells) == 4:
            out[(cells[0], cells[1])] = (_number(cells[2]), _number(cells[3]))
    return out
