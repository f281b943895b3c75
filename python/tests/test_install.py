# SPDX-License-Identifier: BSD-3-Clause
"""The package installed as users install it, then used away from the source and build trees:
cmake --install into a prefix, and pip install --no-build-isolation into an environment."""

import os
import re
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
        source = self.copy_source(os.path.join(self.dir, "src"))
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


    def copy_source(self, into):
        """The package's folder and the project file that holds the version, nothing else."""
        source = os.path.join(into, "python")
        shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
            "build", "*.egg-info", "__pycache__", "tests", "bench"))
        shutil.copy(os.path.join(PYTHON_DIR, "..", "CMakeLists.txt"), into)
        return source

    def test_readme_pip_lines_run_as_written(self):
        with open(os.path.join(PYTHON_DIR, "README.md")) as f:
            readme = f.read()
        found = re.search(r"`python_install`\):\s*```sh\n(.*?)```", readme, re.S)
        self.assertIsNotNone(found, "python/README.md: no sh block after the pip line's test name")
        # The top of a tree (source copy, the build under build/) and a home of its own for ~/venv.
        tree = os.path.join(self.dir, "tree")
        self.copy_source(tree)
        os.symlink(os.environ["AUDIODENOISE_BUILD_DIR"], os.path.join(tree, "build"))
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        # python3 is the suite's interpreter (Debian's), as on the machines the README is for.
        path = os.pathsep.join([os.path.dirname(sys.executable), "/usr/bin", "/bin"])
        self.run_checked(["bash", "-euo", "pipefail", "-c", found.group(1)], cwd=tree,
                         env=clean_environment(HOME=home, PATH=path, PIP_CONFIG_FILE=os.devnull))
        venv = os.path.join(home, "venv")
        done = self.run_checked([os.path.join(venv, "bin", "python"), "-c", CHECK, venv, self.passthrough],
                                cwd=self.dir, env=clean_environment())
        self.assertIn(venv, done.stdout)

    def test_wheel_and_sdist_carry_the_licence_and_notice(self):
        source = self.copy_source(os.path.join(self.dir, "src"))
        out = os.path.join(self.dir, "dist")
        for hook in ("build_sdist", "build_wheel"):  # the PEP 517 hooks pip and build call
            self.run_checked([sys.executable, "-c",
                              f"import sys; from setuptools import build_meta; build_meta.{hook}(sys.argv[1])", out],
                             cwd=source, env=clean_environment())
        artefacts = sorted(os.path.join(out, f) for f in os.listdir(out))
        self.assertEqual(sorted(os.path.splitext(a)[1] for a in artefacts), [".gz", ".whl"], artefacts)
        check = os.path.join(PYTHON_DIR, "..", "tools", "tests", "package", "check_licences.sh")
        self.run_checked(["bash", check, os.path.join(PYTHON_DIR, ".."), *artefacts])


class LibraryForAnotherMachine(unittest.TestCase):
    """A library file the loader refuses is named for what it is (glibc itself answers "No
    such file" for one built for another machine), never a crash."""

    @staticmethod
    def elf(bits, machine):
        import struct
        head = b"\x7fELF" + bytes([1 if bits == 32 else 2, 1, 1]) + bytes(9)
        return head + struct.pack("<HH", 3, machine) + bytes(4096)

    def test_each_kind_of_wrong_file_is_named(self):
        cases = [
            ("an aarch64 library", self.elf(64, 183), "is built for aarch64, 64-bit; this Python runs on"),
            ("a 32-bit x86 library", self.elf(32, 3), "is built for i386, 32-bit; this Python runs on"),
            ("a Windows DLL", b"MZ" + bytes(4096), "is a Windows DLL, not a library for this system"),
            ("a text file", b"not a library\n", "is not a shared library"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            for what, content, words in cases:
                with self.subTest(what):
                    path = os.path.join(scratch, "libaudiodenoise_stream.so")
                    with open(path, "wb") as f:
                        f.write(content)
                    done = subprocess.run([sys.executable, "-c", "import audiodenoise"], capture_output=True,
                                          text=True, timeout=60, cwd=scratch,
                                          env=clean_environment(AUDIODENOISE_LIBRARY=path,
                                                                PYTHONPATH=PYTHON_DIR))
                    self.assertEqual(done.returncode, 1, done.stderr)  # an exception, not a signal
                    self.assertIn("ImportError: audiodenoise: cannot load", done.stderr)
                    self.assertIn(words, done.stderr)


if __name__ == "__main__":
    unittest.main()
