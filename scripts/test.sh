#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=$(nproc)
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIODENOISE_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# Sanitizers (clang): the whole native suite and the fuzz drivers (each for a bounded
# time) under ASan+UBSan, the interface tests with threads under TSan. Any report fails.
bash "$root/scripts/sanitize.sh" all

# The same tree for 32-bit Windows; its tests run under Wine.
(cd "$root" && cmake --preset win32 && cmake --build --preset win32 -j "$jobs" &&
  ctest --preset win32 -j "$jobs")
