#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the Debian packages of a finished build, checks their names, contents and
# dependencies, unpacks them into a scratch root (dpkg-deb -x, no installation) and uses
# them there as a user and a developer would: the packaged tool on a generated recording
# with its default model, and a host built against the packaged -dev files through the CMake
# package and through pkg-config. Then lintian: no error, and no warning beyond the ones
# packaging/lintian/README.md explains.
# usage: test_deb.sh BUILD_DIR VERSION SOVERSION
set -euo pipefail
build=$1 version=$2 soversion=$3
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/adn_deb_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
arch=$(dpkg --print-architecture)
fail() { echo "FAIL: $*"; exit 1; }

# run_stream_example EXE: the README's streaming example denoises a tenth of a second of
# float noise from standard input to standard output, every frame out that went in.
run_stream_example() {
  /usr/bin/python3 -c "import random, struct, sys; random.seed(4); sys.stdout.buffer.write(struct.pack('<4800f', *[random.uniform(-0.3, 0.3) for _ in range(4800)]))" |
    "$1" > "$scratch/example.raw" 2> "$scratch/example.err" || { cat "$scratch/example.err"; echo "FAIL: $1"; exit 1; }
  [ "$(stat -c %s "$scratch/example.raw")" = 19200 ] || { echo "FAIL: $1 wrote $(stat -c %s "$scratch/example.raw") bytes"; exit 1; }
  grep -q '^latency: [0-9]* frames$' "$scratch/example.err" || { echo "FAIL: $1 did not report its latency"; exit 1; }
}

# The packages, built from the build folder's install rules into the scratch folder.
(cd "$build" && cpack -G DEB -B "$scratch/out") > "$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
runtime=libaudiodenoise$soversion
expected="$runtime libaudiodenoise-dev audiodenoise-tools python3-audiodenoise"
if grep -q "Install component: plugins" "$scratch/cpack.log"; then expected="$expected audiodenoise-plugins"; fi
if grep -q "Install component: gstreamer" "$scratch/cpack.log"; then expected="$expected gstreamer1.0-audiodenoise"; fi
debs=()
for p in $expected; do
  f=$scratch/out/${p}_${version}_${arch}.deb
  [ "$p" = python3-audiodenoise ] && f=$scratch/out/${p}_${version}_all.deb
  [ -f "$f" ] || fail "no package $(basename "$f"); cpack made: $(cd "$scratch/out" && ls -- *.deb)"
  debs+=("$f")
  [ "$(dpkg-deb -f "$f" Package)" = "$p" ] && [ "$(dpkg-deb -f "$f" Version)" = "$version" ] ||
    fail "$f: control says $(dpkg-deb -f "$f" Package) $(dpkg-deb -f "$f" Version)"
  printf '%-24s %8d bytes  %s\n' "$p" "$(stat -c %s "$f")" "$(dpkg-deb -f "$f" Depends)"
done
[ "$(cd "$scratch/out" && ls -- *.deb | wc -l)" = "${#debs[@]}" ] || fail "unexpected packages: $(ls "$scratch/out")"

# What goes where: the versioned libraries and models in the runtime package, link names in
# -dev, and every package its copyright file.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
need() {  # package-file pattern...
  local f=$1; shift
  for pat in "$@"; do contents "$f" | grep -qE "$pat" || fail "$(basename "$f") lacks $pat"; done
}
lib='/usr/lib/([a-z0-9_]+-linux-gnu/)?'
need "${debs[0]}" "^${lib}libaudiodenoise\\.so\\.$soversion\$" "^${lib}libaudiodenoise\\.so\\.$version\$" \
  "^${lib}libtr_audiodenoise\\.so\\.$version\$" "^${lib}libaudiodenoise_stream\\.so\\.$version\$" \
  "^/usr/share/audiodenoise/models/default\\.tdnm\$" \
  "^/usr/share/doc/$runtime/copyright\$" "^/usr/share/doc/$runtime/NOTICE\$"
need "${debs[1]}" "^/usr/include/audio_denoise\\.h\$" "^/usr/include/audiodenoise_stream\\.h\$" \
  "^${lib}libaudiodenoise\\.so\$" "^${lib}libaudiodenoise_stream\\.so\$" "^${lib}pkgconfig/audiodenoise_stream\\.pc\$" \
  "^${lib}pkgconfig/audiodenoise\\.pc\$" "^${lib}cmake/audiodenoise/audiodenoiseConfig\\.cmake\$"
need "${debs[2]}" "^/usr/bin/audiodenoise\$"
for f in "${debs[@]}"; do
  p=$(dpkg-deb -f "$f" Package)
  need "$f" "^/usr/share/doc/$p/copyright\$"
  case $p in libaudiodenoise-dev|audiodenoise-tools|python3-audiodenoise) ;; *) continue ;; esac
  dpkg-deb -f "$f" Depends | grep -qE "(^|, )$runtime \\(= $version\\)" || fail "$p does not depend on $runtime (= $version)"
done
deb_of() { local f; for f in "${debs[@]}"; do [ "$(dpkg-deb -f "$f" Package)" != "$1" ] || echo "$f"; done; }
plugins_deb=$(deb_of audiodenoise-plugins)
if [ -n "$plugins_deb" ]; then
  need "$plugins_deb" "^/usr/lib/ladspa/audiodenoise_ladspa\\.so\$" "^/usr/lib/lv2/audiodenoise\\.lv2/manifest\\.ttl\$" \
    "^/usr/bin/audiodenoise-mic\$" "^/usr/share/man/man1/audiodenoise-mic\\.1\\.gz\$" \
    "^/usr/share/audiodenoise/pipewire/audiodenoise-source\\.conf\$"
  dpkg-deb -f "$plugins_deb" Depends | grep -q "$runtime" && fail "the plugins stand alone, yet depend on $runtime"
fi
gst_deb=$(deb_of gstreamer1.0-audiodenoise)
if [ -n "$gst_deb" ]; then
  need "$gst_deb" "^${lib}gstreamer-1\\.0/libgstaudiodenoise\\.so\$" "^/usr/share/doc/gstreamer1.0-audiodenoise/copyright\$"
  dpkg-deb -f "$gst_deb" Depends | grep -q "$runtime" && fail "the GStreamer element stands alone, yet depends on $runtime"
  dpkg-deb -f "$gst_deb" Depends | grep -q "libgstreamer1.0-0" || fail "the GStreamer element does not depend on libgstreamer1.0-0"
fi
if contents "${debs[0]}" | grep -qE '\.so$|\.h$'; then fail "$runtime holds development files"; fi
# The Python package: the module and the Dask example, over the runtime package's library.
python_deb=$(deb_of python3-audiodenoise)
need "$python_deb" "^/usr/lib/python3/dist-packages/audiodenoise/__init__\\.py\$" \
  "^/usr/lib/python3/dist-packages/audiodenoise/_install\\.py\$" \
  "^/usr/share/doc/python3-audiodenoise/examples/denoise_corpus_dask\\.py\$"
if contents "$python_deb" | grep -q '\.so'; then fail "python3-audiodenoise bundles a library"; fi
# Licence and notice where scanners look, in every package.
bash "$here/check_licences.sh" "$src" "${debs[@]}" || fail "licences"

root=$scratch/root
for f in "${debs[@]}"; do dpkg-deb -x "$f" "$root"; done
unset LD_LIBRARY_PATH
libdir=$(dirname "$(find "$root/usr/lib" -name "libaudiodenoise.so.$soversion" -print -quit)")

# The packaged tool, on a second of a tone in noise, with the packaged default model.
/usr/bin/python3 - "$scratch/in.wav" <<'PY'
import math, random, struct, sys
random.seed(5)
rate, n = 16000, 16000
pcm = [int(6000 * math.sin(2 * math.pi * 220 * i / rate) * (i > 4000) + random.gauss(0, 1500)) for i in range(n)]
data = struct.pack("<%dh" % n, *[max(-32768, min(32767, v)) for v in pcm])
hdr = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" + struct.pack("<I", len(data))
open(sys.argv[1], "wb").write(hdr + data)
PY
[ "$("$root/usr/bin/audiodenoise" --version)" = "audiodenoise $version (library $version)" ] ||
  fail "the packaged tool reports '$("$root/usr/bin/audiodenoise" --version)'"
need "${debs[2]}" "^/usr/share/man/man1/audiodenoise\\.1\\.gz\$"
"$root/usr/bin/audiodenoise" "$scratch/in.wav" "$scratch/out.wav" --quiet ||
  fail "the packaged tool failed on a WAV file"
[ "$(stat -c %s "$scratch/out.wav")" = "$(stat -c %s "$scratch/in.wav")" ] || fail "output length differs from input"
cmp -s "$scratch/in.wav" "$scratch/out.wav" && fail "the packaged tool returned its input unchanged"

# The packaged Python module with the packaged library, away from the build tree.
site=$root/usr/lib/python3/dist-packages
(cd "$scratch" && PYTHONPATH=$site AUDIODENOISE_LIBRARY='' /usr/bin/python3 - "$root" <<'PY') || fail "the packaged Python module"
import sys
import numpy as np
import audiodenoise as ad
assert ad.__file__.startswith(sys.argv[1]), ad.__file__
x = (np.sin(np.arange(16000) * 0.05) * 0.3).astype(np.float32)
y = ad.denoise(x, 16000)
assert y.shape == x.shape and np.isfinite(y).all()
PY
[ -x "$root/usr/share/doc/python3-audiodenoise/examples/denoise_corpus_dask.py" ] || fail "the Dask example is not executable"

# The packaged LADSPA plugin loads on its own and describes its plugins.
if [ -e "$root/usr/lib/ladspa/audiodenoise_ladspa.so" ]; then
  /usr/bin/python3 - "$root/usr/lib/ladspa/audiodenoise_ladspa.so" <<'PY' || fail "the packaged LADSPA plugin"
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.ladspa_descriptor.restype = ctypes.c_void_p
lib.ladspa_descriptor.argtypes = [ctypes.c_ulong]
assert lib.ladspa_descriptor(0), "no plugin at index 0"
PY
fi

# The packaged GStreamer element, found by GStreamer in the unpacked plugin folder alone.
if [ -n "$gst_deb" ] && ! command -v gst-inspect-1.0 >/dev/null; then
  echo "gst-inspect-1.0 is not installed (gstreamer1.0-tools): the packaged element is not loaded"
elif [ -n "$gst_deb" ]; then
  gst_dir=$(dirname "$(find "$root/usr/lib" -name libgstaudiodenoise.so -print -quit)")
  GST_PLUGIN_SYSTEM_PATH_1_0=$gst_dir GST_PLUGIN_PATH= GST_REGISTRY=$scratch/gst-registry.bin \
    gst-inspect-1.0 audiodenoise > "$scratch/gst-inspect.txt" 2>&1 ||
    { cat "$scratch/gst-inspect.txt"; fail "gst-inspect-1.0 does not find the packaged element"; }
  grep -q "Version *$version" "$scratch/gst-inspect.txt" || fail "the packaged element is not version $version"
fi
# The packaged audiodenoise-mic builds on the packaged configuration, which names the packaged plugin.
if [ -n "$plugins_deb" ]; then
  grep -qx 'template=${AUDIODENOISE_MIC_TEMPLATE:-"/usr/share/audiodenoise/pipewire/audiodenoise-source.conf"}' \
    "$root/usr/bin/audiodenoise-mic" || fail "the packaged audiodenoise-mic does not name the packaged configuration"
  grep -q 'plugin = "/usr/lib/ladspa/audiodenoise_ladspa.so"' "$root/usr/share/audiodenoise/pipewire/audiodenoise-source.conf" ||
    fail "the packaged PipeWire configuration does not name the packaged plugin"
  "$root/usr/bin/audiodenoise-mic" --help | grep -q '^usage: audiodenoise-mic enable' || fail "audiodenoise-mic --help"
fi
# The packaged VST 3 bundle, when the build made one: laid out as the format prescribes, and
# its module loads on its own and hands out its factory.
if [ -d "$build/plugins/vst3/audiodenoise.vst3" ]; then
  [ -n "$plugins_deb" ] || fail "the VST 3 bundle is in no package"
  vst3=/usr/lib/vst3/audiodenoise.vst3/Contents
  need "$plugins_deb" "^$vst3/$(uname -m)-linux/audiodenoise\\.so\$" "^$vst3/Resources/moduleinfo\\.json\$"
  /usr/bin/python3 - "$root$vst3/$(uname -m)-linux/audiodenoise.so" <<'PY' || fail "the packaged VST 3 module"
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.ModuleEntry.restype = ctypes.c_bool
lib.ModuleEntry.argtypes = [ctypes.c_void_p]
lib.GetPluginFactory.restype = ctypes.c_void_p
assert lib.ModuleEntry(None), "ModuleEntry failed"
assert lib.GetPluginFactory(), "no factory"
PY
fi

# A host built against the packaged -dev files: the CMake package, then pkg-config.
model=$root/usr/share/audiodenoise/models/passthrough.tdnm
cmake -S "$src/tools/tests/install/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DEXPECTED_VERSION="$version" -DCMAKE_BUILD_RPATH="$libdir" -DEXAMPLE_DIR="$src/examples" \
  > "$scratch/consumer.log" 2>&1 &&
  cmake --build "$scratch/consumer" >> "$scratch/consumer.log" 2>&1 ||
  { cat "$scratch/consumer.log"; fail "consumer through find_package"; }
"$scratch/consumer/host" "$model"
"$scratch/consumer/stream_host" "$model"
run_stream_example "$scratch/consumer/stream_example"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion audiodenoise)" = "$version" ] || fail "pkg-config version $(pkg-config --modversion audiodenoise)"
cc "$src/tools/tests/install/consumer/host.c" -o "$scratch/host_pc" $(pkg-config --cflags --libs audiodenoise) \
  -Wl,-rpath,"$(pkg-config --variable=libdir audiodenoise)"
"$scratch/host_pc" "$(pkg-config --variable=modeldir audiodenoise)/passthrough.tdnm"
cc "$src/tools/tests/install/consumer/stream_host.c" -o "$scratch/stream_host_pc" -std=c99 \
  $(pkg-config --cflags --libs audiodenoise_stream) -Wl,-rpath,"$(pkg-config --variable=libdir audiodenoise_stream)"
"$scratch/stream_host_pc" "$(pkg-config --variable=modeldir audiodenoise_stream)/passthrough.tdnm"
cc "$src/examples/stream_example.c" -o "$scratch/stream_example_pc" -std=c99 \
  $(pkg-config --cflags --libs audiodenoise_stream) -Wl,-rpath,"$(pkg-config --variable=libdir audiodenoise_stream)"
run_stream_example "$scratch/stream_example_pc"

# lintian: errors fail; so do warnings that packaging/lintian/README.md does not explain.
if command -v lintian > /dev/null; then
  lintian --tag-display-limit 0 "${debs[@]}" > "$scratch/lintian.txt" 2>&1 || true
  explained=$(sed -n 's/^- `\([a-z0-9-]*\)`.*/\1/p' "$src/packaging/lintian/README.md")
  bad=$(grep -E '^[EW]: ' "$scratch/lintian.txt" | while read -r line; do
    tag=$(echo "$line" | awk '{print $3}')
    case "$line" in W:*) echo "$explained" | grep -qx "$tag" && continue ;; esac
    echo "$line"
  done)
  sed 's/^/lintian: /' "$scratch/lintian.txt" | grep -v 'root privileges' || true
  [ -z "$bad" ] || fail "lintian findings not explained in packaging/lintian/README.md:
$bad"
else
  fail "lintian is not installed (Debian: lintian, from scripts/apt-packages/packaging.txt)"
fi
echo "deb test: ok"
