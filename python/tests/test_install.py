# SPDX-License-Identifier: BSD-3-Clause
"""The package installed as users install it, then used away from the source and build trees:
cmake --install into a prefix, and pip install --no-build-isolation into an environment."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import audiodenoise
from support import MODELS, PYTHON_DIR

# Run by the installed package, with nothing of the build tree in its environment.
CHECK = """
import sys, numpy as np, audiodenoise as ad
where = ad.library_path()
assert where.startswith(sys.argv[1]), where
x = (np.sin(np.arange(8000) / 7) * 9000).astype(np.int16)
assert np.array_equal(ad.denoise(x, 16000, model=ad.Model(sys.argv[2])), x)
assert ad.denoise(x.astype(np.float32) / 32768, 48000).shape == (8000,)  # the built-in model
print(ad.__file__, where)
"""


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("AUDIODENOISE_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(extra)
    return env


class Install(unittest.TestCase):
    def setUp(self):
        self.dir = self.enterContext(tempfile.TemporaryDirectory())
        self.passthrough = os.path.join(MODELS, "passthrough.tdnm")

    def run_checked(self, args, **kwargs):
        done = subprocess.run(args, capture_output=True, text=True, timeout=240, **kwargs)
        self.assertEqual(done.returncode, 0, f"{' '.join(args)}\n{done.stdout}\n{done.stderr}")
        return done

    def test_cmake_install_into_a_prefix(self):
        prefix = os.path.join(self.dir, "prefix")
        self.run_checked(["cmake", "--install", os.environ["AUDIODENOISE_BUILD_DIR"], "--prefix", prefix])
        site = os.path.join(prefix, os.environ["AUDIODENOISE_PYTHON_INSTALL_DIR"])
        env = clean_environment(PYTHONPATH=site)
        model = os.path.join(prefix, "share", "audiodenoise", "models", "passthrough.tdnm")
        done = self.run_checked([sys.executable, "-c", CHECK, prefix, model], cwd=self.dir, env=env)
        self.assertIn(site, done.stdout)
        version = self.run_checked([sys.executable, "-m", "audiodenoise", "--version"], cwd=self.dir, env=env)
        self.assertIn(prefix, version.stdout)

    def test_pip_install_offline_ships_the_library(self):
        # The package's folder and the project file that holds the version, nothing else.
        source = os.path.join(self.dir, "src", "python")
        shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
            "build", "*.egg-info", "__pycache__", "tests", "bench"))
        shutil.copy(os.path.join(PYTHON_DIR, "..", "CMakeLists.txt"), os.path.dirname(source))
        venv = os.path.join(self.dir, "venv")
        self.run_checked([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", venv])
        python = os.path.join(venv, "bin", "python")
        self.run_checked([sys.executable, "-m", "pip", "--python", python, "install", "--quiet", "--no-cache-dir",
                          "--no-build-isolation", "--no-index", source],
                         cwd=self.dir, env=clean_environment(
                             AUDIODENOISE_LIBRARY=os.environ["AUDIODENOISE_LIBRARY"]))
        done = self.run_checked([python, "-c", CHECK, venv, self.passthrough], cwd=self.dir,
                                env=clean_environment())
        self.assertIn(venv, done.stdout)
        metadata = self.run_checked([python, "-c", "import importlib.metadata as m; print(m.version('audiodenoise'))"],
                                    cwd=self.dir, env=clean_environment())
        self.assertEqual(metadata.stdout.strip(), audiodenoise.version())  # the project's one version


if __name__ == "__main__":
    unittest.main()
