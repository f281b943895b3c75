#!/usr/bin/env bash
# Denoises the bundled demo clip with the shipped model and draws a before/after spectrogram.
# Installs what is missing, builds only the tool and the libraries it needs, in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
out=$root/demo/out

bash "$root/scripts/setup.sh"
mkdir -p "$out"
if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset native) > "$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
fi
cmake --build "$build" --target audiodenoise_cli -j "$(nproc)"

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
