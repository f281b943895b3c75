# SPDX-License-Identifier: BSD-3-Clause
"""Builds the package; with AUDIODENOISE_LIBRARY=PATH it also ships that library inside it.

Without the variable the package is pure Python and loads the library installed on the
system (cmake --install). With it, the library file is copied into the package, which is
then a platform wheel that needs nothing else from the build tree.
"""

import os
import re
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

LIBRARY = os.environ.get("AUDIODENOISE_LIBRARY")
HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """The one version of the project, from the top-level CMakeLists.txt."""
    with open(os.path.join(HERE, "..", "CMakeLists.txt")) as f:
        match = re.search(r"project\(audiodenoise\s+VERSION\s+([0-9.]+)", f.read())
    if not match:
        raise SystemExit("no project version in ../CMakeLists.txt")
    return match.group(1)


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        if LIBRARY:
            if not os.path.isfile(LIBRARY):
                raise SystemExit(f"AUDIODENOISE_LIBRARY={LIBRARY}: no such file")
            target = os.path.join(self.build_lib, "audiodenoise", "libaudiodenoise_stream.so")
            shutil.copyfile(LIBRARY, target)


class LibraryDistribution(Distribution):
    def has_ext_modules(self):
        # A wheel holding a native library is tied to its platform.
        return bool(LIBRARY)


setup(version=project_version(), cmdclass={"build_py": BuildWithLibrary},
      distclass=LibraryDistribution)
