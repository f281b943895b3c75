#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what is missing, builds everything and runs every test suite, stage by stage:
# native build and suite, sanitizers, 32-bit and 64-bit Windows under Wine, WebAssembly in node
# and chromium.
#   JOBS=N  parallel compile and test jobs (default: the number of cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
case "$jobs" in ''|*[!0-9]*|0) echo "test.sh: JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;; esac
export JOBS=$jobs CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs
stage() { echo; echo "== test.sh: $1 ($(date -u +%T), $jobs jobs)"; }

stage "set-up (every area)"
bash "$root/scripts/setup.sh"

build="$root/build"
stage "native build"
# PyTorch, GStreamer, Ardour, the media tools and PulseAudio are installed by the set-up above:
# here their tests must run, not skip.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIODENOISE_BUILD_BENCH=ON \
  -DAUDIODENOISE_REQUIRE_TORCH=ON -DAUDIODENOISE_REQUIRE_GSTREAMER=ON -DAUDIODENOISE_REQUIRE_ARDOUR=ON \
  -DAUDIODENOISE_REQUIRE_GSTREAMER_TOOLS=ON -DAUDIODENOISE_REQUIRE_MEDIA_HOSTS=ON -DAUDIODENOISE_REQUIRE_PULSEAUDIO=ON
cmake --build "$build" -j "$jobs"
stage "native suite"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# Sanitizers (clang): the whole native suite and the fuzz drivers (each for a bounded
# time) under ASan+UBSan, the interface tests with threads under TSan. Any report fails.
stage "sanitizers"
bash "$root/scripts/sanitize.sh" all

# The same tree for 32- and 64-bit Windows; their tests run under Wine.
for preset in win32 win64; do
  stage "$preset build"
  (cd "$root" && cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs")
  stage "$preset suite under Wine"
  (cd "$root" && ctest --preset "$preset" -j "$jobs")
done
# The browser build: the WebAssembly module, the npm package and the demo site, tested in node
# (against the native build above) and in headless chromium.
stage "wasm build"
(cd "$root" && cmake --preset wasm -DAUDIODENOISE_NATIVE_BUILD="$build" && cmake --build --preset wasm -j "$jobs")
stage "wasm suite in node and chromium"
(cd "$root" && ctest --preset wasm -j "$jobs")
stage "all stages passed"
