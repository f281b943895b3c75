#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs the build tree into a scratch prefix and uses it as a host would: find_package,
# pkg-config, and the installed tool, none of them pointed at the build tree.
set -euo pipefail
build=$1
generator=$2
version=$3
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/adn_install_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

# run_stream_example EXE: the README's streaming example denoises a tenth of a second of
# float noise from standard input to standard output, every frame out that went in.
run_stream_example() {
  /usr/bin/python3 -c "import random, struct, sys; random.seed(4); sys.stdout.buffer.write(struct.pack('<4800f', *[random.uniform(-0.3, 0.3) for _ in range(4800)]))" |
    "$1" > "$scratch/example.raw" 2> "$scratch/example.err" || { cat "$scratch/example.err"; echo "FAIL: $1"; exit 1; }
  [ "$(stat -c %s "$scratch/example.raw")" = 19200 ] || { echo "FAIL: $1 wrote $(stat -c %s "$scratch/example.raw") bytes"; exit 1; }
  grep -q '^latency: [0-9]* frames$' "$scratch/example.err" || { echo "FAIL: $1 did not report its latency"; exit 1; }
}

cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
libdir=$(dirname "$(find "$prefix" -name libaudiodenoise.so -print -quit)")
for f in include/audio_denoise.h share/audiodenoise/models/passthrough.tdnm bin/audiodenoise share/man/man1/audiodenoise.1.gz; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
for f in libaudiodenoise.so libtr_audiodenoise.so libaudiodenoise.so.$version libtr_audiodenoise.so.$version pkgconfig/audiodenoise.pc cmake/audiodenoise/audiodenoiseConfig.cmake; do
  [ -e "$libdir/$f" ] || { echo "not installed: $libdir/$f"; exit 1; }
done
if readelf -d "$libdir/libaudiodenoise.so" "$prefix/bin/audiodenoise" | grep -q "$build"; then
  echo "installed binaries still point into the build tree"; exit 1
fi
model=$prefix/share/audiodenoise/models/passthrough.tdnm
unset LD_LIBRARY_PATH

# CMake package.
cmake -S "$here/consumer" -B "$scratch/consumer" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXPECTED_VERSION="$version" -DEXAMPLE_DIR="$here/../../../examples" > "$scratch/consumer.log"
cmake --build "$scratch/consumer" >> "$scratch/consumer.log"
"$scratch/consumer/host"
"$scratch/consumer/stream_host"
run_stream_example "$scratch/consumer/stream_example"

# pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_version=$(pkg-config --modversion audiodenoise)
[ "$pc_version" = "$version" ] || { echo "pkg-config reports version $pc_version, expected $version"; exit 1; }
cc "$here/consumer/host.c" -o "$scratch/host_pc" $(pkg-config --cflags --libs audiodenoise) -Wl,-rpath,"$(pkg-config --variable=libdir audiodenoise)"
"$scratch/host_pc" "$(pkg-config --variable=modeldir audiodenoise)/passthrough.tdnm"
cc "$here/consumer/stream_host.c" -o "$scratch/stream_host_pc" -std=c99 $(pkg-config --cflags --libs audiodenoise_stream) \
  -Wl,-rpath,"$(pkg-config --variable=libdir audiodenoise_stream)"
"$scratch/stream_host_pc" "$(pkg-config --variable=modeldir audiodenoise_stream)/passthrough.tdnm"
cc "$here/../../../examples/stream_example.c" -o "$scratch/stream_example_pc" -std=c99 \
  $(pkg-config --cflags --libs audiodenoise_stream) -Wl,-rpath,"$(pkg-config --variable=libdir audiodenoise_stream)"
run_stream_example "$scratch/stream_example_pc"

# The installed tool, on a second of generated noise, with denoising switched off.
/usr/bin/python3 - "$scratch/in.wav" <<'PY'
import struct, sys, random
random.seed(3)
n = 16000
data = b"".join(struct.pack("<h", random.randint(-8000, 8000)) for _ in range(n))
hdr = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", len(data))
open(sys.argv[1], "wb").write(hdr + data)
PY
"$prefix/bin/audiodenoise" "$scratch/in.wav" "$scratch/out.wav" --model "$model" --bypass --quiet
cmp "$scratch/in.wav" "$scratch/out.wav"
echo "install test: ok"
