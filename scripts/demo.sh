#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Denoises the bundled demo clip with the shipped model and draws a before/after spectrogram.
# Installs only what the demo needs (scripts/apt-packages/demo.txt), builds only the tool and
# the libraries it needs, without the test suite, in build-demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-demo
out=$root/demo/out

echo "demo: set-up"
bash "$root/scripts/setup.sh" demo
mkdir -p "$out"
echo "demo: building the command-line tool in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIODENOISE_BUILD_TESTS=OFF \
  -DAUDIODENOISE_BUILD_PLUGINS=OFF -DAUDIODENOISE_BUILD_TRAINING=OFF \
  > "$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
cmake --build "$build" --target audiodenoise_cli -j "${JOBS:-$(nproc)}" > "$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log"; exit 1; }
echo "demo: denoising demo/noisy_demo.wav"

# The tool's log (the library's messages) goes to a file; its closing line is shown.
if ! "$build/tools/audiodenoise" "$root/demo/noisy_demo.wav" "$out/denoised_demo.wav" 2> "$out/denoise.log"; then
  cat "$out/denoise.log"
  exit 1
fi
tail -n 1 "$out/denoise.log"
/usr/bin/python3 "$root/demo/plot_before_after.py" "$root/demo/noisy_demo.wav" "$out/denoised_demo.wav" \
  "$out/before_after.png"
echo
echo "noisy input:  $root/demo/noisy_demo.wav"
echo "denoised:     $out/denoised_demo.wav"
echo "spectrograms: $out/before_after.png"
